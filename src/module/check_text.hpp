#pragma once
// The texts of failed checks.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumdex::binding {

/** Why slicing `text` from `start` to `end` fails: out of bounds, reversed, or an end inside a
 *  character (tested in that order), with the text shown as the message shows it. */
std::string slice_failure_text(std::string_view text, std::uint64_t start, std::uint64_t end);

inline constexpr std::string_view capacity_overflow_text = "capacity overflow";

} // namespace lumdex::binding
