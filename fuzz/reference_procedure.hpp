#pragma once
// The reading procedure once more, written straight from its description over bytes in memory:
// the whole file split into lines up front, no buffer, no views into a buffer. The fuzzer
// compares the reader with it, so that a damaged file is not only survived but answered right.
// Only the value grammar and rounding are shared (the exhaustive number check covers those).
// Lines are counted one by one here, so the places that the reader works out from the layout
// are checked against a plain count.

#include "failure/read_failure.hpp"
#include "platform/io_error.hpp"
#include "reader/parse_number.hpp"
#include "reader/plot_data.hpp"
#include "reference_text.hpp"

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace lumdex_check {

namespace ref_detail {

using lumdex::failure::FailurePlace;
using lumdex::failure::ReadFailure;

struct Line {
    enum class Kind : std::uint8_t { line, end_of_file, invalid };
    Kind kind = Kind::end_of_file;
    std::string_view text;
};

class Lines {
public:
    explicit Lines(std::string_view bytes) : rest_(bytes) {}

    /** The number of the line that `next` reads (or finds missing). */
    std::uint64_t number() const noexcept { return taken_ + 1; }

    Line next() {
        if (rest_.empty()) {
            return {};
        }
        ++taken_;
        const std::size_t feed = rest_.find('\n');
        const std::size_t length = feed == std::string_view::npos ? rest_.size() : feed + 1;
        std::string_view piece = rest_.substr(0, length);
        rest_.remove_prefix(length);
        if (!ref_valid_utf8(piece)) {
            return {Line::Kind::invalid, {}};
        }
        if (!piece.empty() && piece.back() == '\n') {
            piece.remove_suffix(1);
            if (!piece.empty() && piece.back() == '\r') {
                piece.remove_suffix(1);
            }
        }
        return {Line::Kind::line, piece};
    }

private:
    std::string_view rest_;
    std::uint64_t taken_ = 0;
};

[[noreturn]] inline void fail_context(std::string_view text, const FailurePlace& place) {
    throw ReadFailure(ReadFailure::Context{text}, std::source_location::current(), place);
}

[[noreturn]] inline void fail_invalid_line(const FailurePlace& place) {
    throw ReadFailure(
        ReadFailure::ContextWithCause{"Failed to read line!", lumdex::platform::invalid_utf8_error},
        std::source_location::current(), place);
}

[[noreturn]] inline void fail_header(std::string_view intro, std::string_view header) {
    std::string text(intro);
    text += "'";
    text += header;
    text += "'";
    throw ReadFailure(ReadFailure::CompleteText{std::move(text)}, std::source_location::current(),
                      FailurePlace{1, std::nullopt, std::nullopt});
}

} // namespace ref_detail

/** The procedure over `bytes` as the whole file. Throws `ReadFailure` as the reader does. */
inline lumdex::reader::PlotData ref_read_plot(std::string_view bytes, std::uint32_t n_digits) {
    using namespace ref_detail;
    Lines lines(bytes);

    const FailurePlace header_place{1, std::nullopt, std::nullopt};
    const Line header = lines.next();
    if (header.kind == Line::Kind::end_of_file) {
        fail_context("Failed ot read line!", header_place);
    }
    if (header.kind == Line::Kind::invalid) {
        fail_invalid_line(header_place);
    }
    const auto tokens = ref_tokens(header.text);
    std::uint32_t count = 0;
    if (!tokens.empty() && !ref_count(tokens.back(), count)) {
        fail_header("The first line should end with the number of parameters:\n", header.text);
    }
    if (count == 0) {
        fail_header("The plot file declares no parameters:\n", header.text);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const FailurePlace place{lines.number(), std::nullopt, i};
        const Line line = lines.next();
        if (line.kind == Line::Kind::end_of_file) {
            fail_context("Failed to read line!", place);
        }
        if (line.kind == Line::Kind::invalid) {
            fail_invalid_line(place);
        }
    }
    if (count - 1ULL > lumdex::reader::max_column_table_entries) {
        throw ReadFailure(ReadFailure::CapacityCheck{}, std::source_location::current(),
                          header_place);
    }
    lumdex::reader::PlotData data;
    data.other_columns.resize(count - 1);
    for (std::uint64_t block = 0;; ++block) {
        const FailurePlace head_place{lines.number(), block, std::nullopt};
        const Line head = lines.next();
        if (head.kind == Line::Kind::end_of_file) {
            return data;
        }
        if (head.kind == Line::Kind::invalid) {
            fail_invalid_line(head_place);
        }
        std::string_view value_line;
        std::uint64_t line_number = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t k = i % 10;
            if (k == 0) {
                line_number = lines.number();
                const FailurePlace line_place{line_number, block, i};
                const Line line = lines.next();
                if (line.kind == Line::Kind::end_of_file) {
                    fail_context("Error reading line", line_place);
                }
                if (line.kind == Line::Kind::invalid) {
                    fail_invalid_line(line_place);
                }
                value_line = line.text;
            }
            const FailurePlace field_place{line_number, block, i};
            const std::uint64_t start = k * n_digits;
            const std::uint64_t end = start + n_digits;
            if (!ref_is_boundary(value_line, start) || !ref_is_boundary(value_line, end)) {
                throw ReadFailure(ReadFailure::SliceCheck{std::string(value_line), start, end},
                                  std::source_location::current(), field_place);
            }
            const std::string_view field = value_line.substr(start, n_digits);
            const auto value = lumdex::reader::parse_value(ref_trim(field));
            if (!value) {
                throw ReadFailure(
                    ReadFailure::ContextWithCause{"Could not parse line", value.error()},
                    std::source_location::current(), field_place);
            }
            (i == 0 ? data.first_column : data.other_columns[i - 1]).push_back(value.value());
        }
    }
}

} // namespace lumdex_check
