// The reading procedure: header line, parameter lines, then timestep blocks until the file
// ends where a block head line would start.

#include "reader/read_plot_file.hpp"

#include "failure/read_failure.hpp"
#include "platform/platform.hpp"
#include "reader/field_value.hpp"
#include "reader/field_width.hpp"
#include "reader/layout_line.hpp"
#include "reader/line_reader.hpp"
#include "reader/parse_number.hpp"
#include "reader/whitespace.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumdex::reader {

namespace {

using failure::fail_at;
using failure::fail_with_text_at;
using failure::FailurePlace;
using failure::ReadFailure;

using FileLineReader = PlotLineReader;
static_assert(line_buffer_slack >= layout_line_slack);

constexpr std::string_view failed_to_read = "Failed to read line!";

// Line numbers follow from the layout (the header line, one line per parameter, then blocks of a
// head line and (count + 9) / 10 value lines), so nothing counts lines as they are read: a
// failure works out its own from the block and the parameter.
constexpr FailurePlace header_place{1, std::nullopt, std::nullopt};

FailurePlace parameter_line_place(std::uint32_t parameter) noexcept {
    return {std::uint64_t{parameter} + 2, std::nullopt, parameter};
}

struct BlockPlace {
    std::uint32_t count;
    std::uint64_t block;

    [[nodiscard]] std::uint64_t head_line() const noexcept {
        return std::uint64_t{count} + 2 + block * lines_per_block(count);
    }
    /** The block's head line. */
    [[nodiscard]] FailurePlace head() const noexcept { return {head_line(), block, std::nullopt}; }
    /** The field of `parameter`, on its value line; for a whole value line, its first field. */
    [[nodiscard]] FailurePlace field(std::uint32_t parameter) const noexcept {
        return {head_line() + 1 + parameter / 10, block, parameter};
    }
};

void write_count_error(std::string_view token) {
    std::string line = "Error: '";
    line.append(token);
    line.append("' is not a valid number of parameters!\n");
    if (const auto written = platform::write_stdout(line); !written) {
        throw ReadFailure(ReadFailure::PrintCheck{"stdout", written.error()},
                          std::source_location::current(), header_place);
    }
}

std::uint32_t read_parameter_count(FileLineReader& lines, bool print_count_error,
                                   std::string* text) {
    const LineResult header = lines.next_line();
    if (header.status == LineResult::Status::end_of_file) {
        fail_at(header_place, "Failed ot read line!");
    }
    if (header.status == LineResult::Status::error) {
        fail_at(header_place, failed_to_read, header.error);
    }
    if (text != nullptr) {
        text->assign(header.text);
    }
    const TokenList tokens = split_tokens(header.text);
    std::uint32_t count = 0;
    if (!tokens.empty()) {
        const std::optional<std::uint32_t> parsed = parse_count(tokens.back());
        if (!parsed) {
            if (print_count_error) {
                write_count_error(tokens.back());
            }
            std::string message = "The first line should end with the number of parameters:\n'";
            message.append(header.text);
            message.push_back('\'');
            fail_with_text_at(header_place, std::move(message));
        }
        count = *parsed;
    }
    if (count == 0) {
        // Parameter 0 fills the first column, so a file must declare at least one.
        std::string message = "The plot file declares no parameters:\n'";
        message.append(header.text);
        message.push_back('\'');
        fail_with_text_at(header_place, std::move(message));
    }
    return count;
}

void read_parameter_lines(FileLineReader& lines, std::uint32_t count,
                          std::vector<std::string>* labels) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const LineResult line = lines.next_line();
        if (line.status == LineResult::Status::end_of_file) {
            fail_at(parameter_line_place(i), failed_to_read);
        }
        if (line.status == LineResult::Status::error) {
            fail_at(parameter_line_place(i), failed_to_read, line.error);
        }
        if (labels != nullptr) {
            labels->emplace_back(line.text);
        }
    }
}

