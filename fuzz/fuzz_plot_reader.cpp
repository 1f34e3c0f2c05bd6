// The reading procedure as lumdex_arrays runs it, phase by phase through PlotReader, on
// arbitrary bytes: the labels kept, the width given or told by the first value line, a
// selection of parameters kept through a drain every few blocks, the bytes handed out in
// arbitrary pieces; and then the blocks read again by threads, in chunks of a few bytes, so
// that chunk boundaries fall everywhere. Every outcome is compared with the plain model of the
// procedure: the kept columns with the model's, every failure's message and place with the
// model's, the labels with the parameter lines.
//
// Input: the width as for fuzz_read_plot_file (a byte below 0xF0, modulo 64, or 0xF0 and 4
// little-endian bytes); a byte whose bit 7 asks for the width to be told and whose bits 0 to 6
// seed the selection (0: every parameter, in order); a byte e, the drain every 4 << (e % 8)
// blocks and, with t = e >> 3, 2 + t % 3 threads reading chunks of 1 + 4 t bytes; a byte n and
// n bytes of read script (scripted_source.hpp, without failed reads); then the file.

#include "failure/failure_message.hpp"
#include "failure/read_failure.hpp"
#include "reader/kept_columns.hpp"
#include "reader/read_plot_file.hpp"
#include "reader/threaded_read.hpp"
#include "reference_procedure.hpp"
#include "reference_text.hpp"
#include "scripted_source.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using lumdex::failure::FailurePlace;
using lumdex::failure::ReadFailure;
namespace reader = lumdex::reader;

class Source final : public reader::ByteSource {
public:
    Source(std::string_view script, std::string_view bytes) : scripted_(script, bytes) {}
    lumdex::Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept override {
        return scripted_.read(buffer, size);
    }

private:
    lumdex_check::ScriptedSource scripted_;
};

// The file at any offset, from any thread: reads cut short at places that follow from the
// offset, as a system's may be.
class Positional final : public reader::PositionalSource {
public:
    explicit Positional(std::string_view bytes) : bytes_(bytes) {}
    lumdex::Result<std::size_t, int> read_at(char* buffer, std::size_t size,
                                             std::uint64_t offset) noexcept override {
        if (offset >= bytes_.size()) {
            return std::size_t{0};
        }
        const std::size_t cut = 1 + static_cast<std::size_t>((offset * 2654435761U) >> 9) % 300;
        const std::size_t n =
            std::min({size, cut, bytes_.size() - static_cast<std::size_t>(offset)});
        std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }

private:
    std::string_view bytes_;
};

// How the blocks are read: phase by phase in one thread, or by threads.
struct Threads {
    unsigned count = 0; // 0: in one thread
    std::uint64_t chunk_bytes = 0;
};

struct Outcome {
    std::vector<std::string> columns; // the kept columns' bytes, in the kept order
    std::vector<std::string> labels;
    std::optional<std::uint32_t> width;
    std::uint64_t timesteps = 0;
    std::optional<ReadFailure> failure;
};

std::string bytes_of(const reader::Column& column) {
    return column.empty() ? std::string()
                          : std::string(reinterpret_cast<const char*>(column.data()),
                                        column.size() * sizeof(float));
}

// The selection a seed gives for `count` parameters: each kept or not by a hash, the order
// reversed for odd seeds; none for seed 0 (every parameter) or very wide files.
std::optional<std::vector<std::uint32_t>> selection_for(unsigned seed, std::uint32_t count) {
    if (seed == 0 || count > 4096) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> selected;
    for (std::uint32_t p = 0; p < count; ++p) {
        if (((p * 2654435761U + seed * 40503U) >> 7) % 3 != 0) {
            selected.push_back(p);
        }
    }
    if (seed % 2 == 1) {
        std::reverse(selected.begin(), selected.end());
    }
    return selected;
}

