#include "reader/parse_count.hpp"

namespace lumdex::reader {

CountResult parse_count(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return {};
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return {};
        }
        // Once past 32 bits it stays past them, so the check can wait for the end.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFULL) {
            return {};
        }
    }
    return {static_cast<std::uint32_t>(value), true};
}

} // namespace lumdex::reader
