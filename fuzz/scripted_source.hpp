#pragma once
// A byte source in memory whose reads follow a script: short reads of chosen sizes, interrupted
// reads and failed reads, then plain reads of whatever is asked once the script is used up.
// Two sources made from the same script and bytes behave the same, read for read.

#include "platform/result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumdex_check {

inline constexpr int scripted_failure_code = 5;

using ScriptedRead = lumdex::Result<std::size_t, int>;

/** Script bytes: 0x00-0x7F a read of at most (b + 1) bytes; 0x80-0xBF an interrupted read,
 *  tried again at once as a file's read is; 0xC0 a failed read; 0xC1-0xFF a read of at most
 *  (b - 0xC0) * 130 bytes, which reaches past the reader's buffer. */
class ScriptedSource {
public:
    ScriptedSource(std::string_view script, std::string_view bytes)
        : script_(script), bytes_(bytes) {}

    ScriptedRead read(char* buffer, std::size_t size) noexcept {
        std::size_t limit = size;
        while (!script_.empty()) {
            const auto step = static_cast<unsigned char>(script_.front());
            script_.remove_prefix(1);
            if (step >= 0x80 && step < 0xC0) {
                continue;
            }
            if (step < 0x80) {
                limit = std::size_t{step} + 1;
            } else if (step == 0xC0) {
                return lumdex::failed(scripted_failure_code);
            } else {
                limit = std::size_t{step - 0xC0U} * 130;
            }
            break;
        }
        const std::size_t n = std::min({size, limit, bytes_.size()});
        if (n > 0) {
            std::memcpy(buffer, bytes_.data(), n);
        }
        bytes_.remove_prefix(n);
        return n;
    }

private:
    std::string_view script_;
    std::string_view bytes_;
};

} // namespace lumdex_check
