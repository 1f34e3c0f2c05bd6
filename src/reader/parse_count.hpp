#pragma once

#include <cstdint>
#include <string_view>

namespace lumdex::reader {

struct CountResult {
    std::uint32_t value = 0;
    bool ok = false;
    explicit operator bool() const noexcept { return ok; }
};

/** An optional "+" and one or more ASCII digits, at most 4294967295; nothing else. The
 *  failure carries no detail. Does not allocate. */
CountResult parse_count(std::string_view text) noexcept;

} // namespace lumdex::reader
