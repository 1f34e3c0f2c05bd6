// The vector ways of reading lines and blocks in the plot layout. Only a build with the CMake
// option LUMDEX_VECTOR on compiles this file; on a processor other than x86-64 it has no way
// to give.

#include "reader/layout_line_vector.hpp"

#include "reader/field_width.hpp"
#include "reader/short_decimal.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMDEX_LAYOUT_LINE_AVX2 1
#include <algorithm>
#include <array>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#endif

namespace lumdex::reader {

#if LUMDEX_LAYOUT_LINE_AVX2

namespace {

// Four fields at a time, two to a 256-bit vector, each field in a 128-bit half loaded from its
// first byte (so a field's byte i is at byte i of its half). The steps are chosen to keep off
// the one port that many processors have for shuffles: bytes are checked by subtracting what
// the layout puts at their place, and the digits are combined where they lie, by two
// multiply-adds and one multiplication, into the mantissa's first six digits, its remaining
// digits and the index of the exponent's power of ten. Then comes the short way's arithmetic
// on four doubles: the same product with the same power of ten, the same range and midpoint
// tests. Whatever else the short way would take out of line, near a midpoint, refuses the
// line instead.
//
// Widths 13 and 14 put the exponent's sign and its digits in different pairs of the second
// multiply-add, so they are read field by field.

template <std::size_t Width>
struct Layout {
    static constexpr std::size_t marker = Width - 4;
    static constexpr std::size_t exponent_sign = Width - 3;

    static constexpr bool is_digit(std::size_t i) {
        return i == 1 || (i >= 3 && i < marker) || i == Width - 2 || i == Width - 1;
    }

    template <class Select>
    static constexpr std::array<char, 32> both_halves(Select select) {
        std::array<char, 32> bytes{};
        for (std::size_t i = 0; i < 16; ++i) {
            bytes[i] = bytes[i + 16] = static_cast<char>(select(i));
        }
        return bytes;
    }

    // A byte is in its place when (byte | letter) - key, unsigned, is at most limit: a digit,
    // the point, 'E' or 'e', a sign ('+', ',' or '-': the comma is refused apart), and at the
    // lead also a blank (accepted apart). Bytes past the field are not looked at.
    static constexpr auto letter =
        both_halves([](std::size_t i) { return i == marker ? 0x20 : 0; });
    static constexpr auto key = both_halves([](std::size_t i) -> int {
        if (i == 0 || i == exponent_sign) {
            return '+';
        }
        if (i == 2) {
            return '.';
        }
        if (i == marker) {
            return 'e';
        }
        return is_digit(i) ? '0' : 0;
    });
    static constexpr auto limit = both_halves([](std::size_t i) -> int {
        if (i == 0 || i == exponent_sign) {
            return 2;
        }
        if (i == 2 || i == marker) {
            return 0;
        }
        return is_digit(i) ? 9 : 0xFF;
    });
    static constexpr auto lead = both_halves([](std::size_t i) { return i == 0 ? 0xFF : 0; });
    static constexpr std::uint32_t all_bytes = (std::uint32_t{1} << Width) - 1;
    static constexpr std::uint32_t required = all_bytes | (all_bytes << 16);
};

// Multiply-add weights for the subtracted bytes, so that each half's four dwords are: the
// first two digits, the next four, then the digits after the sixth and the exponent's index,
// in an order that depends on the width. The index is the written exponent plus 100 when its
// sign is '-' (the sign byte gives 0 or 2, weighted 50).
template <std::size_t Width>
struct Weights;
template <>
struct Weights<12> {
    // s d . d d d d d E s d d
    static constexpr std::array<char, 16> bytes = {0, 1,  0,  1, 10, 1, 10, 1,
                                                   0, 50, 10, 1, 0,  0, 0,  0};
    static constexpr std::array<std::int16_t, 8> words = {10, 1, 100, 1, 1, 1, 0, 0};
    static constexpr std::size_t index = 2;
    static constexpr std::uint32_t rest = 1; // no digits after the sixth
};
template <>
struct Weights<15> {
    // s d . d d d d d d d d E s d d
    static constexpr std::array<char, 16> bytes = {0,  1, 0, 1, 10, 1,  10, 1,
                                                   10, 1, 1, 0, 50, 10, 1,  0};
    static constexpr std::array<std::int16_t, 8> words = {10, 1, 100, 1, 10, 1, 1, 1};
    static constexpr std::size_t index = 3;
    static constexpr std::uint32_t rest = 1000;
};

template <class T, std::size_t N>
constexpr std::array<T, 2 * N> twice(const std::array<T, N>& half) {
    std::array<T, 2 * N> both{};
    for (std::size_t i = 0; i < N; ++i) {
        both[i] = both[i + N] = half[i];
    }
    return both;
}

// The power of ten for each index, the same doubles the short way uses.
template <std::size_t Width>
constexpr auto index_powers = [] {
    using namespace short_decimal;
    constexpr int point_digits = static_cast<int>(Width) - 7;
    std::array<double, 200> powers{};
    for (int written = 0; written < 100; ++written) {
        powers[written] = powers_of_ten[written - point_digits - min_exponent];
        powers[100 + written] = powers_of_ten[-written - point_digits - min_exponent];
    }
    return powers;
}();

template <class Array>
__attribute__((target("avx2"))) inline __m256i load_table(const Array& table) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(std::data(table)));
}

