// The number rules, checked the way trusted float parsers check themselves:
//   roundtrip  every binary32 pattern, written shortest by std::to_chars, reads back to itself
//              (NaNs to the quiet NaN of their sign);
//   midpoints  the exact midpoint between every two adjacent finite values reads as the even
//              one, and nudged by one unit in a far digit, as the upper or the lower one;
//   random     random texts, 1 to 100 digits (1 % up to 2000), exponents across the range, and
//              texts near midpoints, against exact rational arithmetic.
// Usage: check_numbers [--threads N] [--parts roundtrip,midpoints,random]
//                      [--roundtrip-stride S] [--midpoint-stride S] [--random-count N]
//                      [--seed S]
// A stride S checks every S-th pattern or pair only.

#include "decimal_texts.hpp"
#include "exact_binary32.hpp"
#include "reader/parse_number.hpp"
#include "work_split.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using lumdex_check::Decimal;
using lumdex_check::Failures;

std::uint32_t read_bits(const std::string& text, bool& ok) {
    const auto result = lumdex::reader::parse_value(text);
    ok = static_cast<bool>(result);
    return std::bit_cast<std::uint32_t>(result.value());
}

void expect(Failures& failures, const std::string& text, std::uint32_t want) {
    bool ok = false;
    const std::uint32_t got = read_bits(text, ok);
    if (!ok || got != want) {
        failures.add(text, ok ? got : 0xDEAD'BEEFU, want);
    }
}

void roundtrip(std::uint64_t begin, std::uint64_t end, std::uint64_t stride, Failures& failures) {
    char buffer[64];
    std::string text;
    for (std::uint64_t i = begin; i < end; ++i) {
        const auto bits = static_cast<std::uint32_t>(i * stride);
        const float value = std::bit_cast<float>(bits);
        std::uint32_t want = bits;
        if (std::isnan(value)) {
            // As files write it: libc++ writes a signalling NaN as "nan(snan)", which the
            // reader rightly refuses, and libstdc++ as "nan".
            text = std::signbit(value) ? "-nan" : "nan";
            want = (bits & lumdex_check::binary32_sign) | 0x7FC0'0000U;
        } else {
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
            text.assign(buffer, written.ptr);
        }
        expect(failures, text, want);
    }
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E37'79B9'7F4A'7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D0'49BB'1331'11EBULL;
    return x ^ (x >> 31);
}

// Pair i is the pattern i and the one above it. Each is tried with one sign, picked by a hash
// (the sign is applied after rounding, so the other sign tells nothing new), in one of the
// written shapes; one in 64 is nudged past the 768th significant digit.
void midpoints(std::uint64_t begin, std::uint64_t end, std::uint64_t stride, Failures& failures) {
    std::string text;
    for (std::uint64_t i = begin; i < end; ++i) {
        const std::uint64_t pair = i * stride;
        if (pair > 0x7F7F'FFFFULL) {
            break;
        }
        const auto low = static_cast<std::uint32_t>(pair);
        const std::uint64_t h = mix(pair);
        const bool negative = (h & 1) != 0;
        const std::uint32_t sign = negative ? lumdex_check::binary32_sign : 0;
        const auto shape = static_cast<unsigned>(h >> 8);
        const std::size_t zeros = (h >> 16) % 64 == 0 ? 770 + (h >> 24) % 200 : (h >> 24) % 24;
        const Decimal middle = lumdex_check::midpoint_above(low);
        const std::uint32_t even = (low & 1) == 0 ? low : low + 1;
        const Decimal cases[3] = {middle, lumdex_check::nudged_up(middle, zeros),
                                  lumdex_check::nudged_down(middle, zeros)};
        const std::uint32_t wants[3] = {even, low + 1, low};
        for (int c = 0; c < 3; ++c) {
            text.clear();
            if (negative) {
                text.push_back('-');
            }
            lumdex_check::write_decimal(text, cases[c], shape + static_cast<unsigned>(c));
            expect(failures, text, sign | wants[c]);
        }
    }
}

// A random text and its exact value as digits x 10^exponent.
struct RandomText {
    std::string text;
    Decimal value;
    bool negative = false;
};

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() { return mix(state_++); }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    bool chance(std::uint64_t one_in) { return below(one_in) == 0; }

private:
    std::uint64_t state_;
};

Decimal random_digits(Random& rng) {
    Decimal d;
    const std::uint64_t count = rng.chance(100) ? 1 + rng.below(2000) : 1 + rng.below(100);
    for (std::uint64_t i = 0; i < count; ++i) {
        d.digits.push_back(static_cast<char>('0' + rng.below(10)));
    }
    const auto n = static_cast<std::int64_t>(count);
    if (rng.chance(50)) {
        // Exponents far out: beyond anything the digits could bring back.
        const auto far = static_cast<std::int64_t>(1 + rng.below(1'000'000'000'000'000'000ULL));
        d.exponent = rng.chance(2) ? far : -far;
    } else {
        // Magnitudes from well below the smallest subnormal to well above the largest value.
        d.exponent = -70 + static_cast<std::int64_t>(rng.below(125)) - n;
    }
    return d;
}

