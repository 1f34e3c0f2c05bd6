// The vector ways of reading value lines in the plot layout against the field-by-field way,
// on random lines of 1 to 10 fields: fields in the layout with exponents inside and beyond the
// binary32 range, exact midpoints and zeros, and lines with one byte changed to a byte near
// the layout or to any byte at all. Both ways must give the same bits for every field of a
// line they both take; the vector way may refuse a line that the other takes only for a field
// whose product lies near a binary32 midpoint. The same for the whole-block way, on blocks of
// lines. The known widths (12 and 15) have vector ways; the other layout widths (13 and 14) are
// read field by field everywhere, so there is nothing to compare. Also checks which way the
// reader is given for each width.
// Usage: check_layout_line [--threads N] [--count N] [--seed S] [--allow-scalar-only]
// A build or processor without the vector way for a known width fails the check, which would
// otherwise pass having compared nothing; --allow-scalar-only makes that a skip, for builds
// made without them on purpose.

#include "reader/field_width.hpp"
#include "reader/layout_line.hpp"
#include "reader/short_decimal.hpp"
#include "work_split.hpp"

#include <bit>
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using lumdex_check::Failures;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E37'79B9'7F4A'7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D0'49BB'1331'11EBULL;
    return x ^ (x >> 31);
}

struct Random {
    std::uint64_t state;
    std::uint64_t next() { return state = mix(state); }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    bool chance(std::uint64_t n) { return below(n) == 0; }
};

// Exact binary32 midpoints in 9 digits (2^24 + 1, 2^24 + 3, 2^22 + 1/4), and their first 6
// digits: (digits, exponent of the first).
constexpr struct {
    const char* digits;
    int exponent;
} midpoints[] = {{"167772170", 7}, {"167772190", 7}, {"419430425", 6}};

void write_field(Random& rng, std::size_t width, std::string& out) {
    const std::size_t digits = width - 6;
    out.push_back(" +-"[rng.below(3)]);
    std::string mantissa;
    int exponent = 0;
    if (rng.chance(40)) {
        const auto& m = midpoints[rng.below(std::size(midpoints))];
        mantissa = m.digits;
        exponent = m.exponent;
    } else if (!rng.chance(30)) {
        exponent = static_cast<int>(rng.chance(5) ? rng.below(100) : rng.below(31));
        exponent = rng.chance(2) ? -exponent : exponent;
        for (std::size_t i = 0; i < digits; ++i) {
            mantissa.push_back(static_cast<char>('0' + rng.below(10)));
        }
    }
    mantissa.resize(digits, '0'); // a zero, or a midpoint's digits padded with zeros
    out.push_back(mantissa[0]);
    out.push_back('.');
    out.append(mantissa, 1);
    out.push_back(rng.chance(2) ? 'E' : 'e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int shown = exponent < 0 ? -exponent : exponent;
    out.push_back(static_cast<char>('0' + shown / 10));
    out.push_back(static_cast<char>('0' + shown % 10));
}

// A field in the layout whose double product lies near a binary32 midpoint, where the
// field-by-field way may still prove the value exact.
template <std::size_t Width>
bool near_midpoint(const char* field) {
    using namespace lumdex::reader::short_decimal;
    std::uint64_t mantissa = 0;
    for (std::size_t i = 1; i < Width - 4; ++i) {
        if (i != 2) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(field[i] - '0');
        }
    }
    const int written = (field[Width - 2] - '0') * 10 + (field[Width - 1] - '0');
    const int exponent =
        (field[Width - 3] == '-' ? -written : written) - static_cast<int>(Width - 7);
    if (exponent < min_exponent || exponent > max_exponent) {
        return false;
    }
    const double product = static_cast<double>(mantissa) * powers_of_ten[exponent - min_exponent];
    const std::uint64_t dropped = std::bit_cast<std::uint64_t>(product) & ((1ULL << 29) - 1);
    return dropped + 4 - (1ULL << 28) <= 8;
}

constexpr char near_bytes[] = " +-.Ee0123456789/:;=>@`%U\x7f\n\r\t";

// Changes one byte in a third of the texts, to a byte near the layout or to any byte, then
// appends the bytes after the fields, which either way may read and must ignore. Returns the
// text's length without them.
std::size_t damage_and_pad(Random& rng, std::string& text) {
    if (rng.chance(3)) {
        const std::size_t at = rng.below(text.size());
        text[at] = rng.chance(4) ? static_cast<char>(rng.below(256))
                                 : near_bytes[rng.below(sizeof near_bytes - 1)];
    }
    const std::size_t length = text.size();
    for (std::size_t k = 0; k < lumdex::reader::layout_line_slack; ++k) {
        text.push_back(static_cast<char>(rng.below(256)));
    }
    return length;
}

