#pragma once
// The value of one field of a value line: `trim_whitespace`, then `parse_value`.
//
// Nearly every field is a short ASCII decimal, most often in the layout the plot files are
// written in, and those are settled here without the general machinery. Whatever the short
// ways cannot settle goes the general way, so every field gets exactly the value, or the
// error, that the general way gives.

#include "reader/field_width.hpp"
#include "reader/parse_number.hpp"
#include "reader/short_decimal.hpp"
#include "reader/whitespace.hpp"

#include <string_view>

namespace lumdex::reader {

/** True, with the value, when the `Width` bytes at `field` (one of `LayoutWidths`) are in the
 *  plot files' own layout: a blank or sign, a digit, the point, (Width - 7) digits, the
 *  exponent marker, its sign and two digits; and the short way can prove its value. Does not
 *  allocate. */
template <std::size_t Width>
inline bool plot_layout_value(const char* field, float& value) noexcept {
    using namespace short_decimal;
    static_assert(LayoutWidths::holds(Width));
    constexpr int digits = static_cast<int>(Width) - 7;
    // Three overlapping words cover the field without reading past it: bytes 0 to 7 (sign,
    // digit, point, five digits), 3 to 10 (the digits after the point) and the last eight
    // (four digits, marker, sign, two exponent digits).
    const std::uint64_t head = load_word(field);
    const std::uint64_t fraction = load_word(field + 3);
    const std::uint64_t tail = load_word(field + Width - 8);
    // The bytes that must be digits: 1 and 3 to 7 of the head, 0 to 3 and 6 to 7 of the tail.
    constexpr std::uint64_t head_digits = 0xFFFFFFFFFF00FF00ULL;
    constexpr std::uint64_t tail_digits = 0xFFFF0000FFFFFFFFULL;
    // The marker in lower case and the exponent's sign, as "e+" or "e-"; the lead byte a blank
    // or a sign. Signs follow no pattern a branch predictor could learn, so the checks are
    // combined arithmetically and decided by one branch.
    const auto marks = static_cast<std::uint32_t>(((tail >> 32) & 0xFFFF) | 0x20);
    const auto lead = static_cast<std::uint32_t>(head & 0xFF);
    constexpr std::uint64_t lead_bytes =
        (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '+') | (std::uint64_t{1} << '-');
    const bool digits_ok =
        ((non_digit_bytes(head) & head_digits) | (non_digit_bytes(tail) & tail_digits)) == 0;
    const bool point_ok = (head & 0xFF0000) == 0x2E0000;
    // "e+" is 0x2B65 read as a word, "e-" 0x2D65: the two differ only in bit 0x0200.
    const bool marks_ok = ((marks - 0x2B65) & ~std::uint32_t{0x0200}) == 0;
    const bool lead_ok = (lead < 64) & static_cast<bool>((lead_bytes >> (lead & 63)) & 1);
    if (!(digits_ok & point_ok & marks_ok & lead_ok)) {
        return false;
    }
    const std::uint64_t mantissa =
        ((head >> 8) & 0x0F) * powers_of_ten_u64[digits] + digits_value(fraction, digits);
    const auto written = static_cast<int>(((tail >> 48) & 0x0F) * 10 + ((tail >> 56) & 0x0F));
    const int flip = -static_cast<int>(marks == 0x2D65); // all ones for "e-"
    const int exponent = ((written ^ flip) - flip) - digits;
    return binary32_of(mantissa, exponent, lead == '-', value);
}

/** `plot_layout_value` for a field of any length; false unless it is one of `LayoutWidths`. */
inline bool plot_layout_value(std::string_view field, float& value) noexcept {
    return LayoutWidths::with(
        field.size(),
        [&]<std::size_t Width>() { return plot_layout_value<Width>(field.data(), value); },
        [] { return false; });
}

/** Same result as `parse_value(trim_whitespace(field))`. Does not allocate. */
inline Result<float, ParseFloatError> parse_field(std::string_view field) noexcept {
    float value;
    if (plot_layout_value(field, value) || short_decimal_value(field, value)) {
        return value;
    }
    return parse_value(trim_whitespace(field));
}

} // namespace lumdex::reader