// Digits that agree with a midpoint for a while and then go their own way.
Decimal near_midpoint(Random& rng) {
    const auto low = static_cast<std::uint32_t>(rng.below(0x7F80'0000ULL));
    const Decimal middle = lumdex_check::midpoint_above(low);
    const std::size_t keep = 1 + rng.below(middle.digits.size() + 3);
    Decimal d{middle.digits.substr(0, keep), middle.exponent};
    if (keep > middle.digits.size()) {
        d.digits.append(keep - middle.digits.size(), '0');
    }
    d.exponent += static_cast<std::int64_t>(middle.digits.size()) - static_cast<std::int64_t>(keep);
    const std::uint64_t zeros = rng.chance(4) ? rng.below(800) : 0;
    const std::uint64_t tail = rng.below(30);
    d.digits.append(zeros, '0');
    for (std::uint64_t i = 0; i < tail; ++i) {
        d.digits.push_back(static_cast<char>('0' + rng.below(10)));
    }
    d.exponent -= static_cast<std::int64_t>(zeros + tail);
    return d;
}

// Any way the grammar allows: sign, leading zeros, a point anywhere, an exponent marker of
// either case with an optional sign and leading zeros, or no exponent when none is needed.
RandomText write_randomly(Random& rng, Decimal value) {
    RandomText out;
    out.negative = rng.chance(2);
    const std::uint64_t sign_kind = rng.below(3);
    out.text = out.negative ? "-" : sign_kind == 0 ? "+" : "";
    if (rng.chance(8)) {
        value.digits.insert(0, 1 + rng.below(5), '0');
    }
    const auto n = static_cast<std::int64_t>(value.digits.size());
    std::int64_t point =
        rng.chance(4) ? n : static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(n) + 1));
    bool show_exponent = true;
    if (value.exponent <= 0 && -value.exponent <= n && rng.chance(3)) {
        point = n + value.exponent;
        show_exponent = false;
    }
    const std::int64_t written_exponent = value.exponent + (n - point);
    out.text.append(value.digits, 0, static_cast<std::size_t>(point));
    if (point < n || rng.chance(4)) {
        out.text.push_back('.');
        out.text.append(value.digits, static_cast<std::size_t>(point));
    }
    if (show_exponent || written_exponent != 0) {
        out.text.push_back(rng.chance(2) ? 'e' : 'E');
        if (written_exponent < 0) {
            out.text.push_back('-');
        } else if (rng.chance(2)) {
            out.text.push_back('+');
        }
        out.text.append(rng.below(4), '0');
        char buffer[24];
        const std::uint64_t magnitude = written_exponent < 0
                                            ? 0 - static_cast<std::uint64_t>(written_exponent)
                                            : static_cast<std::uint64_t>(written_exponent);
        out.text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, magnitude).ptr);
    }
    out.value = std::move(value);
    return out;
}

void random_texts(std::uint64_t begin, std::uint64_t end, std::uint64_t seed, Failures& failures) {
    for (std::uint64_t i = begin; i < end; ++i) {
        Random rng(mix(seed ^ mix(i)));
        Decimal value = rng.chance(2) ? random_digits(rng) : near_midpoint(rng);
        const RandomText t = write_randomly(rng, std::move(value));
        expect(failures, t.text,
               lumdex_check::exact_binary32(t.value.digits, t.value.exponent, t.negative));
    }
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t threads = lumdex_check::available_cores();
    std::string parts = "roundtrip,midpoints,random";
    std::uint64_t roundtrip_stride = 1;
    std::uint64_t stride = 1;
    std::uint64_t random_count = 1'000'000;
    std::uint64_t seed = 20240601;
    lumdex_check::read_options(argc, argv,
                               {{"--threads", &threads},
                                {"--parts", nullptr, &parts},
                                {"--roundtrip-stride", &roundtrip_stride},
                                {"--midpoint-stride", &stride},
                                {"--random-count", &random_count},
                                {"--seed", &seed}});
    threads = threads == 0 ? 1 : threads;
    stride = stride == 0 ? 1 : stride;
    roundtrip_stride = roundtrip_stride == 0 ? 1 : roundtrip_stride;
    lumdex_check::midpoint_above(0); // builds the power tables before the threads start

    std::uint64_t failed = 0;
    if (parts.find("roundtrip") != std::string::npos) {
        const std::uint64_t patterns = ((std::uint64_t{1} << 32) - 1) / roundtrip_stride + 1;
        const std::string name = "roundtrip: " + std::to_string(patterns) + " patterns (stride " +
                                 std::to_string(roundtrip_stride) + ")";
        failed += lumdex_check::run_split(
            name, patterns, threads,
            [roundtrip_stride](std::uint64_t b, std::uint64_t e, Failures& f) {
                roundtrip(b, e, roundtrip_stride, f);
            });
    }
    if (parts.find("midpoints") != std::string::npos) {
        const std::uint64_t pairs = 0x7F7F'FFFFULL / stride + 1;
        const std::string name = "midpoints: " + std::to_string(pairs) + " pairs (stride " +
                                 std::to_string(stride) + "), 3 texts each";
        failed += lumdex_check::run_split(name, pairs, threads,
                                          [stride](std::uint64_t b, std::uint64_t e, Failures& f) {
                                              midpoints(b, e, stride, f);
                                          });
    }
    if (parts.find("random") != std::string::npos) {
        const std::string name =
            "random: " + std::to_string(random_count) + " texts, seed " + std::to_string(seed);
        failed += lumdex_check::run_split(
            name, random_count, threads,
            [seed](std::uint64_t b, std::uint64_t e, Failures& f) { random_texts(b, e, seed, f); });
    }
    std::printf("%s\n", failed == 0 ? "all numbers read right" : "NUMBERS READ WRONG");
    return failed == 0 ? 0 : 1;
}
