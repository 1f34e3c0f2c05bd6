#include "reader/short_decimal.hpp"

#include <array>

namespace lumdex::reader {

namespace short_decimal {

namespace {

// 5^k for k up to 27, the largest power of five below 2^63.
constexpr std::array<std::uint64_t, 28> powers_of_five = [] {
    std::array<std::uint64_t, 28> table{};
    std::uint64_t p = 1;
    for (auto& entry : table) {
        entry = p;
        p *= 5;
    }
    return table;
}();

} // namespace

bool near_midpoint_value(std::uint64_t mantissa, int exponent, double product, bool negative,
                         float& value) noexcept {
    // Narrowing an exact double rounds a tie to even, as it should.
    double exact = 0;
    if (exponent >= 0) {
        // 10^e is exact up to 10^22, and so is an integer product below 2^53.
        if (exponent > 22 || product >= 0x1p53) {
            return false;
        }
        exact = product;
    } else {
        const auto k = static_cast<std::size_t>(-exponent);
        if (k >= powers_of_five.size() || mantissa % powers_of_five[k] != 0) {
            return false;
        }
        // m / 10^k = (m / 5^k) / 2^k, and dividing by a power of two loses nothing here.
        const std::uint64_t odd_part = mantissa / powers_of_five[k]; // exact, by the test above
        exact = static_cast<double>(odd_part) / static_cast<double>(std::uint64_t{1} << k);
    }
    value = with_sign(static_cast<float>(exact), negative);
    return true;
}

} // namespace short_decimal

namespace {

using namespace short_decimal;

// The eight bytes from `p` on; bytes at or past `end` read as 0. `end - 8` lies inside the
// field, so nothing outside it is touched.
std::uint64_t load_word_before(const unsigned char* p, const unsigned char* end) {
    const std::ptrdiff_t left = end - p;
    if (left >= 8) {
        return short_decimal::load_word(reinterpret_cast<const char*>(p));
    }
    if (left <= 0) {
        return 0;
    }
    return short_decimal::load_word(reinterpret_cast<const char*>(end - 8)) >> (8 * (8 - left));
}

// How many of the word's bytes, from the lowest, are ASCII digits.
int leading_digits(std::uint64_t word) {
    const std::uint64_t non_digits = non_digit_bytes(word);
    return non_digits == 0 ? 8 : std::countr_zero(non_digits) / 8;
}

} // namespace

bool short_decimal_value(std::string_view field, float& value) noexcept {
    // Fields shorter than a word are left to the general way, so that every word loaded
    // below can be taken from inside the field.
    if (field.size() < 8) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(field.data());
    const auto* const end = p + field.size();
    const std::uint64_t not_blank = load_word_before(p, end) ^ bytes_of(' ');
    if (not_blank == 0) {
        return false;
    }
    p += std::countr_zero(not_blank) / 8;
    const bool negative = *p == '-';
    p += (*p == '-') | (*p == '+');

    // At most 7 digits before the point and 8 after it, so the mantissa cannot overflow.
    std::uint64_t word = load_word_before(p, end);
    const int integer_digits = leading_digits(word);
    if (integer_digits == 8) {
        return false;
    }
    std::uint64_t mantissa = integer_digits == 0 ? 0 : digits_value(word, integer_digits);
    p += integer_digits;
    int fraction_digits = 0;
    if (p < end && *p == '.') {
        ++p;
        word = load_word_before(p, end);
        fraction_digits = leading_digits(word);
        if (fraction_digits != 0) {
            mantissa =
                mantissa * powers_of_ten_u64[fraction_digits] + digits_value(word, fraction_digits);
            p += fraction_digits;
            if (fraction_digits == 8 && p < end && is_digit(static_cast<char>(*p))) {
                return false;
            }
        }
    }
    if (integer_digits + fraction_digits == 0) {
        return false;
    }
    int exponent = 0;
    if (p < end && (*p | 0x20) == 'e') {
        ++p;
        const bool exponent_negative = p < end && *p == '-';
        p += p < end && (*p == '-' || *p == '+');
        word = load_word_before(p, end);
        const int count = leading_digits(word);
        if (count == 0 || count > 4) {
            return false;
        }
        exponent = static_cast<int>(digits_value(word, count));
        p += count;
        if (exponent_negative) {
            exponent = -exponent;
        }
    }
    while (p < end && *p == ' ') {
        ++p;
    }
    if (p != end) {
        return false;
    }
    return binary32_of(mantissa, exponent - fraction_digits, negative, value);
}

} // namespace lumdex::reader
