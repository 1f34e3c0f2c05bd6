#include "reader/layout_line.hpp"

#include "reader/short_decimal.hpp"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMDEX_LAYOUT_LINE_AVX2 1
#include <immintrin.h>
#endif

namespace lumdex::reader {

namespace {

#if LUMDEX_LAYOUT_LINE_AVX2

// Four fields at a time, two to a 256-bit vector, each field in a 128-bit half loaded from its
// first byte (so a field's byte i is at byte i of its half).
//
// Each byte is classified by two table lookups, one on each of its nibbles, and its class
// checked against what the layout puts at its position. A shuffle then gathers the low
// nibbles, which are the digits' values, into the exponent (with both signs) and a
// right-aligned 12-digit mantissa, and two multiply-adds turn them into 32-bit numbers. The
// rest is the short way's arithmetic on four doubles: the same product with the same power of
// ten, the same range and midpoint tests. Whatever else the short way would take out of line,
// near a midpoint, refuses the line instead.

// Byte classes, one bit each; a byte is in a class when both its nibbles' entries have the bit.
constexpr char digit = 1, point = 2, sign = 4, blank = 8, marker = 16;

constexpr std::array<char, 32> twice(const std::array<char, 16>& half) {
    std::array<char, 32> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        bytes[i] = bytes[i + 16] = half[i];
    }
    return bytes;
}

// By low nibble: '0' and ' ', '1' to '9', '5' and 'e' or 'E', '+', '-', '.'.
constexpr auto low_nibble_classes =
    twice({digit | blank, digit, digit, digit, digit, digit | marker, digit, digit, digit, digit, 0,
           sign, 0, sign, point, 0});
// By high nibble: 0x2_ (blank, sign, point), 0x3_ (digits), 0x4_ and 0x6_ ('E', 'e').
constexpr auto high_nibble_classes =
    twice({0, 0, point | sign | blank, digit, marker, 0, marker, 0, 0, 0, 0, 0, 0, 0, 0, 0});

// Per-half tables for fields of `Width` bytes.
template <std::size_t Width>
struct Layout {
    static constexpr std::size_t mantissa_digits = Width - 6;
    static constexpr std::size_t exponent_sign = Width - 3;

    static constexpr char expected(std::size_t i) {
        if (i == 0) {
            return sign | blank;
        }
        if (i == 2) {
            return point;
        }
        if (i == Width - 4) {
            return marker;
        }
        if (i == exponent_sign) {
            return sign;
        }
        return i < Width ? digit : 0;
    }

    template <class Select>
    static constexpr std::array<char, 32> both_halves(Select select) {
        std::array<char, 16> half{};
        for (std::size_t i = 0; i < 16; ++i) {
            half[i] = static_cast<char>(select(i));
        }
        return twice(half);
    }

    static constexpr auto classes = both_halves(expected);
    // Bytes 0 to 3 the exponent's sign, the lead byte and the exponent's digits; bytes 4 to 15
    // the mantissa's digits, right-aligned. 0x80 makes a zero byte.
    static constexpr auto gather = both_halves([](std::size_t i) -> int {
        if (i < 4) {
            constexpr std::size_t first_four[] = {exponent_sign, 0, Width - 2, Width - 1};
            return static_cast<int>(first_four[i]);
        }
        if (i < 16 - mantissa_digits) {
            return 0x80;
        }
        const std::size_t d = i - (16 - mantissa_digits); // the mantissa's digit d
        return d == 0 ? 1 : static_cast<int>(d + 2);
    });
    static constexpr std::uint32_t all_bytes = (std::uint32_t{1} << Width) - 1;
    static constexpr std::uint32_t required = all_bytes | (all_bytes << 16);
};

// Multiply-add weights. Bytes: the exponent's sign nibble (0xB for '+', 0xD for '-') times 1
// plus the lead nibble (0, 0xB or 0xD) times 16, which keeps both apart; then the exponent's
// digits, and the mantissa's in pairs. Words: that first pair times 128, above the exponent
// (at most 99); then pairs of pairs. So dword 0 is the exponent in bits 0 to 6, bit 8 clear
// for a negative exponent and bit 13 set for a negative value.
constexpr auto byte_weights = twice({1, 16, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1});
constexpr std::int16_t word_weights[16] = {128, 1, 100, 1, 100, 1, 100, 1,
                                           128, 1, 100, 1, 100, 1, 100, 1};

template <class Array>
__attribute__((target("avx2"))) inline __m256i load_table(const Array& table) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(std::data(table)));
}