[[noreturn, gnu::noinline, gnu::cold]] void fail_slice(std::string_view line, std::uint64_t start,
                                                       std::uint64_t end,
                                                       const FailurePlace& place) {
    throw ReadFailure(ReadFailure::SliceCheck{std::string(line), start, end},
                      std::source_location::current(), place);
}

// Field `end` is checked only at its end: its start is the previous field's end, or 0.
std::string_view take_field(std::string_view line, std::uint64_t start, std::uint64_t end,
                            const BlockPlace& place, std::uint32_t parameter) {
    if (end > line.size() || !text::is_char_boundary(line, end)) {
        fail_slice(line, start, end, place.field(parameter));
    }
    return line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// A field in any other layout; kept out of the loop that reads the common one.
float other_field_value(std::string_view field, const BlockPlace& place, std::uint32_t parameter) {
    const auto value = parse_field(field);
    if (!value) {
        fail_at(place.field(parameter), "Could not parse line", value.error());
    }
    return value.value();
}

// The values of parameters `first` to `first + fields - 1`, each column having room.
void push_in_room(PlotData& data, std::uint32_t first, std::uint32_t fields, const float* values) {
    std::uint32_t k = 0;
    if (first == 0) {
        data.first_column.push_back_in_room(values[0]);
        k = 1;
    }
    Column* const others = data.other_columns.data() + (first + k - 1);
    for (std::uint32_t j = 0; k < fields; ++j, ++k) {
        others[j].push_back_in_room(values[k]);
    }
}

// Fields 0 to `fields` - 1 of a plain ASCII line long enough for all of them, `Width` bytes
// each: no field needs a slicing check, and the width is known to the compiler.
template <std::size_t Width>
void read_plain_line(const char* text, std::uint32_t first, std::uint32_t fields,
                     const BlockPlace& place, PlotData& data) {
    for (std::uint32_t k = 0; k < fields; ++k) {
        const char* field = text + std::size_t{k} * Width;
        float value;
        if (!plot_layout_value<Width>(field, value)) [[unlikely]] {
            value = other_field_value(std::string_view(field, Width), place, first + k);
        }
        data.column(first + k).push_back(value);
    }
}

// Fields 0 to `fields` - 1 of a value line, the values of parameters `first` on; `Width` is
// `width` when the compiler knows it, or 0.
template <std::size_t Width>
void read_value_line(const LineResult& line, std::uint32_t first, std::uint32_t fields,
                     std::uint64_t width, const BlockPlace& place, PlotData& data) {
    const std::string_view text = line.text;
    const bool checked = line.ascii && fields * width <= text.size();
    if constexpr (Width != 0) {
        if (checked) {
            return read_plain_line<Width>(text.data(), first, fields, place, data);
        }
    }
    for (std::uint32_t k = 0; k < fields; ++k) {
        const std::uint64_t start = k * width;
        const std::string_view field =
            checked ? std::string_view(text.data() + start, static_cast<std::size_t>(width))
                    : take_field(text, start, start + width, place, first + k);
        float value;
        if (!plot_layout_value(field, value)) {
            value = other_field_value(field, place, first + k);
        }
        data.column(first + k).push_back(value);
    }
}

// Whole blocks, while each lies in the buffer with a plain ASCII head line and every value line
// in the plot layout, and the columns have room: a block's lines are found and converted in one
// call, and its values stored straight into the columns, whose sizes are set once at the end.
// Stops before any other block, which the caller reads line by line; so a block's lines are
// taken only once all of it is known to be read alike either way. A file whose fields are in
// some other layout would have every block tried in vain, so after a block whose lines are not
// in the layout, the next 1, 3, 7 and up to 63 blocks, doubling each time, are left to the
// caller without a try, until a block is read here again.
class LayoutBlocks {
public:
    /** For blocks of `count` parameters in fields of `width` bytes; none larger than the line
     *  buffer is ever read here. */
    static bool fit(std::uint32_t count, std::size_t width) {
        return count * width <= line_buffer_size;
    }

    /** In `room` when given (for `count` parameters), else in room of its own. */
    LayoutBlocks(std::uint32_t count, std::size_t width, BlockRoom* room)
        : count_(count), width_(static_cast<std::uint32_t>(width)),
          block_values_(layout_block_values_for(width)),
          own_(room != nullptr ? nullptr : std::make_unique<BlockRoom>(count)),
          room_(room != nullptr ? *room : *own_), lines_(room_.lines), values_(room_.values),
          columns_(room_.columns) {}

    /** Adds no more than `most` blocks. */
    void read(FileLineReader& lines, PlotData& data, std::uint64_t most) {
        if (skipped_ > 0) {
            --skipped_;
            return;
        }
        columns_known_ = false; // the columns may have grown since
        std::size_t size = data.first_column.size();
        const std::size_t room = size + static_cast<std::size_t>(std::min<std::uint64_t>(
                                            data.first_column.capacity() - size, most));
        if (size == room) {
            return;
        }
        // Blocks are converted into a tile and stored a tile at a time: each column then gets
        // a run of values at once rather than one value a block, which at many parameters
        // would take a cache line of every column for each block.
        const std::size_t start = size;
        std::size_t held = 0;
        while (size + held < room) {
            const Outcome outcome = read_one(lines, values_.data() + held * room_.stride);
            if (outcome != Outcome::read) {
                if (outcome == Outcome::refused) {
                    backoff_ = std::min<std::uint32_t>(2 * backoff_ + 1, 63);
                    skipped_ = backoff_;
                }
                break;
            }
            backoff_ = 0;
            if (++held == room_.tile) {
                store(data, size, held);
                size += held;
                held = 0;
            }
        }
        if (held != 0) {
            store(data, size, held);
            size += held;
        }
        if (size != start) {
            for (std::uint32_t p = 0; p < count_; ++p) {
                data.column(p).resize_in_room(size);
            }
        }
    }

private:
    // Not read: the block is not wholly in the buffer, or is not such a block (`refused`).
    enum class Outcome : std::uint8_t { read, not_in_buffer, refused };

    // The tile's first `held` blocks into the columns from `at` on.
    void store(PlotData& data, std::size_t at, std::size_t held) {
        // Where the columns' storage lies, once per read: with many parameters most blocks do
        // not fit in the buffer.
        if (!columns_known_) {
            for (std::uint32_t p = 0; p < count_; ++p) {
                columns_[p] = data.column(p).data();
            }
            columns_known_ = true;
        }
        const std::size_t stride = room_.stride;
        for (std::uint32_t p = 0; p < count_; ++p) {
            float* const column = columns_[p] + at;
            const float* const from = values_.data() + p;
            for (std::size_t k = 0; k < held; ++k) {
                column[k] = from[k * stride];
            }
        }
    }

    // Converts the next block into `values` and takes its lines, if it is such a block.
    Outcome read_one(FileLineReader& lines, float* values) {
        const auto head = lines.peek_ascii_line_at(lines.position());
        if (head.text == nullptr) {
            return Outcome::not_in_buffer;
        }
        auto end = head;
        for (std::uint32_t first = 0, i = 0; first < count_; first += 10, ++i) {
            const std::uint32_t fields = std::min<std::uint32_t>(10, count_ - first);
            end = lines.peek_line_at(end.next, fields * width_);
            if (end.text == nullptr) {
                return Outcome::not_in_buffer;
            }
            lines_[i] = end.text;
        }
        if (!block_values_(lines_.data(), count_, values)) {
            return Outcome::refused;
        }
        lines.take(end);
        return Outcome::read;
    }

    std::uint32_t count_;
    std::uint32_t width_;
    LayoutBlockValues block_values_;
    std::unique_ptr<BlockRoom> own_; // none when the room is another's
    BlockRoom& room_;
    std::vector<const char*, StorageAllocator<const char*>>& lines_;
    std::vector<float, StorageAllocator<float>>& values_;
    std::vector<float*, StorageAllocator<float*>>& columns_;
    bool columns_known_ = false;
    std::uint32_t backoff_ = 0; // blocks the last refusal left to the caller; 0 once one is read
    std::uint32_t skipped_ = 0; // blocks still to leave to the caller
};

// The value line for parameters `first` on, read as a line of its own.
template <std::size_t Width>
void read_next_value_line(FileLineReader& lines, std::uint32_t first, std::uint32_t fields,
                          std::uint64_t width, const BlockPlace& place, PlotData& data) {
    const LineResult line = lines.next_line();
    if (line.status == LineResult::Status::end_of_file) {
        fail_at(place.field(first), "Error reading line");
    }
    if (line.status == LineResult::Status::error) {
        fail_at(place.field(first), failed_to_read, line.error);
    }
    read_value_line<Width>(line, first, fields, width, place, data);
}

// Block 0, whose head line and first value line were read ahead.
template <std::size_t Width>
void read_first_block(FileLineReader& lines, std::uint32_t count, std::uint64_t width,
                      const LineResult& first_line, PlotData& data) {
    const BlockPlace place{count, 0};
    read_value_line<Width>(first_line, 0, std::min<std::uint32_t>(10, count), width, place, data);
    for (std::uint32_t first = 10; first < count; first += 10) {
        read_next_value_line<Width>(lines, first, std::min<std::uint32_t>(10, count - first), width,
                                    place, data);
    }
}

// Timestep blocks until the file ends where a block head line would start, or until `range`
// has been read: its first block is the next one, and its blocks are placed from it on. With a
// `Width` other than 0, the fields' width is known to the compiler, and a value line that lies
// in the buffer with all its fields in the plot layout is read in place, without looking for
// its end. With a drain, the columns are emptied into it whenever the first one holds `at()`
// values, so block indices count what was drained too. The number of blocks read.
template <std::size_t Width>
std::uint64_t read_blocks(FileLineReader& lines, std::uint32_t count, std::uint64_t width,
                          PlotData& data, BlockDrain* drain, const LineResult* first_line,
                          BlockRange range, BlockRoom* room) {
    const std::size_t drain_at = drain != nullptr ? drain->at() : SIZE_MAX;
    std::uint64_t drained = 0;
    if (first_line != nullptr) {
        read_first_block<Width>(lines, count, width, *first_line, data);
    }
    LayoutLineValues line_values = nullptr;
    std::optional<LayoutBlocks> blocks;
    if constexpr (Width != 0) {
        line_values = layout_line_values_for(Width);
        if (LayoutBlocks::fit(count, Width)) {
            blocks.emplace(count, Width, room);
        }
    }
    for (;;) {
        if (blocks) {
            blocks->read(lines, data, range.most - (drained + data.first_column.size()));
        }
        if (data.first_column.size() >= drain_at) [[unlikely]] {
            drained += data.first_column.size();
            drain->drain(data);
        }
        if (drained + data.first_column.size() == range.most) [[unlikely]] {
            break;
        }
        const LineResult head = lines.next_line();
        // Every block adds one value to every column, so at a block's start all columns are
        // alike: the first one's size counts the blocks since the last drain, and one that has
        // room for this block's value says that all of them have.
        const BlockPlace place{count, range.first + drained + data.first_column.size()};
        if (head.status == LineResult::Status::end_of_file) {
            break;
        }
        if (head.status == LineResult::Status::error) {
            fail_at(place.head(), failed_to_read, head.error);
        }
        const bool room = data.first_column.size() < data.first_column.capacity();
        for (std::uint32_t first = 0; first < count; first += 10) {
            const std::uint32_t fields = std::min<std::uint32_t>(10, count - first);
            if constexpr (Width != 0) {
                const auto peeked = lines.peek_line(fields * static_cast<std::uint32_t>(Width));
                float values[12];
                if (peeked.text != nullptr && line_values(peeked.text, fields, values)) {
                    lines.take(peeked);
                    if (room) {
                        push_in_room(data, first, fields, values);
                    } else {
                        for (std::uint32_t k = 0; k < fields; ++k) {
                            data.column(first + k).push_back(values[k]);
                        }
                    }
                    continue;
                }
            }
            read_next_value_line<Width>(lines, first, fields, width, place, data);
        }
    }
    const std::uint64_t blocks_read = drained + data.first_column.size();
    if (drain != nullptr) {
        drain->drain(data);
    }
    return blocks_read;
}

// The blocks, with the width known to the compiler where the layout ways exist for it.
std::uint64_t read_blocks_of_width(FileLineReader& lines, std::uint32_t count, std::uint32_t width,
                                   PlotData& data, BlockDrain* drain, const LineResult* first,
                                   BlockRange range, BlockRoom* room = nullptr) {
    const auto read = [&]<std::size_t Width>() {
        return read_blocks<Width>(lines, count, width, data, drain, first, range, room);
    };
    return LayoutWidths::with(width, read, [&] { return read.operator()<0>(); });
}

} // namespace