// As src/bindings/arrays/reading.cpp reads: the phases in its order, the blocks in threads where it
// would take them.
Outcome run_reader(std::string_view script, std::string_view file, std::uint32_t given, bool tell,
                   unsigned seed, std::size_t drain_every, Threads threads) {
    Outcome outcome;
    try {
        Source source(script, file);
        reader::PlotReader plot_reader(source, {.print_count_error = false});
        const std::uint32_t count = plot_reader.read_header(nullptr);
        const bool kept = std::uint64_t{count} - 1 <= reader::max_column_table_entries;
        plot_reader.read_parameter_lines(kept ? &outcome.labels : nullptr);
        reader::PlotData data = plot_reader.make_plot_data();
        const std::optional<std::vector<std::uint32_t>> selection = selection_for(seed, count);
        outcome.width = given;
        if (tell) {
            const std::optional<std::uint64_t> length = plot_reader.read_first_value_line();
            outcome.width =
                length ? std::optional(reader::told_width(count, *length)) : std::nullopt;
        }
        std::optional<reader::KeptColumns> kept_columns;
        if (selection) {
            kept_columns.emplace(*selection, count, drain_every);
        }
        if (outcome.width) {
            std::optional<reader::ThreadedOutcome> read;
            if (threads.count > 0 && !plot_reader.ended() &&
                file.size() >= plot_reader.blocks_start()) {
                Positional positional(file);
                reader::NoWatch watch;
                read = reader::read_blocks_in_threads(
                    {&positional, plot_reader.blocks_start(), file.size(), count, *outcome.width,
                     threads.count, threads.chunk_bytes},
                    data, kept_columns ? &*kept_columns : nullptr, watch);
            }
            outcome.timesteps =
                read ? read->blocks
                     : plot_reader.read_blocks(*outcome.width, data,
                                               kept_columns ? &*kept_columns : nullptr);
        }
        if (kept_columns) {
            for (const reader::Column& column : kept_columns->columns()) {
                outcome.columns.push_back(bytes_of(column));
            }
        } else {
            outcome.columns.push_back(bytes_of(data.first_column));
            for (const reader::Column& column : data.other_columns) {
                outcome.columns.push_back(bytes_of(column));
            }
        }
    } catch (const ReadFailure& failure) {
        outcome.failure = failure;
    }
    return outcome;
}

// The width the model tells, or the model's failure where one comes first: the header and
// parameter lines, the capacity check, the first block's head line and first value line fail
// alike for every width, so the model with any width gives those failures.
struct ModelWidth {
    std::optional<std::uint32_t> width;
    bool failed_before = false;
    std::optional<ReadFailure> cannot_tell;
};

ModelWidth model_width(std::string_view file) {
    using lumdex_check::ref_detail::Line;
    lumdex_check::ref_detail::Lines lines(file);
    const Line header = lines.next();
    std::uint32_t count = 0;
    if (header.kind != Line::Kind::line) {
        return {std::nullopt, true, std::nullopt};
    }
    const auto tokens = lumdex_check::ref_tokens(header.text);
    if (tokens.empty() || !lumdex_check::ref_count(tokens.back(), count) || count == 0) {
        return {std::nullopt, true, std::nullopt};
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (lines.next().kind != Line::Kind::line) {
            return {std::nullopt, true, std::nullopt};
        }
    }
    if (count - 1ULL > reader::max_column_table_entries) {
        return {std::nullopt, true, std::nullopt};
    }
    const Line head = lines.next();
    if (head.kind == Line::Kind::end_of_file) {
        return {};
    }
    const Line value = lines.next();
    if (head.kind != Line::Kind::line || value.kind != Line::Kind::line) {
        return {std::nullopt, true, std::nullopt};
    }
    const std::uint64_t fields = std::min<std::uint32_t>(count, 10);
    if (value.text.size() == 12 * fields) {
        return {12, false, std::nullopt};
    }
    if (value.text.size() == 15 * fields) {
        return {15, false, std::nullopt};
    }
    const std::uint64_t line = std::uint64_t{count} + 3;
    return {
        std::nullopt, false,
        ReadFailure(ReadFailure::CompleteText{"cannot tell the field width: line " +
                                              std::to_string(line) + " is " +
                                              std::to_string(value.text.size()) + " bytes for " +
                                              std::to_string(fields) + " fields; pass width="},
                    std::source_location::current(), FailurePlace{line, 0, std::nullopt})};
}