template <std::size_t Width>
void check_lines(std::uint64_t begin, std::uint64_t end, std::uint64_t seed,
                 lumdex::reader::LayoutLineValues best, Failures& failures) {
    std::string line;
    for (std::uint64_t i = begin; i < end; ++i) {
        Random rng{mix(seed ^ mix(i * 16 + Width))};
        const auto fields = static_cast<std::uint32_t>(rng.chance(4) ? 1 + rng.below(10) : 10);
        line.clear();
        for (std::uint32_t k = 0; k < fields; ++k) {
            write_field(rng, Width, line);
        }
        const std::size_t length = damage_and_pad(rng, line);
        float want[12];
        float got[12];
        const bool want_taken =
            lumdex::reader::layout_line_values<Width>(line.data(), fields, want);
        const bool got_taken = best(line.data(), fields, got);
        bool same = want_taken == got_taken;
        for (std::uint32_t k = 0; same && want_taken && k < fields; ++k) {
            same = std::bit_cast<std::uint32_t>(want[k]) == std::bit_cast<std::uint32_t>(got[k]);
        }
        for (std::uint32_t k = 0; !same && want_taken && !got_taken && k < fields; ++k) {
            same = near_midpoint<Width>(line.data() + k * Width);
        }
        if (!same) {
            failures.add(line.substr(0, length), got_taken, want_taken);
        }
    }
}

// Blocks of 1 to 45 parameters, their lines apart in memory as in the line buffer (each after
// its line end), one byte of the block changed now and then.
template <std::size_t Width>
void check_blocks(std::uint64_t begin, std::uint64_t end, std::uint64_t seed,
                  lumdex::reader::LayoutBlockValues best, Failures& failures) {
    std::string text;
    for (std::uint64_t i = begin; i < end; ++i) {
        Random rng{mix(seed ^ mix(i * 16 + Width + 8))};
        const auto count = static_cast<std::uint32_t>(1 + rng.below(45));
        text.clear();
        std::size_t starts[5];
        for (std::uint32_t first = 0, line = 0; first < count; first += 10, ++line) {
            starts[line] = text.size();
            for (std::uint32_t k = first; k < count && k < first + 10; ++k) {
                write_field(rng, Width, text);
            }
            text.append(rng.chance(2) ? "\r\n" : "\n");
        }
        const std::size_t length = damage_and_pad(rng, text);
        const char* lines[5];
        for (std::uint32_t line = 0; line * 10 < count; ++line) {
            lines[line] = text.data() + starts[line];
        }
        float want[48];
        float got[48];
        const bool want_taken = lumdex::reader::layout_block_values<Width>(lines, count, want);
        const bool got_taken = best(lines, count, got);
        bool same = want_taken == got_taken;
        for (std::uint32_t p = 0; same && want_taken && p < count; ++p) {
            same = std::bit_cast<std::uint32_t>(want[p]) == std::bit_cast<std::uint32_t>(got[p]);
        }
        for (std::uint32_t p = 0; !same && want_taken && !got_taken && p < count; ++p) {
            same = near_midpoint<Width>(lines[p / 10] + p % 10 * Width);
        }
        if (!same) {
            failures.add(text.substr(0, length), got_taken, want_taken);
        }
    }
}

// The widths that have a vector way, as written: a build that lacks one for them lacks what it
// should have.
constexpr bool has_vector_design(std::size_t width) {
    return lumdex::reader::KnownWidths::holds(width);
}

// Why a vector way is missing, as far as this program can see.
const char* why_missing() {
#if defined(__x86_64__) && defined(__GNUC__)
    // Asked of the processor, not of the compiler's runtime, whose table may be left empty
    // (Zig's is).
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    const bool avx2 = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_AVX2) != 0;
    return avx2 ? "the processor has AVX2, the build leaves it out" : "the processor lacks AVX2";
#else
    return "not an x86-64 build";
#endif
}