// Here rather than beside the source: reports name this file for every failure of a read.
FileSource FileSource::open(platform::SystemPathView path, platform::RetryPolicy retry) {
    auto opened = platform::File::open(path, retry);
    if (!opened) {
        failure::fail("Plot file not found!", opened.error());
    }
    return FileSource(std::move(opened.value()), retry);
}

std::uint32_t told_width(std::uint32_t count, std::uint64_t length) {
    const std::uint64_t fields = std::min<std::uint32_t>(count, 10);
    for (const std::size_t width : KnownWidths::values) {
        if (length == width * fields) {
            return static_cast<std::uint32_t>(width);
        }
    }
    const BlockPlace place{count, 0};
    const std::uint64_t line = place.head_line() + 1;
    fail_with_text_at({line, 0, std::nullopt}, "cannot tell the field width: line " +
                                                   std::to_string(line) + " is " +
                                                   std::to_string(length) + " bytes for " +
                                                   std::to_string(fields) + " fields; pass width=");
}

PlotReader::PlotReader(ByteSource& source, Options options)
    : lines_(ByteSourceRef{&source}), options_(options) {}

std::uint32_t PlotReader::read_header(std::string* text) {
    count_ = read_parameter_count(lines_, options_.print_count_error, text);
    return count_;
}

