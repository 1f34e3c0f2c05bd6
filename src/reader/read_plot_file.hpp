#pragma once

#include "platform/platform.hpp"
#include "reader/line_reader.hpp"
#include "reader/plot_data.hpp"
#include "reader/plot_source.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumdex::reader {

/** Reads a whole plot file, its path UTF-8, with fields `n_digits` bytes wide. Throws
 *  `ReadFailure` at the first problem, having released the file and everything read so far. An
 *  open or read that a signal interrupts is tried again while `retry` says so. */
PlotData read_plot_file(std::string_view file_path, std::uint32_t n_digits,
                        platform::RetryPolicy retry = platform::retry_at_once);

/** A source as the line reader holds it: the source's virtual call, once per buffer refill. */
struct ByteSourceRef {
    ByteSource* source;
    Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept {
        return source->read(buffer, size);
    }
};
using PlotLineReader = LineReader<ByteSourceRef>;

/** The field width a file's first value line tells by its length without its line end: with
 *  k = min(count, 10) fields on it, w·k bytes is width w, for each w of `KnownWidths` (12 and
 *  15). Any other length throws the failure "cannot tell the field width: ..." at that line
 *  (count + 3). */
std::uint32_t told_width(std::uint32_t count, std::uint64_t length);

/** Takes the values of the blocks read so far out of a read's columns, leaving every column
 *  empty with its storage kept: `PlotReader::read_blocks` calls it between blocks, whenever the
 *  first column holds `at()` values (a power of two, at least 4, so that no column grows past
 *  it), and once more at the end. */
class BlockDrain {
public:
    explicit BlockDrain(std::size_t at) noexcept : at_(at) {}
    BlockDrain(const BlockDrain&) = delete;
    BlockDrain& operator=(const BlockDrain&) = delete;

    virtual void drain(PlotData& data) = 0;
    [[nodiscard]] std::size_t at() const noexcept { return at_; }

protected:
    ~BlockDrain() = default;

private:
    std::size_t at_;
};

/** The blocks a read takes: `first` is the index of the next block the source holds, and at
 *  most `most` are read. */
struct BlockRange {
    std::uint64_t first = 0;
    std::uint64_t most = UINT64_MAX;
};

/** Lines in a block of `count` parameters: the head line and ceil(count / 10) value lines. */
std::uint64_t lines_per_block(std::uint32_t count) noexcept;

/** Room for blocks of `count` parameters read whole: a block's value lines, the values of
 *  `tile` blocks, each `stride` apart, and where each column's storage lies. */
struct BlockRoom {
    explicit BlockRoom(std::uint32_t count)
        : stride(std::size_t{count} + 3),
          tile(std::clamp<std::size_t>(tile_values / stride, 1, 16)), lines((count + 9) / 10),
          values(tile * stride), columns(count) {}

    // The tile's values stay within the first level of the cache.
    static constexpr std::size_t tile_values = std::size_t{8} << 10;

    std::size_t stride;
    std::size_t tile;

    std::vector<const char*, StorageAllocator<const char*>> lines;
    std::vector<float, StorageAllocator<float>> values;
    std::vector<float*, StorageAllocator<float*>> columns;
};

/** What a run of blocks reads in, made before it for a thread that must allocate nothing while
 *  it reads: the lines' storage and a block's room. */
struct RunStorage {
    explicit RunStorage(std::uint32_t count) : block(count) {}

    LineStorage lines;
    BlockRoom block;
};

/** Reads the blocks of `range` as `PlotReader::read_blocks` does, from a source that starts
 *  `skip` line ends before block `range.first`'s head line (the lines passed over are not
 *  looked at), stopping early where the file ends at a block's head line; failures are placed
 *  as in the whole file. The number of blocks read: fewer than `range.most` only when the file
 *  ended so (0 also when it ended before the skip did). `consumed`, when given, gets the bytes
 *  of the source the blocks took. The run reads in `storage` when given, else in its own. */
std::uint64_t read_block_run(ByteSource& source, std::uint32_t count, std::uint32_t width,
                             std::uint64_t skip, BlockRange range, PlotData& data,
                             BlockDrain* drain, std::uint64_t* consumed = nullptr,
                             RunStorage* storage = nullptr);

/** The reading procedure phase by phase, for a binding that works between the phases (names,
 *  a selection of parameters, the field width told from the file). `read_plot_file` is the
 *  phases run in a row. Every failure is the one `read_plot_file` throws at that point. */
class PlotReader {
public:
    struct Options {
        bool print_count_error = true; // the count failure's line on standard output
    };

    PlotReader(ByteSource& source, Options options);

    /** The header line: the parameter count; `text`, when given, gets the line. */
    std::uint32_t read_header(std::string* text);

    /** The parameter lines; `labels`, when given, gets each line's text. */
    void read_parameter_lines(std::vector<std::string>* labels);

    /** The empty result for the count, the capacity check made. */
    [[nodiscard]] PlotData make_plot_data() const;

    /** Reads the first block's head line and first value line, keeping the value line for
     *  `read_blocks`: its length without its line end, or nothing when the file ends where the
     *  first block would start. */
    std::optional<std::uint64_t> read_first_value_line();

    /** The timestep blocks, to the end of the file, into `data` (from `make_plot_data`), with
     *  fields `width` bytes wide; with a drain, the values go through it. The number of blocks. */
    std::uint64_t read_blocks(std::uint32_t width, PlotData& data, BlockDrain* drain);

    /** The blocks of `range` alone, as `read_blocks` reads them: those before it are passed
     *  over by their line ends, not looked at; nothing after it is read. 0 also when the file
     *  ends before the range. */
    std::uint64_t read_block_window(std::uint32_t width, BlockRange range, PlotData& data,
                                    BlockDrain* drain);

    [[nodiscard]] std::uint32_t count() const noexcept { return count_; }

    /** The lines after the parameter lines, read or not, to the end of the file, counted by
     *  their line ends alone (a last line without one counts). */
    std::uint64_t count_block_lines();

    /** The bytes of the source taken so far: where the next line starts. */
    [[nodiscard]] std::uint64_t consumed() const noexcept { return lines_.consumed(); }

    /** Where block 0's head line starts, from the source's start: known once the parameter
     *  lines are read. */
    [[nodiscard]] std::uint64_t blocks_start() const noexcept { return blocks_start_; }

    /** Whether `read_first_value_line` found the file ending where block 0 would start. */
    [[nodiscard]] bool ended() const noexcept { return ended_; }

private:
    struct HeldLine {
        std::string text;
        bool ascii = false;
    };

    PlotLineReader lines_;
    Options options_;
    std::uint32_t count_ = 0;
    std::optional<HeldLine> first_line_; // block 0's first value line, once read ahead
    bool ended_ = false;                 // the file ended where block 0 would start
    std::uint64_t blocks_start_ = 0;
    std::uint64_t block_lines_taken_ = 0; // by `read_first_value_line`
};

} // namespace lumdex::reader
