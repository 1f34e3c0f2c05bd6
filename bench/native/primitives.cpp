// Nanoseconds per field for the reader's line and number primitives, to see where the time of
// a read goes. Fields are made like the generator's: E format, 6 or 9 significant digits, signs
// and magnitudes spread over many decades, a few exact zeros.
//
// Usage: lumdex_bench_primitives [--repeats N] [PLOT_FILE WIDTH]...
// Each pair of arguments adds a whole-file read of that file (native, no Python objects).

#include "platform/platform.hpp"
#include "reader/field_value.hpp"
#include "reader/layout_line.hpp"
#include "reader/line_reader.hpp"
#include "reader/parse_number.hpp"
#include "reader/read_plot_file.hpp"
#include "reader/whitespace.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace lumdex;

// Ten fields to a line, so the 2,000,000 fields make 200,000 value lines, or 50,000 blocks of four
// lines. The count divides evenly by both, so no loop below leaves a partial line or block and
// each run covers exactly field_count fields.
constexpr std::size_t fields_per_line = 10;
constexpr std::size_t field_count = 2'000'000;

// Keeps results alive so the compiler cannot drop the work.
volatile std::uint64_t sink = 0;

// The bit pattern of the float as an integer, so that parsed values can join the same integer
// totals as lengths do.
std::uint64_t float_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Returns `count` fields packed end to end with no separators, so field i starts at byte i *
// width. The seed is fixed by the caller, which makes the data repeat from run to run.
std::string make_fields(int width, std::size_t count, unsigned seed) {
    // These decimals make a negative number fill the field exactly: sign, digit, point, 5 decimals
    // and a four-character exponent are 12 bytes, and with 8 decimals 15. A positive number gets
    // one leading space.
    const int decimals = width == 12 ? 5 : 8;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> decade(-8.0, 8.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    text.reserve(count * static_cast<std::size_t>(width));
    char field[64];
    for (std::size_t i = 0; i < count; ++i) {
        double value = std::pow(10.0, decade(random)) * (0.5 + unit(random));
        if (unit(random) < 0.3) {
            value = -value;
        }
        // Set after the sign is chosen, so an exact zero is never written as minus zero.
        if (unit(random) < 0.05) {
            value = 0.0;
        }
        std::snprintf(field, sizeof field, "%*.*E", width, decimals, value);
        text.append(field, static_cast<std::size_t>(width));
    }
    return text;
}

// Value lines of ten fields each, with a block head line before every four value lines.
std::string make_lines(const std::string& fields, int width) {
    const auto line_bytes = fields_per_line * static_cast<std::size_t>(width);
    std::string text;
    for (std::size_t at = 0, line = 0; at < fields.size(); at += line_bytes, ++line) {
        if (line % 4 == 0) {
            text.append(" STEP        0  T=  0.000E+00\n");
        }
        text.append(fields, at, line_bytes);
        text.push_back('\n');
    }
    return text;
}

// An in-memory byte source for LineReader. It only views the bytes, so the string behind them must
// outlive it.
struct MemorySource {
    std::string_view bytes;
    std::size_t at = 0;
    Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept {
        // `at` never passes the end, so the subtraction cannot wrap. Once everything is delivered
        // n is 0, which tells the reader that the file has ended.
        const std::size_t n = std::min(size, bytes.size() - at);
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return n;
    }
};

struct Timing {
    double median_ns;
    double best_ns;
};

// Runs `body` once untimed and then `repeats` times, dividing each time by `units`, the number of
// items one run handles. `repeats` must be at least 1, or there is no result to take.
template <class Body>
Timing measure(int repeats, double units, Body body) {
    std::vector<double> per_unit;
    body(); // warm caches and branch predictors
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        per_unit.push_back(took.count() / units);
    }
    std::sort(per_unit.begin(), per_unit.end());
    // With 7 repeats the median is the sorted entry 3; with an even number it is the upper of the
    // two middle entries.
    return {per_unit[per_unit.size() / 2], per_unit.front()};
}

void report(const char* what, int width, Timing t) {
    std::printf("%-28s %2d  %8.2f  %8.2f\n", what, width, t.median_ns, t.best_ns);
}

// Times `value_of` over every field; its results are summed so that none can be dropped.
template <class ValueOf>
void report_per_field(const char* what, int width, int repeats,
                      const std::vector<std::string_view>& views, ValueOf value_of) {
    report(what, width, measure(repeats, static_cast<double>(views.size()), [&] {
               std::uint64_t total = 0;
               for (const auto view : views) {
                   total += value_of(view);
               }
               // The volatile is written once per run, not once per field, so its cost stays out
               // of the per-field figure.
               sink = sink + total;
           }));
}