__attribute__((target("avx2"))) inline __m256i load_two(const char* low, const char* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Two fields: all ones in each byte in its place, the subtracted bytes (the lead's gives the
// sign: 2 for '-', 0 for '+' and 0xF5 for a blank) and the dwords described at `Weights`.
struct Pair {
    __m256i placed;
    __m256i bytes;
    __m256i parts;
};

template <std::size_t Width>
__attribute__((target("avx2"))) inline Pair read_pair(__m256i raw) {
    using L = Layout<Width>;
    using W = Weights<Width>;
    const __m256i limit = load_table(L::limit);
    const __m256i bytes =
        _mm256_sub_epi8(_mm256_or_si256(raw, load_table(L::letter)), load_table(L::key));
    __m256i placed = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, limit), limit);
    placed = _mm256_or_si256(placed, _mm256_and_si256(_mm256_cmpeq_epi8(raw, _mm256_set1_epi8(' ')),
                                                      load_table(L::lead)));
    placed = _mm256_andnot_si256(_mm256_cmpeq_epi8(raw, _mm256_set1_epi8(',')), placed);
    // Bytes out of place can make the index anything; it is kept inside the table.
    constexpr auto bound = [] {
        std::array<std::int32_t, 4> half{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
        half[W::index] = 199;
        return twice(half);
    }();
    const __m256i pairs = _mm256_maddubs_epi16(bytes, load_table(twice(W::bytes)));
    const __m256i parts =
        _mm256_min_epi32(_mm256_madd_epi16(pairs, load_table(twice(W::words))), load_table(bound));
    return {placed, bytes, parts};
}

// Four fields' values into `values`, from the pairs of fields (a, c) and (b, d); ANDs into
// `placed` the bytes in their place and into `settled` the fields the short way settles.
template <std::size_t Width>
__attribute__((target("avx2"))) inline void
four_values(const Pair& ac, const Pair& bd, float* values, __m256i& placed, __m256d& settled) {
    using W = Weights<Width>;
    placed = _mm256_and_si256(placed, _mm256_and_si256(ac.placed, bd.placed));

    // The powers, in field order. The indices go through memory: taking them out of the
    // vectors would need the shuffle port.
    alignas(32) std::int32_t indices[2][8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(indices[0]), ac.parts);
    _mm256_store_si256(reinterpret_cast<__m256i*>(indices[1]), bd.parts);
    // Left to itself the compiler takes them out of the vectors after all.
    asm("" : "+m"(indices));
    const auto power = [&indices](int pair, int half) {
        return index_powers<Width>.data() + indices[pair][4 * half + W::index];
    };
    const __m256d powers = _mm256_blend_pd(
        _mm256_blend_pd(_mm256_broadcast_sd(power(0, 0)), _mm256_broadcast_sd(power(1, 0)), 0b0010),
        _mm256_blend_pd(_mm256_broadcast_sd(power(0, 1)), _mm256_broadcast_sd(power(1, 1)), 0b1000),
        0b1100);

    // The first two dwords of each half are the mantissa's first six digits, 10^4 apart.
    const __m256i head = _mm256_unpacklo_epi64(ac.parts, bd.parts); // fields a b c d
    __m256i mantissa = _mm256_add_epi64(_mm256_mul_epu32(head, _mm256_set1_epi64x(10000)),
                                        _mm256_srli_epi64(head, 32));
    if constexpr (W::rest != 1) {
        const __m256i rest = _mm256_and_si256(_mm256_unpackhi_epi64(ac.parts, bd.parts),
                                              _mm256_set1_epi64x(0xFFFFFFFF));
        mantissa = _mm256_add_epi64(_mm256_mul_epu32(mantissa, _mm256_set1_epi64x(W::rest)), rest);
    }
    // Below 2^52, an integer's bits under those of 2^52 make the double 2^52 + m.
    const __m256d two52 = _mm256_set1_pd(0x1p52);
    const __m256d m = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(mantissa, _mm256_castpd_si256(two52))), two52);
    const __m256d product = _mm256_mul_pd(m, powers);

    // As in the short way: a zero, or a normal binary32 not near a midpoint. The midpoint test
    // is on each value's low dword, the 29 dropped bits among them.
    const __m256d in_range =
        _mm256_or_pd(_mm256_and_pd(_mm256_cmp_pd(product, _mm256_set1_pd(0x1p-126), _CMP_GE_OQ),
                                   _mm256_cmp_pd(product, _mm256_set1_pd(0x1p127), _CMP_LT_OQ)),
                     _mm256_cmp_pd(product, _mm256_setzero_pd(), _CMP_EQ_OQ));
    const __m256i above = _mm256_sub_epi32(
        _mm256_and_si256(_mm256_castpd_si256(product), _mm256_set1_epi64x((1 << 29) - 1)),
        _mm256_set1_epi64x((1 << 28) - 4));
    const __m256d near_midpoint = _mm256_castsi256_pd(
        _mm256_cmpeq_epi32(_mm256_min_epu32(above, _mm256_set1_epi64x(8)), above));
    // Near a midpoint, an integer product below 2^53 is exact (the power of ten then is too),
    // and narrowing it rounds a tie to even; the short way's other exact products are rare
    // and refuse the line.
    const __m256d exact = _mm256_and_pd(_mm256_cmp_pd(powers, _mm256_set1_pd(1.0), _CMP_GE_OQ),
                                        _mm256_cmp_pd(product, _mm256_set1_pd(0x1p53), _CMP_LT_OQ));
    settled =
        _mm256_and_pd(settled, _mm256_andnot_pd(_mm256_andnot_pd(exact, near_midpoint), in_range));

    // The lead's bit 1 is the sign.
    const __m256i sign =
        _mm256_and_si256(_mm256_slli_epi64(_mm256_unpacklo_epi64(ac.bytes, bd.bytes), 62),
                         _mm256_set1_epi64x(INT64_MIN));
    _mm_storeu_ps(values, _mm256_cvtpd_ps(_mm256_or_pd(product, _mm256_castsi256_pd(sign))));
}

