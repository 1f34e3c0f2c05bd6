#pragma once
// The value of one field of a value line: `trim_whitespace`, then `parse_value`.
//
// Nearly every field is a short ASCII decimal, most often in the layout the plot files are
// written in, and those are settled here without the general machinery. Whatever the short
// ways cannot settle goes the general way, so every field gets exactly the value, or the
// error, that the general way gives.

#include "reader/parse_value.hpp"
#include "reader/short_decimal.hpp"
#include "reader/whitespace.hpp"

#include <string_view>

namespace lumdex::reader {

/** True, with the value, when `field` is 12 to 15 bytes in the plot files' own layout: a
 *  blank or sign, a digit, the point, (width - 7) digits, the exponent marker, its sign and
 *  two digits; and the short way can prove its value. Does not allocate. */
inline bool plot_layout_value(std::string_view field, float& value) noexcept {
    using namespace short_decimal;
    const std::size_t width = field.size();
    if (width - 12 > 3) {
        return false;
    }
    // Three overlapping words cover the field without reading past it: bytes 0 to 7 (sign,
    // digit, point, five digits), 3 to 10 (the digits after the point) and the last eight
    // (four digits, marker, sign, two exponent digits).
    const std::uint64_t head = load_word(field.data());
    const std::uint64_t fraction = load_word(field.data() + 3);
    const std::uint64_t tail = load_word(field.data() + width - 8);
    constexpr std::uint64_t head_digits = 0xFFFFFFFFFF00FF00ULL;
    constexpr std::uint64_t tail_digits = 0xFFFF0000FFFFFFFFULL;
    if (((non_digit_bytes(head) & head_digits) | (non_digit_bytes(tail) & tail_digits)) != 0) {
        return false;
    }
    // The marker in lower case and the exponent's sign, as "e+" or "e-".
    const auto marks = static_cast<std::uint32_t>(((tail >> 32) & 0xFFFF) | 0x20);
    const auto lead = static_cast<unsigned char>(head);
    if ((head & 0xFF0000) != 0x2E0000 || (marks != 0x2B65 && marks != 0x2D65) ||
        (lead != ' ' && lead != '-' && lead != '+')) {
        return false;
    }
    const int digits = static_cast<int>(width) - 7;
    const std::uint64_t mantissa =
        ((head >> 8) & 0x0F) * powers_of_ten_u64[digits] + digits_value(fraction, digits);
    const auto written = static_cast<int>(((tail >> 48) & 0x0F) * 10 + ((tail >> 56) & 0x0F));
    const int exponent = (marks == 0x2D65 ? -written : written) - digits;
    return binary32_of(mantissa, exponent, lead == '-', value);
}

/** Same result as `parse_value(trim_whitespace(field))`. Does not allocate. */
inline ValueResult parse_field(std::string_view field) noexcept {
    float value;
    if (plot_layout_value(field, value) || short_decimal_value(field, value)) {
        return {value, ParseFloatError::Empty, true};
    }
    return parse_value(trim_whitespace(field));
}

} // namespace lumdex::reader