Outcome run_model(std::string_view file, std::uint32_t given, bool tell, unsigned seed) {
    Outcome outcome;
    std::uint32_t width = given;
    outcome.width = given;
    if (tell) {
        ModelWidth told = model_width(file);
        if (told.cannot_tell) {
            outcome.failure = std::move(told.cannot_tell);
            return outcome;
        }
        outcome.width = told.width;
        width = told.width.value_or(12);
    }
    try {
        const reader::PlotData data = lumdex_check::ref_read_plot(file, width);
        std::vector<std::string> all{bytes_of(data.first_column)};
        for (const reader::Column& column : data.other_columns) {
            all.push_back(bytes_of(column));
        }
        outcome.timesteps = data.first_column.size();
        const auto count = static_cast<std::uint32_t>(all.size());
        if (const auto selection = selection_for(seed, count)) {
            for (const std::uint32_t p : *selection) {
                outcome.columns.push_back(all[p]);
            }
        } else {
            outcome.columns = std::move(all);
        }
    } catch (const ReadFailure& failure) {
        outcome.failure = failure;
    }
    return outcome;
}

std::string describe(const Outcome& outcome) {
    if (outcome.failure) {
        const FailurePlace& at = outcome.failure->place();
        return "failure: " + lumdex::failure::failure_message(*outcome.failure) + " at line " +
               std::to_string(at.line.value_or(0)) + ", timestep " +
               std::to_string(at.timestep.value_or(0)) + ", parameter " +
               std::to_string(at.parameter.value_or(0));
    }
    return "success: " + std::to_string(outcome.timesteps) + " steps, " +
           std::to_string(outcome.columns.size()) + " kept, width " +
           std::to_string(outcome.width.value_or(0));
}

[[noreturn]] void report(const char* what, const Outcome& got, const Outcome& want) {
    std::fprintf(stderr, "%s\n  reader: %s\n  model:  %s\n", what, describe(got).c_str(),
                 describe(want).c_str());
    std::abort();
}

bool same_place(const FailurePlace& a, const FailurePlace& b) {
    return a.line == b.line && a.timestep == b.timestep && a.parameter == b.parameter;
}

void compare(const Outcome& got, const Outcome& want, std::string_view file) {
    if (got.failure.has_value() != want.failure.has_value()) {
        report("outcomes differ", got, want);
    }
    if (got.failure) {
        if (lumdex::failure::failure_message(*got.failure) !=
                lumdex::failure::failure_message(*want.failure) ||
            !same_place(got.failure->place(), want.failure->place())) {
            report("failures differ", got, want);
        }
        return;
    }
    if (got.columns != want.columns || got.width != want.width || got.timesteps != want.timesteps) {
        report("results differ", got, want);
    }
    // The labels are the parameter lines, line ends removed.
    lumdex_check::ref_detail::Lines lines(file);
    lines.next();
    for (const std::string& label : got.labels) {
        if (lines.next().text != label) {
            report("a label differs", got, want);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() < 4) {
        return 0;
    }
    std::uint32_t width = data[0] & 0x3F;
    std::size_t at = 1;
    if (data[0] >= 0xF0) {
        if (size < 8) {
            return 0;
        }
        width = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                static_cast<std::uint32_t>(data[3]) << 16 |
                static_cast<std::uint32_t>(data[4]) << 24;
        at = 5;
    }
    const bool tell = (data[at] & 0x80) != 0;
    const unsigned seed = data[at] & 0x7F;
    const std::size_t drain_every = std::size_t{4} << (data[at + 1] % 8);
    const unsigned t = data[at + 1] >> 3;
    const Threads threads{2 + t % 3, 1 + 4 * std::uint64_t{t}};
    const std::size_t script_size = data[at + 2];
    at += 3;
    if (size - at < script_size) {
        return 0;
    }
    // Failed reads are fuzz_line_reader's concern; here every read delivers.
    std::string script(input.substr(at, script_size));
    for (char& step : script) {
        if (static_cast<unsigned char>(step) == 0xC0) {
            step = static_cast<char>(0xC1);
        }
    }
    const std::string_view file = input.substr(at + script_size);

    const Outcome want = run_model(file, width, tell, seed);
    compare(run_reader(script, file, width, tell, seed, drain_every, {}), want, file);
    compare(run_reader(script, file, width, tell, seed, drain_every, threads), want, file);
    return 0;
}
