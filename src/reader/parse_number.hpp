#pragma once
// The numbers of a plot file: the parameter count of the header line, and the value of a field.

#include "failure/read_failure.hpp"
#include "platform/result.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumdex::reader {

using failure::ParseFloatError;

/** An optional "+" and one or more ASCII digits, at most 4294967295; nothing else. The
 *  failure carries no detail. Does not allocate. */
std::optional<std::uint32_t> parse_count(std::string_view text) noexcept;

/** The binary32 value of a decimal text: optional sign, digits with an optional point, an
 *  optional exponent; or "inf", "infinity", "nan" in any case. The exact decimal number is
 *  rounded once, to nearest with ties to even, whatever its number of digits or the size of
 *  its exponent; overflow gives infinity and underflow zero, both of the text's sign. Empty
 *  for the empty text, Invalid for any other text outside the grammar. Does not allocate. */
Result<float, ParseFloatError> parse_value(std::string_view text) noexcept;

inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

/** `magnitude` with the sign bit set when `negative`. */
inline float with_sign(float magnitude, bool negative) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) |
                                (static_cast<std::uint32_t>(negative) << 31));
}

} // namespace lumdex::reader
