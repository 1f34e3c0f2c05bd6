// The parameter count, and decimal text to binary32.
//
// The grammar, the sign, the special words and the range limits are decided here; the rounding
// of anything the fast path cannot settle is left to std::from_chars, which rounds correctly for
// any number of digits. Before handing it over, the number is rewritten into a bounded buffer
// (first significant digit on, at most `kept_digits` digits, a sticky 1 for any non-zero digit
// dropped, and an exponent that is small by then), so that neither a huge written exponent nor
// a huge digit count can reach it.

#include "reader/parse_number.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace lumdex::reader {

namespace {

// Every midpoint between two binary32 values has well under this many significant digits, so
// cutting the digits here and keeping a sticky digit cannot move a result across a midpoint.
constexpr std::int64_t kept_digits = 768;
// A written exponent beyond this decides the result by itself: no text can hold enough digits
// to bring it back into range.
constexpr std::int64_t exponent_limit = 100'000'000'000'000'000LL;

constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower_word[i]) {
            return false;
        }
    }
    return true;
}

Result<float, ParseFloatError> special_word(std::string_view rest, bool negative) {
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
        return with_sign(std::numeric_limits<float>::infinity(), negative);
    }
    if (equals_ignoring_case(rest, "nan")) {
        return with_sign(std::numeric_limits<float>::quiet_NaN(), negative);
    }
    return failed(ParseFloatError::Invalid);
}

// Clinger's fast path in double precision: both operands are exact, so the quotient or
// product is the correctly rounded double. Narrowing that to binary32 is then correct unless
// the double sits exactly on a binary32 midpoint (any other midpoint would lie closer to the
// true value than the double does). Returns false when it cannot decide.
bool fast_path(std::uint64_t mantissa, std::int64_t exponent, float& out) {
    if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) {
        return false;
    }
    double value = static_cast<double>(mantissa);
    value = exponent < 0 ? value / exact_powers_of_ten[-exponent]
                         : value * exact_powers_of_ten[exponent];
    const float narrowed = static_cast<float>(value);
    const double back = narrowed;
    if (back != value) {
        const float other =
            std::nextafter(narrowed, back < value ? std::numeric_limits<float>::infinity() : 0.0F);
        const double midpoint = back + (static_cast<double>(other) - back) * 0.5;
        if (midpoint == value) {
            return false;
        }
    }
    out = narrowed;
    return true;
}

} // namespace

std::optional<std::uint32_t> parse_count(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFULL) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

Result<float, ParseFloatError> parse_value(std::string_view text) noexcept {
    if (text.empty()) {
        return failed(ParseFloatError::Empty);
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
        if (p == end) {
            return failed(ParseFloatError::Invalid);
        }
    }
    const std::string_view rest(p, static_cast<std::size_t>(end - p));

    const char* const int_begin = p;
    while (p < end && is_digit(*p)) {
        ++p;
    }
    const char* const int_end = p;
    const char* frac_begin = p;
    const char* frac_end = p;
    if (p < end && *p == '.') {
        ++p;
        frac_begin = p;
        while (p < end && is_digit(*p)) {
            ++p;
        }
        frac_end = p;
    }
    if (int_begin == int_end && frac_begin == frac_end) {
        return special_word(rest, negative);
    }
    std::int64_t written_exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            exponent_negative = *p == '-';
            ++p;
        }
        if (p == end || !is_digit(*p)) {
            return special_word(rest, negative);
        }
        while (p < end && is_digit(*p)) {
            if (written_exponent < exponent_limit) {
                written_exponent = written_exponent * 10 + (*p - '0');
            }
            ++p;
        }
        if (exponent_negative) {
            written_exponent = -written_exponent;
        }
    }
    if (p != end) {
        return special_word(rest, negative);
    }

    // Find the first significant digit and count the significant digits from it on.
    const char* first = int_begin;
    while (first < int_end && *first == '0') {
        ++first;
    }
    std::int64_t digit_count = 0;
    if (first < int_end) {
        digit_count = (int_end - first) + (frac_end - frac_begin);
    } else {
        first = frac_begin;
        while (first < frac_end && *first == '0') {
            ++first;
        }
        if (first == frac_end) {
            return with_sign(0.0F, negative);
        }
        digit_count = frac_end - first;
    }
    // value = (the significant digits as an integer) * 10^exponent
    const std::int64_t exponent = written_exponent - (frac_end - frac_begin);
    const std::int64_t magnitude = digit_count + exponent; // value < 10^magnitude
    if (magnitude - 1 >= 39) {
        return with_sign(std::numeric_limits<float>::infinity(), negative);
    }
    if (magnitude <= -46) {
        return with_sign(0.0F, negative);
    }

    // Copy the significant digits without the point; the first 19 also form the mantissa.
    char buffer[kept_digits + 1 + 24];
    std::int64_t kept = 0;
    std::uint64_t mantissa = 0;
    bool sticky = false;
    const auto take = [&](const char* from, const char* to) {
        for (const char* q = from; q < to; ++q) {
            if (kept < kept_digits) {
                if (kept < 19) {
                    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
                }
                buffer[kept++] = *q;
            } else if (*q != '0') {
                sticky = true;
                return;
            }
        }
    };
    if (first < int_end) {
        take(first, int_end);
        take(frac_begin, frac_end);
    } else {
        take(first, frac_end);
    }

    if (digit_count <= 19) {
        float value;
        if (fast_path(mantissa, exponent, value)) {
            return with_sign(value, negative);
        }
    }

    std::int64_t buffer_exponent = exponent + (digit_count - kept);
    std::size_t length = static_cast<std::size_t>(kept);
    if (sticky) {
        buffer[length++] = '1';
        buffer_exponent -= 1;
    }
    buffer[length++] = 'e';
    const auto written = std::to_chars(buffer + length, buffer + sizeof buffer, buffer_exponent);
    float value = 0.0F;
    const auto parsed = std::from_chars(buffer, written.ptr, value, std::chars_format::general);
    if (parsed.ec == std::errc::result_out_of_range) {
        value = magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0F;
    }
    return with_sign(value, negative);
}

} // namespace lumdex::reader