// What the fields so far have passed: their bytes in place, their values settled.
struct Checks {
    __m256i placed;
    __m256d settled;
};

__attribute__((target("avx2"))) inline Checks no_fields() {
    return {_mm256_set1_epi8(-1), _mm256_castsi256_pd(_mm256_set1_epi8(-1))};
}

template <std::size_t Width>
__attribute__((target("avx2"))) inline bool all_passed(const Checks& checks) {
    const auto misplaced = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(checks.placed));
    // Each value's low dword carries the midpoint test.
    return (misplaced & Layout<Width>::required) == 0 &&
           (_mm256_movemask_ps(_mm256_castpd_ps(checks.settled)) & 0x55) == 0x55;
}

template <std::size_t Width>
__attribute__((target("avx2"))) inline void read_four(const char* a, const char* b, const char* c,
                                                      const char* d, float* values,
                                                      Checks& checks) {
    four_values<Width>(read_pair<Width>(load_two(a, c)), read_pair<Width>(load_two(b, d)), values,
                       checks.placed, checks.settled);
}

// One line of `fields` fields; `values` has room for `fields` + 3.
template <std::size_t Width>
__attribute__((target("avx2"))) inline void line_values(const char* text, std::uint32_t fields,
                                                        float* values, Checks& checks) {
    const auto at = [text](std::size_t k) { return text + k * Width; };
    if (fields == 10) {
        // The usual line, with every field at a fixed place; fields 8 and 9 come out as
        // 8 8 9 9 and are moved together.
        read_four<Width>(at(0), at(1), at(2), at(3), values, checks);
        read_four<Width>(at(4), at(5), at(6), at(7), values + 4, checks);
        const Pair last = read_pair<Width>(load_two(at(8), at(9)));
        float tail[4];
        four_values<Width>(last, last, tail, checks.placed, checks.settled);
        values[8] = tail[0];
        values[9] = tail[2];
    } else {
        // Past the last field, the last field again; its values are stored and ignored.
        const auto field = [&at, fields](std::uint32_t k) {
            return at(k < fields ? k : fields - 1);
        };
        for (std::uint32_t k = 0; k < fields; k += 4) {
            read_four<Width>(field(k), field(k + 1), field(k + 2), field(k + 3), values + k,
                             checks);
        }
    }
}

