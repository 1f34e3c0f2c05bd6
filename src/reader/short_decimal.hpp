#pragma once
// Short decimals to binary32 without the general machinery.
//
// A decimal m * 10^e with m at most 2^53 is computed as one double product m * P, P being 10^e
// rounded to the nearest double. P and the product are each off by at most half a unit in the
// last place, so the double lies within 2 units of the exact value, and narrowing it to
// binary32 rounds the exact value correctly unless the double lies that close to the midpoint
// of two binary32 neighbours. Near a midpoint only a provably exact product is narrowed
// (narrowing an exact double rounds a tie to even, as it should); the rest is left to the
// general way.

#include "reader/parse_number.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumdex::reader {

namespace short_decimal {

// Every exponent that a field in the plot layout can carry: two written digits, less up to
// eight digits after the point. Beyond the binary32 range on either side a product is refused
// by the range test, unless it is a zero.
inline constexpr int min_exponent = -107;
inline constexpr int max_exponent = 94;

// Decimal literals are rounded to nearest by the compiler, which is all the table needs.
inline constexpr double powers_of_ten[] = {
    1e-107, 1e-106, 1e-105, 1e-104, 1e-103, 1e-102, 1e-101, 1e-100, 1e-99, 1e-98, 1e-97, 1e-96,
    1e-95,  1e-94,  1e-93,  1e-92,  1e-91,  1e-90,  1e-89,  1e-88,  1e-87, 1e-86, 1e-85, 1e-84,
    1e-83,  1e-82,  1e-81,  1e-80,  1e-79,  1e-78,  1e-77,  1e-76,  1e-75, 1e-74, 1e-73, 1e-72,
    1e-71,  1e-70,  1e-69,  1e-68,  1e-67,  1e-66,  1e-65,  1e-64,  1e-63, 1e-62, 1e-61, 1e-60,
    1e-59,  1e-58,  1e-57,  1e-56,  1e-55,  1e-54,  1e-53,  1e-52,  1e-51, 1e-50, 1e-49, 1e-48,
    1e-47,  1e-46,  1e-45,  1e-44,  1e-43,  1e-42,  1e-41,  1e-40,  1e-39, 1e-38, 1e-37, 1e-36,
    1e-35,  1e-34,  1e-33,  1e-32,  1e-31,  1e-30,  1e-29,  1e-28,  1e-27, 1e-26, 1e-25, 1e-24,
    1e-23,  1e-22,  1e-21,  1e-20,  1e-19,  1e-18,  1e-17,  1e-16,  1e-15, 1e-14, 1e-13, 1e-12,
    1e-11,  1e-10,  1e-9,   1e-8,   1e-7,   1e-6,   1e-5,   1e-4,   1e-3,  1e-2,  1e-1,  1e0,
    1e1,    1e2,    1e3,    1e4,    1e5,    1e6,    1e7,    1e8,    1e9,   1e10,  1e11,  1e12,
    1e13,   1e14,   1e15,   1e16,   1e17,   1e18,   1e19,   1e20,   1e21,  1e22,  1e23,  1e24,
    1e25,   1e26,   1e27,   1e28,   1e29,   1e30,   1e31,   1e32,   1e33,  1e34,  1e35,  1e36,
    1e37,   1e38,   1e39,   1e40,   1e41,   1e42,   1e43,   1e44,   1e45,  1e46,  1e47,  1e48,
    1e49,   1e50,   1e51,   1e52,   1e53,   1e54,   1e55,   1e56,   1e57,  1e58,  1e59,  1e60,
    1e61,   1e62,   1e63,   1e64,   1e65,   1e66,   1e67,   1e68,   1e69,  1e70,  1e71,  1e72,
    1e73,   1e74,   1e75,   1e76,   1e77,   1e78,   1e79,   1e80,   1e81,  1e82,  1e83,  1e84,
    1e85,   1e86,   1e87,   1e88,   1e89,   1e90,   1e91,   1e92,   1e93,  1e94};
static_assert(std::size(powers_of_ten) == max_exponent - min_exponent + 1);

inline constexpr std::uint64_t powers_of_ten_u64[] = {1,      10,      100,      1000,     10000,
                                                      100000, 1000000, 10000000, 100000000};

constexpr std::uint64_t bytes_of(unsigned char byte) { return 0x0101010101010101ULL * byte; }

/** The eight bytes at `p`, the first in the lowest byte. */
inline std::uint64_t load_word(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native != std::endian::little) {
        word = 0;
        for (int i = 7; i >= 0; --i) {
            word = (word << 8) | static_cast<unsigned char>(p[i]);
        }
    }
    return word;
}

