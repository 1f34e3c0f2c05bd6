#pragma once
// Exact decimal forms of binary32 values and of the midpoints between them, and the ways of
// writing a decimal number that the value grammar allows.

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace lumdex_check {

/** digits x 10^exponent. */
struct Decimal {
    std::string digits;
    std::int64_t exponent = 0;
};

namespace decimal_detail {

constexpr std::uint32_t limb_base = 1'000'000'000;

// A non-negative integer in base 10^9, least significant limb first.
using Limbs = std::vector<std::uint32_t>;

inline void multiply(Limbs& n, std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : n) {
        const std::uint64_t product = std::uint64_t{limb} * factor + carry;
        limb = static_cast<std::uint32_t>(product % limb_base);
        carry = product / limb_base;
    }
    while (carry != 0) {
        n.push_back(static_cast<std::uint32_t>(carry % limb_base));
        carry /= limb_base;
    }
}

inline Limbs power(std::uint32_t base, int exponent) {
    Limbs n{1};
    for (int i = 0; i < exponent; ++i) {
        multiply(n, base);
    }
    return n;
}

inline void append_decimal(std::string& out, const Limbs& n) {
    char buffer[16];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, n.back()).ptr;
    out.append(buffer, end);
    for (std::size_t i = n.size() - 1; i-- > 0;) {
        end = std::to_chars(buffer, buffer + sizeof buffer, n[i]).ptr;
        out.append(9 - static_cast<std::size_t>(end - buffer), '0');
        out.append(buffer, end);
    }
}

// 2^k for k in 0..104 and 5^j for j in 0..150: every binary32 value and midpoint is an odd
// integer below 2^25 times one of these (over 10^j for the powers of five).
struct Powers {
    std::array<Limbs, 105> two;
    std::array<Limbs, 151> five;
    Powers() {
        for (int k = 0; k < 105; ++k) {
            two[static_cast<std::size_t>(k)] = power(2, k);
        }
        for (int j = 0; j < 151; ++j) {
            five[static_cast<std::size_t>(j)] = power(5, j);
        }
    }
};

inline const Powers& powers() {
    static const Powers table;
    return table;
}

// q x 2^k exactly, for q < 2^26 and k in -150..104.
inline Decimal scaled_by_two(std::uint32_t q, int k) {
    Limbs n = k >= 0 ? powers().two[static_cast<std::size_t>(k)]
                     : powers().five[static_cast<std::size_t>(-k)];
    multiply(n, q);
    Decimal d;
    append_decimal(d.digits, n);
    d.exponent = k >= 0 ? 0 : k;
    return d;
}

} // namespace decimal_detail

/** The significand and the exponent of the unit in the last place of a finite non-negative
 *  binary32 pattern, so that its value is significand x 2^unit_exponent. */
inline void split_binary32(std::uint32_t bits, std::uint32_t& significand, int& unit_exponent) {
    const std::uint32_t field = bits >> 23;
    const std::uint32_t fraction = bits & 0x7F'FFFF;
    significand = field == 0 ? fraction : (fraction | 0x80'0000);
    unit_exponent = field == 0 ? -149 : static_cast<int>(field) - 150;
}

/** The exact midpoint between the finite non-negative pattern `low` and the next one up (for
 *  the largest finite value, the next one up counts as 2^128). */
inline Decimal midpoint_above(std::uint32_t low) {
    std::uint32_t significand = 0;
    int unit = 0;
    split_binary32(low, significand, unit);
    return decimal_detail::scaled_by_two(2 * significand + 1, unit - 1);
}

/** The same number plus one unit `zeros + 1` digits past its last digit. */
inline Decimal nudged_up(const Decimal& d, std::size_t zeros) {
    Decimal up{d.digits, d.exponent - static_cast<std::int64_t>(zeros) - 1};
    up.digits.append(zeros, '0');
    up.digits.push_back('1');
    return up;
}

/** The same number minus one unit `zeros + 1` digits past its last digit (digits not 0). */
inline Decimal nudged_down(const Decimal& d, std::size_t zeros) {
    Decimal down{d.digits, d.exponent - static_cast<std::int64_t>(zeros) - 1};
    std::size_t i = down.digits.size();
    while (down.digits[--i] == '0') {
        down.digits[i] = '9';
    }
    --down.digits[i];
    down.digits.append(zeros + 1, '9');
    return down;
}

/** Writes d in one of several shapes of the grammar, chosen by `shape`: integer digits with an
 *  exponent; one digit, a point, the rest and an adjusted exponent; or a positional form with
 *  no exponent where it is short. */
inline void write_decimal(std::string& out, const Decimal& d, unsigned shape) {
    const auto n = static_cast<std::int64_t>(d.digits.size());
    char buffer[24];
    const auto append_exponent = [&](char marker, std::int64_t e) {
        out.push_back(marker);
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, e).ptr);
    };
    switch (shape % 3) {
    case 0:
        out.append(d.digits);
        append_exponent('e', d.exponent);
        return;
    case 1:
        out.push_back(d.digits[0]);
        out.push_back('.');
        out.append(d.digits, 1);
        append_exponent('E', d.exponent + n - 1);
        return;
    default:
        if (d.exponent > 0 || d.exponent < -n - 60) {
            out.append(d.digits);
            append_exponent('e', d.exponent);
        } else if (-d.exponent <= n) {
            const auto whole = static_cast<std::size_t>(n + d.exponent);
            out.append(d.digits, 0, whole);
            out.push_back('.');
            out.append(d.digits, whole);
        } else {
            out.append("0.");
            out.append(static_cast<std::size_t>(-d.exponent - n), '0');
            out.append(d.digits);
        }
        return;
    }
}

} // namespace lumdex_check