// Two lines of ten fields, whose last two fields share one group of four.
template <std::size_t Width>
__attribute__((target("avx2"))) inline void two_lines_values(const char* a, const char* b,
                                                             float* values, Checks& checks) {
    const auto at = [](const char* text, std::size_t k) { return text + k * Width; };
    read_four<Width>(at(a, 0), at(a, 1), at(a, 2), at(a, 3), values, checks);
    read_four<Width>(at(a, 4), at(a, 5), at(a, 6), at(a, 7), values + 4, checks);
    read_four<Width>(at(b, 0), at(b, 1), at(b, 2), at(b, 3), values + 10, checks);
    read_four<Width>(at(b, 4), at(b, 5), at(b, 6), at(b, 7), values + 14, checks);
    float tails[4];
    read_four<Width>(at(a, 8), at(a, 9), at(b, 8), at(b, 9), tails, checks);
    std::memcpy(values + 8, tails, 2 * sizeof(float));
    std::memcpy(values + 18, tails + 2, 2 * sizeof(float));
}

template <std::size_t Width>
__attribute__((target("avx2"))) bool layout_line_values_avx2(const char* text, std::uint32_t fields,
                                                             float* values) noexcept {
    Checks checks = no_fields();
    line_values<Width>(text, fields, values, checks);
    return all_passed<Width>(checks);
}

template <std::size_t Width>
__attribute__((target("avx2"))) bool
layout_block_values_avx2(const char* const* lines, std::uint32_t count, float* values) noexcept {
    Checks checks = no_fields();
    std::uint32_t first = 0;
    for (; count - first >= 20; first += 20, lines += 2) {
        two_lines_values<Width>(lines[0], lines[1], values + first, checks);
    }
    for (; first < count; first += 10, ++lines) {
        line_values<Width>(*lines, std::min<std::uint32_t>(10, count - first), values + first,
                           checks);
    }
    return all_passed<Width>(checks);
}

bool ask_processor_for_avx2() noexcept {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 ||
        (ecx & bit_AVX) == 0) {
        return false;
    }
    // The system must save the vector registers' upper halves (XCR0: the SSE and AVX states).
    unsigned xcr0_low = 0;
    unsigned xcr0_high = 0;
    asm("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    constexpr unsigned sse_and_avx_state = 0x6;
    if ((xcr0_low & sse_and_avx_state) != sse_and_avx_state) {
        return false;
    }
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_AVX2) != 0;
}

// Asked of the processor itself: __builtin_cpu_supports relies on the compiler's runtime
// filling in its table, and Zig's (the Linux wheels') leaves it empty.
bool processor_has_avx2() noexcept {
    static const bool has = ask_processor_for_avx2();
    return has;
}

} // namespace

LayoutLineValues vector_line_way(std::size_t width) noexcept {
    if (!processor_has_avx2()) {
        return nullptr;
    }
    return KnownWidths::with(
        width,
        []<std::size_t Width>() -> LayoutLineValues { return &layout_line_values_avx2<Width>; },
        []() -> LayoutLineValues { return nullptr; });
}

LayoutBlockValues vector_block_way(std::size_t width) noexcept {
    if (!processor_has_avx2()) {
        return nullptr;
    }
    return KnownWidths::with(
        width,
        []<std::size_t Width>() -> LayoutBlockValues { return &layout_block_values_avx2<Width>; },
        []() -> LayoutBlockValues { return nullptr; });
}

#else

LayoutLineValues vector_line_way(std::size_t /*width*/) noexcept { return nullptr; }

LayoutBlockValues vector_block_way(std::size_t /*width*/) noexcept { return nullptr; }

#endif

} // namespace lumdex::reader