/** A word with bits set in exactly those bytes that are not ASCII digits. A digit is 0x30 to
 *  0x39: its high nibble is 3, so XOR with '0' clears it, and its low nibble is at most 9, so
 *  adding 6 does not carry into the high nibble. Any other byte leaves a high-nibble bit set in
 *  one of the two. No carry crosses a byte: each low nibble plus 6 stays below 0x16. */
inline std::uint64_t non_digit_bytes(std::uint64_t word) noexcept {
    const std::uint64_t high = word ^ bytes_of('0');
    const std::uint64_t low = (word & bytes_of(0x0F)) + bytes_of(0x06);
    return (high | low) & bytes_of(0xF0);
}

/** The number that the word's lowest `count` bytes spell (1 to 8 digits, the first most
 *  significant). The digits move to the top, so the bytes below read as leading zeros: from
 *  the lowest byte up, the word is eight digits d0 .. d7, d0 the most significant. Then:
 *  - `v * 10 + (v >> 8)` leaves p0 .. p3 in bytes 0, 2, 4 and 6, p(i) = 10 d(2i) + d(2i+1);
 *  - p0 and p2 (bytes 0 and 4, `pairs`) are multiplied by 10^6 : 100 (0x000F4240, 0x64 as
 *    the two halves of the constant), p1 and p3 (bytes 2 and 6) by 10^4 : 1 (0x2710, 1), so
 *    that bits 32 to 63 of the sum hold p0 10^6 + p1 10^4 + p2 100 + p3, below 10^8; the
 *    products that would land above bit 63 are only p2's and p3's cross terms, which fall
 *    off, and those below bit 32 stay below 2^32. */
inline std::uint64_t digits_value(std::uint64_t word, int count) noexcept {
    std::uint64_t v = (word & bytes_of(0x0F)) << (8 * (8 - count));
    v = v * 10 + (v >> 8);
    constexpr std::uint64_t pairs = 0x000000FF000000FFULL;
    v = ((v & pairs) * 0x000F424000000064ULL + ((v >> 16) & pairs) * 0x0000271000000001ULL) >> 32;
    return v;
}

/** `binary32_of` for a product that lies near a binary32 midpoint: the value when the product
 *  is exact, false otherwise. Kept out of line; it is rarely needed. */
bool near_midpoint_value(std::uint64_t mantissa, int exponent, double product, bool negative,
                         float& value) noexcept;

/** The correctly rounded binary32 value of +-m * 10^e, when the short way can prove it: zero,
 *  or a normal number whose double product is not near a midpoint or is exact. */
inline bool binary32_of(std::uint64_t mantissa, int exponent, bool negative,
                        float& value) noexcept {
    if (mantissa > (std::uint64_t{1} << 53) || exponent < min_exponent || exponent > max_exponent) {
        return false;
    }
    const double product = static_cast<double>(mantissa) * powers_of_ten[exponent - min_exponent];
    // Below the normal range the midpoints are spaced differently; leave it to the general way.
    // A zero mantissa gives an exact zero. Signs and zeros come in no order a branch predictor
    // could learn, so the range test is integer arithmetic on the exponent bits with a single
    // branch that is nearly always taken, and the sign is set as a bit.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(product);
    constexpr std::uint32_t lowest_normal = 1023 - 126;   // 2^-126
    constexpr std::uint32_t normal_exponents = 127 + 126; // up to 2^127, exclusive
    // The sign bit is clear; a zero's exponent field is 0 and is moved into the range.
    const std::uint32_t biased = static_cast<std::uint32_t>(bits >> 52) |
                                 (static_cast<std::uint32_t>(mantissa == 0) * lowest_normal);
    if (biased - lowest_normal >= normal_exponents) {
        return false;
    }
    // The 29 bits of a double's fraction below binary32's 23, against their midpoint pattern.
    constexpr std::uint64_t dropped_mask = (std::uint64_t{1} << 29) - 1;
    constexpr std::uint64_t midpoint = std::uint64_t{1} << 28;
    constexpr std::uint64_t guard = 4;
    if ((bits & dropped_mask) - (midpoint - guard) <= 2 * guard) [[unlikely]] {
        return near_midpoint_value(mantissa, exponent, product, negative, value);
    }
    value = with_sign(static_cast<float>(product), negative);
    return true;
}

} // namespace short_decimal

/** True, with the value, when `field` is blanks, a decimal of at most 7 digits before the
 *  point and 8 after it with an exponent of at most 4 digits, then blanks, and the short way
 *  can prove its correctly rounded value; false otherwise, which says nothing about the field.
 *  Does not allocate. */
bool short_decimal_value(std::string_view field, float& value) noexcept;

} // namespace lumdex::reader
