#pragma once
// The binary32 value of digits x 10^exponent, by exact rational arithmetic: the oracle that the
// number check compares the reader's rounding with. Nothing here goes through a double.

#include <gmp.h>

#include <cstdint>
#include <string>

namespace lumdex_check {

inline constexpr std::uint32_t binary32_infinity = 0x7F80'0000U;
inline constexpr std::uint32_t binary32_sign = 0x8000'0000U;

namespace exact_detail {

// RAII for mpz_t; the oracle allocates freely, it is not what is measured.
struct Integer {
    mpz_t v;
    Integer() { mpz_init(v); }
    Integer(const Integer&) = delete;
    Integer& operator=(const Integer&) = delete;
    ~Integer() { mpz_clear(v); }
};

// num / den rounded to nearest, ties to even (num, den > 0).
inline std::uint64_t round_half_even(const mpz_t num, const mpz_t den) {
    Integer q, r, twice;
    mpz_tdiv_qr(q.v, r.v, num, den);
    mpz_mul_2exp(twice.v, r.v, 1);
    const int side = mpz_cmp(twice.v, den);
    std::uint64_t result = mpz_get_ui(q.v);
    if (side > 0 || (side == 0 && (result & 1) != 0)) {
        ++result;
    }
    return result;
}

} // namespace exact_detail

/** The bits of `digits` (ASCII decimal digits, leading zeros allowed) x 10^exponent, rounded
 *  once to binary32, to nearest with ties to even, with the sign applied afterwards. */
inline std::uint32_t exact_binary32(const std::string& digits, std::int64_t exponent,
                                    bool negative) {
    using exact_detail::Integer;
    const std::uint32_t sign = negative ? binary32_sign : 0;
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return sign;
    }
    const auto length = static_cast<std::int64_t>(digits.size() - first);
    // 10^(length - 1 + exponent) <= value < 10^(length + exponent)
    if (length + exponent <= -46) { // below 1e-46, under half the smallest subnormal
        return sign;
    }
    if (length - 1 + exponent >= 39) { // 1e39 and above, past the largest finite value
        return sign | binary32_infinity;
    }
    Integer num, den, scaled;
    mpz_set_str(num.v, digits.c_str() + first, 10);
    mpz_set_ui(den.v, 1);
    if (exponent >= 0) {
        Integer power;
        mpz_ui_pow_ui(power.v, 10, static_cast<unsigned long>(exponent));
        mpz_mul(num.v, num.v, power.v);
    } else {
        mpz_ui_pow_ui(den.v, 10, static_cast<unsigned long>(-exponent));
    }
    // 2^e <= num / den < 2^(e + 1)
    auto e = static_cast<std::int64_t>(mpz_sizeinbase(num.v, 2)) -
             static_cast<std::int64_t>(mpz_sizeinbase(den.v, 2));
    if (e >= 0) {
        mpz_mul_2exp(scaled.v, den.v, static_cast<mp_bitcnt_t>(e));
        if (mpz_cmp(num.v, scaled.v) < 0) {
            --e;
        }
    } else {
        mpz_mul_2exp(scaled.v, num.v, static_cast<mp_bitcnt_t>(-e));
        if (mpz_cmp(scaled.v, den.v) < 0) {
            --e;
        }
    }
    // Units of 2^-149 below the normal range, else 24 significant bits.
    const std::int64_t unit = e < -126 ? -149 : e - 23;
    if (unit >= 0) {
        mpz_mul_2exp(den.v, den.v, static_cast<mp_bitcnt_t>(unit));
    } else {
        mpz_mul_2exp(num.v, num.v, static_cast<mp_bitcnt_t>(-unit));
    }
    std::uint64_t q = exact_detail::round_half_even(num.v, den.v);
    if (e < -126) {
        return sign | static_cast<std::uint32_t>(q); // 2^23 is the smallest normal's pattern
    }
    if (q == (std::uint64_t{1} << 24)) {
        q >>= 1;
        ++e;
    }
    if (e > 127) {
        return sign | binary32_infinity;
    }
    return sign | static_cast<std::uint32_t>(((e + 127) << 23) |
                                             static_cast<std::int64_t>(q - (1U << 23)));
}

} // namespace lumdex_check
