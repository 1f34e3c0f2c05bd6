#include "reader/line_feeds.hpp"

#include <algorithm>

namespace lumdex::reader {

// `std::count` adds each match to a 64-bit count, which the compiler widens lane by lane: about
// 5 GB/s here. Bytes of a lane summed in 8 bits, 255 steps at most before they are added up,
// vectorise plainly at ten times that.
std::uint64_t count_line_feeds(const char* bytes, std::size_t size) noexcept {
    constexpr std::size_t lanes = 32;
    constexpr std::size_t run = 255 * lanes;
    std::uint64_t total = 0;
    while (size > 0) {
        const std::size_t length = std::min(size, run);
        unsigned char lane[lanes] = {};
        std::size_t i = 0;
        for (; i + lanes <= length; i += lanes) {
            for (std::size_t k = 0; k < lanes; ++k) {
                lane[k] = static_cast<unsigned char>(lane[k] + (bytes[i + k] == '\n' ? 1 : 0));
            }
        }
        for (const unsigned char sum : lane) {
            total += sum;
        }
        total += static_cast<std::uint64_t>(std::count(bytes + i, bytes + length, '\n'));
        bytes += length;
        size -= length;
    }
    return total;
}

} // namespace lumdex::reader