void PlotReader::read_parameter_lines(std::vector<std::string>* labels) {
    reader::read_parameter_lines(lines_, count_, labels);
    blocks_start_ = lines_.consumed();
}

PlotData PlotReader::make_plot_data() const {
    PlotData data;
    data.other_columns = make_column_table(std::uint64_t{count_} - 1, header_place);
    return data;
}

std::optional<std::uint64_t> PlotReader::read_first_value_line() {
    const BlockPlace place{count_, 0};
    const LineResult head = lines_.next_line();
    if (head.status == LineResult::Status::end_of_file) {
        ended_ = true;
        return std::nullopt;
    }
    if (head.status == LineResult::Status::error) {
        fail_at(place.head(), failed_to_read, head.error);
    }
    block_lines_taken_ = 1;
    const LineResult line = lines_.next_line();
    if (line.status == LineResult::Status::end_of_file) {
        fail_at(place.field(0), "Error reading line");
    }
    if (line.status == LineResult::Status::error) {
        fail_at(place.field(0), failed_to_read, line.error);
    }
    block_lines_taken_ = 2;
    first_line_.emplace(HeldLine{std::string(line.text), line.ascii});
    return line.text.size();
}

std::uint64_t PlotReader::count_block_lines() {
    std::uint64_t lines = block_lines_taken_;
    platform::IoError error;
    for (;;) {
        const LineResult::Status status = lines_.skip_line(error);
        if (status == LineResult::Status::end_of_file) {
            return lines;
        }
        if (status == LineResult::Status::error) {
            const std::uint64_t per = lines_per_block(count_);
            fail_at(BlockPlace{count_, lines / per}.head(), failed_to_read, error);
        }
        ++lines;
    }
}