// Prints all rows for one field width. Anything other than 12 is treated as 15 when the layout
// functions are chosen, so only these two widths fit.
void bench_width(int width, int repeats) {
    const std::string fields = make_fields(width, field_count, 42U + static_cast<unsigned>(width));
    const auto w = static_cast<std::size_t>(width);
    std::vector<std::string_view> views;
    std::vector<std::string_view> trimmed;
    views.reserve(field_count);
    for (std::size_t i = 0; i < field_count; ++i) {
        views.emplace_back(fields.data() + i * w, w);
        // Trimmed ahead of the timing, so that the parse_value row holds parsing alone. Both sets
        // of views point into `fields`, which must stay unchanged.
        trimmed.push_back(reader::trim_whitespace(views.back()));
    }
    const auto units = static_cast<double>(field_count);
    report_per_field("trim_whitespace", width, repeats, views,
                     [](std::string_view v) { return reader::trim_whitespace(v).size(); });
    report_per_field("parse_value (trimmed)", width, repeats, trimmed,
                     [](std::string_view v) { return float_bits(reader::parse_value(v).value()); });
    report_per_field("trim + parse_value", width, repeats, views, [](std::string_view v) {
        return float_bits(reader::parse_value(reader::trim_whitespace(v)).value());
    });
    report_per_field("parse_field", width, repeats, views,
                     [](std::string_view v) { return float_bits(reader::parse_field(v).value()); });

    // Whole value lines of the plot layout, as the block loop hands them over.
    std::string padded = fields;
    // Gives the last line readable bytes behind it, as every earlier line has from the line that
    // follows.
    padded.append(reader::layout_line_slack, '\0');
    const auto report_lines = [&](const char* what, reader::LayoutLineValues line_values) {
        report(what, width, measure(repeats, units, [&] {
                   std::uint64_t total = 0;
                   float values[12];
                   for (std::size_t at = 0; at < field_count; at += fields_per_line) {
                       total += line_values(padded.data() + at * w, fields_per_line, values);
                       // Reads back one parsed value per line, so the stored output is used as
                       // well as the returned result.
                       total += float_bits(values[at % fields_per_line]);
                   }
                   sink = sink + total;
               }));
    };
    report_lines("layout line, by field",
                 width == 12 ? &reader::layout_line_values<12> : &reader::layout_line_values<15>);
    report_lines("layout line, best", reader::layout_line_values_for(w));

    // Blocks of 40 parameters (four lines), as the whole-block way takes them.
    constexpr std::uint32_t block_count = 40;
    const auto report_blocks = [&](const char* what, reader::LayoutBlockValues block_values) {
        report(what, width, measure(repeats, units, [&] {
                   std::uint64_t total = 0;
                   float values[block_count + 3];
                   for (std::size_t at = 0; at + block_count <= field_count; at += block_count) {
                       const char* lines[4];
                       for (std::size_t i = 0; i < 4; ++i) {
                           lines[i] = padded.data() + (at + i * fields_per_line) * w;
                       }
                       total += block_values(lines, block_count, values);
                       total += float_bits(values[at % block_count]);
                   }
                   sink = sink + total;
               }));
    };
    report_blocks("layout block, by field", width == 12 ? &reader::layout_block_values<12>
                                                        : &reader::layout_block_values<15>);
    report_blocks("layout block, best", reader::layout_block_values_for(w));

    const std::string lines = make_lines(fields, width);
    // Divided by fields, not lines, so the row compares with the others; the time of reading head
    // lines is spread over the fields too.
    report("next_line (per field)", width, measure(repeats, units, [&] {
               // A new reader and source for every run, since a finished one would only report the
               // end again.
               reader::LineReader<MemorySource> reader(MemorySource{lines});
               std::uint64_t total = 0;
               for (;;) {
                   const reader::LineResult line = reader.next_line();
                   if (line.status != reader::LineResult::Status::line) {
                       break;
                   }
                   total += line.text.size();
               }
               sink = sink + total;
           }));
}

void bench_file(const char* path, int width, int repeats) {
    std::uint64_t values = 0;
    {
        // An untimed read to count the values, needed as the divisor before timing starts. Its
        // columns are released at the end of this scope.
        const reader::PlotData data =
            reader::read_plot_file(path, static_cast<std::uint32_t>(width));
        // Timesteps times parameters: 1000 steps with a first column and 49 others are 50,000
        // values.
        values = data.first_column.size() * (data.other_columns.size() + 1);
    }
    const Timing t = measure(repeats, static_cast<double>(values), [&] {
        // The columns are freed when the body returns, so the time includes their release.
        const reader::PlotData data =
            reader::read_plot_file(path, static_cast<std::uint32_t>(width));
        sink = sink + data.first_column.size();
    });
    std::printf("%-28s %2d  %8.2f  %8.2f   %s, %llu values\n", "read_plot_file (per value)", width,
                t.median_ns, t.best_ns, path, static_cast<unsigned long long>(values));
}

} // namespace

int main(int argc, char** argv) {
    int repeats = 7;
    int first_file = 1;
    if (argc > 2 && std::strcmp(argv[1], "--repeats") == 0) {
        // Text that is not a number gives 0 and is raised to 1, which keeps the minimum that
        // measure needs.
        repeats = std::max(1, std::atoi(argv[2]));
        first_file = 3;
    }
    std::printf("%-28s %2s  %8s  %8s   (ns per field; %d repeats)\n", "primitive", "w", "median",
                "best", repeats);
    for (const int width : {12, 15}) {
        bench_width(width, repeats);
    }
    // Steps through pairs; a last path without a width is ignored.
    for (int i = first_file; i + 1 < argc; i += 2) {
        // Whole files get half the repeats, rounded down but at least one: 7 becomes 3, and 1
        // stays 1.
        bench_file(argv[i], std::atoi(argv[i + 1]), std::max(1, repeats / 2));
    }
    return 0;
}