// The ways handed out for each width agree with `has_vector_layout_way`: field by field where
// it says no, and nothing for a width outside the layout's. Prints a line; returns the mistakes.
std::uint64_t check_ways() {
    using namespace lumdex::reader;
    std::uint64_t wrong = 0;
    const auto check_width = [&wrong]<std::size_t Width>() {
        const bool vector = has_vector_layout_way(Width);
        const LayoutLineValues line = layout_line_values_for(Width);
        const LayoutBlockValues block = layout_block_values_for(Width);
        if (line == nullptr || block == nullptr || (line != &layout_line_values<Width>) != vector ||
            (block != &layout_block_values<Width>) != vector) {
            std::printf("  width %zu: the ways given do not match has_vector_layout_way (%s)\n",
                        Width, vector ? "true" : "false");
            ++wrong;
        }
    };
    LayoutWidths::for_each(check_width);
    for (const std::size_t width : {std::size_t{0}, std::size_t{1}, shortest_layout_width - 1,
                                    longest_layout_width + 1, std::size_t{400}, SIZE_MAX}) {
        if (layout_line_values_for(width) != nullptr || layout_block_values_for(width) != nullptr ||
            has_vector_layout_way(width)) {
            std::printf("  width %zu: a way given, where none exists\n", width);
            ++wrong;
        }
    }
    std::printf("ways given for widths %zu to %zu and six others: %llu wrong\n",
                shortest_layout_width, longest_layout_width,
                static_cast<unsigned long long>(wrong));
    return wrong;
}

// The command line without --allow-scalar-only, which is set when it is there.
std::vector<char*> without_flag(int argc, char** argv, bool& allow_scalar_only) {
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--allow-scalar-only") == 0) {
            allow_scalar_only = true;
        } else {
            kept.push_back(argv[i]);
        }
    }
    return kept;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t threads = lumdex_check::available_cores();
    std::uint64_t count = 2'000'000;
    std::uint64_t seed = 20261220;
    bool allow_scalar_only = false;
    std::vector<char*> arguments = without_flag(argc, argv, allow_scalar_only);
    lumdex_check::read_options(static_cast<int>(arguments.size()), arguments.data(),
                               {{"--threads", &threads}, {"--count", &count}, {"--seed", &seed}});
    threads = threads == 0 ? 1 : threads;
    std::uint64_t failed = check_ways();
    std::uint64_t compared = 0;
    std::uint64_t missing = 0;
    std::uint64_t skipped = 0;
    const auto run = [&]<std::size_t Width>() {
        const std::string width = "width " + std::to_string(Width);
        if (!lumdex::reader::has_vector_layout_way(Width)) {
            if (!has_vector_design(Width)) {
                std::printf("%s: no vector way (read field by field everywhere): nothing to "
                            "compare\n",
                            width.c_str());
            } else if (allow_scalar_only) {
                std::printf("%s: no vector way here (%s): skipped, as --allow-scalar-only "
                            "allows\n",
                            width.c_str(), why_missing());
                ++skipped;
            } else {
                std::printf("%s: NO VECTOR WAY HERE (%s), so nothing compared; "
                            "--allow-scalar-only skips this\n",
                            width.c_str(), why_missing());
                ++missing;
            }
            return;
        }
        ++compared;
        const std::string what =
            ", vector way against field by field, seed " + std::to_string(seed);
        const lumdex::reader::LayoutLineValues best = lumdex::reader::layout_line_values_for(Width);
        failed += lumdex_check::run_split(
            width + ": " + std::to_string(count) + " lines" + what, count, threads,
            [seed, best](std::uint64_t b, std::uint64_t e, Failures& f) {
                check_lines<Width>(b, e, seed, best, f);
            });
        const lumdex::reader::LayoutBlockValues best_block =
            lumdex::reader::layout_block_values_for(Width);
        failed += lumdex_check::run_split(
            width + ": " + std::to_string(count / 4) + " blocks" + what, count / 4, threads,
            [seed, best_block](std::uint64_t b, std::uint64_t e, Failures& f) {
                check_blocks<Width>(b, e, seed, best_block, f);
            });
    };
    lumdex::reader::LayoutWidths::for_each(run);
    if (failed != 0) {
        std::printf("THE WAYS DISAGREE\n");
    } else if (missing != 0) {
        std::printf("VECTOR WAYS MISSING for %llu widths: nothing compared there\n",
                    static_cast<unsigned long long>(missing));
    } else if (skipped != 0) {
        std::printf("%s; %llu widths without their vector way skipped\n",
                    compared == 0 ? "no vector way compared" : "both ways read every line alike",
                    static_cast<unsigned long long>(skipped));
    } else {
        std::printf("both ways read every line alike\n");
    }
    return failed == 0 && missing == 0 ? 0 : 1;
}