std::uint64_t PlotReader::read_blocks(std::uint32_t width, PlotData& data, BlockDrain* drain) {
    if (ended_) {
        if (drain != nullptr) {
            drain->drain(data);
        }
        return 0;
    }
    LineResult held;
    const LineResult* first = nullptr;
    if (first_line_) {
        held = {LineResult::Status::line, first_line_->text, {}, first_line_->ascii};
        first = &held;
    }
    return read_blocks_of_width(lines_, count_, width, data, drain, first, {});
}

std::uint64_t PlotReader::read_block_window(std::uint32_t width, BlockRange range, PlotData& data,
                                            BlockDrain* drain) {
    const auto none = [&] {
        if (drain != nullptr) {
            drain->drain(data);
        }
        return std::uint64_t{0};
    };
    if (ended_ || range.most == 0) {
        return none();
    }
    LineResult held;
    const LineResult* first = nullptr;
    std::uint64_t skip = range.first * lines_per_block(count_);
    if (first_line_ && range.first == 0) {
        held = {LineResult::Status::line, first_line_->text, {}, first_line_->ascii};
        first = &held;
    } else if (first_line_) {
        skip -= 2; // block 0's head line and first value line, read ahead
    }
    platform::IoError error;
    for (std::uint64_t i = 0; i < skip; ++i) {
        const LineResult::Status status = lines_.skip_line(error);
        if (status == LineResult::Status::end_of_file) {
            return none();
        }
        if (status == LineResult::Status::error) {
            fail_at(BlockPlace{count_, range.first}.head(), failed_to_read, error);
        }
    }
    return read_blocks_of_width(lines_, count_, width, data, drain, first, range);
}