__attribute__((target("avx2"))) inline __m256i load_two(const char* low, const char* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Two fields: all ones in each byte whose class is wrong for its place, and the dwords
// described at `word_weights`.
struct Pair {
    __m256i wrong;
    __m256i parts;
};

template <std::size_t Width>
__attribute__((target("avx2"))) inline Pair read_pair(__m256i bytes) {
    using L = Layout<Width>;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_and_si256(bytes, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    const __m256i classes =
        _mm256_and_si256(_mm256_shuffle_epi8(load_table(low_nibble_classes), low),
                         _mm256_shuffle_epi8(load_table(high_nibble_classes), high));
    const __m256i wrong = _mm256_cmpeq_epi8(_mm256_and_si256(classes, load_table(L::classes)),
                                            _mm256_setzero_si256());
    const __m256i gathered = _mm256_shuffle_epi8(low, load_table(L::gather));
    const __m256i pairs = _mm256_maddubs_epi16(gathered, load_table(byte_weights));
    return {wrong, _mm256_madd_epi16(pairs, load_table(word_weights))};
}

// The dwords of two pairs of fields, [a0 a1 a2 a3 | b0 b1 b2 b3] and [c.. | d..], as four
// vectors of one dword each, in field order a b c d.
struct Parts {
    __m128i part[4];
};

__attribute__((target("avx2"))) inline Parts transpose(__m256i ab, __m256i cd) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i x = _mm256_permutevar8x32_epi32(ab, order); // a0 b0 a1 b1 | a2 b2 a3 b3
    const __m256i y = _mm256_permutevar8x32_epi32(cd, order);
    const __m256i low = _mm256_unpacklo_epi64(x, y);  // a0 b0 c0 d0 | a2 b2 c2 d2
    const __m256i high = _mm256_unpackhi_epi64(x, y); // a1 b1 c1 d1 | a3 b3 c3 d3
    return {{_mm256_castsi256_si128(low), _mm256_castsi256_si128(high),
             _mm256_extracti128_si256(low, 1), _mm256_extracti128_si256(high, 1)}};
}

// Four fields' values into `values`; ORs into `wrong` the wrong bytes and into `refused` the
// fields the short way would not settle.
template <std::size_t Width>
__attribute__((target("avx2"))) inline void
four_values(const Pair& ab, const Pair& cd, float* values, __m256i& wrong, __m256i& refused) {
    using L = Layout<Width>;
    using namespace short_decimal;
    constexpr int point_digits = static_cast<int>(Width) - 7;
    wrong = _mm256_or_si256(wrong, _mm256_or_si256(ab.wrong, cd.wrong));
    const Parts parts = transpose(ab.parts, cd.parts);

    const __m128i head = parts.part[0];
    const __m128i negative_exponent =
        _mm_cmpeq_epi32(_mm_and_si128(head, _mm_set1_epi32(0x100)), _mm_setzero_si128());
    // At most 99 in a field in the layout; the bound keeps any other within the table.
    const __m128i written =
        _mm_min_epi32(_mm_and_si128(head, _mm_set1_epi32(0x7F)), _mm_set1_epi32(99));
    const __m128i exponent =
        _mm_sub_epi32(_mm_sub_epi32(_mm_xor_si128(written, negative_exponent), negative_exponent),
                      _mm_set1_epi32(point_digits));
    static_assert(min_exponent <= -99 - point_digits && max_exponent >= 99 - point_digits);
    const __m128i index = _mm_sub_epi32(exponent, _mm_set1_epi32(min_exponent));
    // Four loads: a gather instruction is far slower on some processors.
    const __m256d power = _mm256_setr_pd(
        powers_of_ten[_mm_cvtsi128_si32(index)], powers_of_ten[_mm_extract_epi32(index, 1)],
        powers_of_ten[_mm_extract_epi32(index, 2)], powers_of_ten[_mm_extract_epi32(index, 3)]);

    __m128i mantissa =
        _mm_add_epi32(_mm_mullo_epi32(parts.part[2], _mm_set1_epi32(10000)), parts.part[3]);
    if constexpr (L::mantissa_digits > 8) {
        mantissa =
            _mm_add_epi32(mantissa, _mm_mullo_epi32(parts.part[1], _mm_set1_epi32(100000000)));
    }
    const __m256d product = _mm256_mul_pd(_mm256_cvtepi32_pd(mantissa), power);

    // As in the short way: a zero, or a normal binary32 not near a midpoint.
    const __m256i bits = _mm256_castpd_si256(product);
    const __m256i biased = _mm256_srli_epi64(bits, 52);
    const __m256i normal =
        _mm256_and_si256(_mm256_cmpgt_epi64(biased, _mm256_set1_epi64x(1023 - 126 - 1)),
                         _mm256_cmpgt_epi64(_mm256_set1_epi64x(1023 + 127), biased));
    const __m256i zero = _mm256_cmpeq_epi64(bits, _mm256_setzero_si256());
    const __m256i dropped = _mm256_and_si256(bits, _mm256_set1_epi64x((1LL << 29) - 1));
    const __m256i near_midpoint =
        _mm256_and_si256(_mm256_cmpgt_epi64(dropped, _mm256_set1_epi64x((1LL << 28) - 4 - 1)),
                         _mm256_cmpgt_epi64(_mm256_set1_epi64x((1LL << 28) + 4 + 1), dropped));
    // Near a midpoint, an integer product below 2^53 is exact (the power of ten then is too),
    // and narrowing it rounds a tie to even; the short way's other exact products are rare
    // and refuse the line.
    const __m256i exact = _mm256_and_si256(
        _mm256_cvtepi32_epi64(_mm_cmpgt_epi32(exponent, _mm_set1_epi32(-1))),
        _mm256_castpd_si256(_mm256_cmp_pd(product, _mm256_set1_pd(0x1p53), _CMP_LT_OQ)));
    const __m256i settled = _mm256_andnot_si256(_mm256_andnot_si256(exact, near_midpoint),
                                                _mm256_or_si256(normal, zero));
    refused = _mm256_or_si256(refused, _mm256_xor_si256(settled, _mm256_set1_epi8(-1)));

    const __m128i sign_bit =
        _mm_and_si128(_mm_slli_epi32(head, 31 - 13), _mm_set1_epi32(INT32_MIN));
    _mm_storeu_ps(values, _mm_or_ps(_mm256_cvtpd_ps(product), _mm_castsi128_ps(sign_bit)));
}

template <std::size_t Width>
__attribute__((target("avx2"))) inline void read_four(const char* a, const char* b, const char* c,
                                                      const char* d, float* values, __m256i& wrong,
                                                      __m256i& refused) {
    four_values<Width>(read_pair<Width>(load_two(a, b)), read_pair<Width>(load_two(c, d)), values,
                       wrong, refused);
}

// Two fields; their values are stored twice, the copies after them to be ignored.
template <std::size_t Width>
__attribute__((target("avx2"))) inline void read_two(const char* a, const char* b, float* values,
                                                     __m256i& wrong, __m256i& refused) {
    const Pair ab = read_pair<Width>(load_two(a, b));
    four_values<Width>(ab, ab, values, wrong, refused);
}

template <std::size_t Width>
__attribute__((target("avx2"))) bool layout_line_values_avx2(const char* text, std::uint32_t fields,
                                                             float* values) noexcept {
    using L = Layout<Width>;
    __m256i wrong = _mm256_setzero_si256();
    __m256i refused = _mm256_setzero_si256();
    if (fields == 10) {
        // The usual line, with every field at a fixed place.
        const auto at = [text](std::size_t k) { return text + k * Width; };
        read_four<Width>(at(0), at(1), at(2), at(3), values, wrong, refused);
        read_four<Width>(at(4), at(5), at(6), at(7), values + 4, wrong, refused);
        read_two<Width>(at(8), at(9), values + 8, wrong, refused);
    } else {
        // Past the last field, the last field again; its values are stored and ignored.
        const char* const last = text + std::size_t{fields - 1} * Width;
        const auto at = [text, fields, last](std::uint32_t k) {
            return k < fields ? text + std::size_t{k} * Width : last;
        };
        for (std::uint32_t k = 0; k < fields; k += 4) {
            read_four<Width>(at(k), at(k + 1), at(k + 2), at(k + 3), values + k, wrong, refused);
        }
    }
    const auto misplaced = static_cast<std::uint32_t>(_mm256_movemask_epi8(wrong));
    return (misplaced & L::required) == 0 && _mm256_testz_si256(refused, refused);
}

#endif

template <std::size_t Width>
LayoutLineValues best_for() noexcept {
#if LUMDEX_LAYOUT_LINE_AVX2
    if (__builtin_cpu_supports("avx2")) {
        return &layout_line_values_avx2<Width>;
    }
#endif
    return &layout_line_values<Width>;
}

} // namespace

LayoutLineValues layout_line_values_for(std::size_t width) noexcept {
    switch (width) {
    case 12: return best_for<12>();
    case 13: return best_for<13>();
    case 14: return best_for<14>();
    default: return best_for<15>();
    }
}

} // namespace lumdex::reader