std::uint64_t lines_per_block(std::uint32_t count) noexcept {
    return 1 + (std::uint64_t{count} + 9) / 10;
}

std::uint64_t read_block_run(ByteSource& source, std::uint32_t count, std::uint32_t width,
                             std::uint64_t skip, BlockRange range, PlotData& data,
                             BlockDrain* drain, std::uint64_t* consumed, RunStorage* storage) {
    FileLineReader lines = storage != nullptr
                               ? FileLineReader(ByteSourceRef{&source}, storage->lines)
                               : FileLineReader(ByteSourceRef{&source});
    platform::IoError error;
    for (std::uint64_t i = 0; i < skip; ++i) {
        const LineResult::Status status = lines.skip_line(error);
        if (status == LineResult::Status::end_of_file) {
            if (consumed != nullptr) {
                *consumed = lines.consumed();
            }
            return 0;
        }
        if (status == LineResult::Status::error) {
            fail_at(BlockPlace{count, range.first}.head(), failed_to_read, error);
        }
    }
    const std::uint64_t read =
        read_blocks_of_width(lines, count, width, data, drain, nullptr, range,
                             storage != nullptr ? &storage->block : nullptr);
    if (consumed != nullptr) {
        *consumed = lines.consumed();
    }
    return read;
}

PlotData read_plot_file(std::string_view file_path, std::uint32_t n_digits,
                        platform::RetryPolicy retry) {
    FileSource source = FileSource::open(platform::system_path(file_path), retry);
    PlotReader reader(source, {});
    reader.read_header(nullptr);
    reader.read_parameter_lines(nullptr);
    PlotData data = reader.make_plot_data();
    reader.read_blocks(n_digits, data, nullptr);
    return data;
}

} // namespace lumdex::reader
