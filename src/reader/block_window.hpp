#pragma once
// Finding where a timestep block starts in a regular file without reading what comes before it:
// the line feeds are counted in large positional reads, and only the piece that holds the
// block's start is looked through line by line.

#include "failure/read_failure.hpp"
#include "reader/plot_source.hpp"
#include "reader/thread_team.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumdex::reader {

/** The lines from `start` to `end`: its line feeds, and one more for bytes after the last. A
 *  failed read throws "Failed to read line!" with its cause at `place`. */
std::uint64_t count_lines(PositionalSource& source, std::uint64_t start, std::uint64_t end,
                          const failure::FailurePlace& place);

/** `count_lines` by up to `threads` threads, the calling thread watching meanwhile as in a read
 *  in threads; a watch that ends the count throws the failed read "Interrupted", a fork during
 *  it `ThreadsLost`. */
std::uint64_t count_lines_in_threads(PositionalSource& source, std::uint64_t start,
                                     std::uint64_t end, unsigned threads, ReadWatch& watch,
                                     const failure::FailurePlace& place);

/** The offset just past the `n`-th line feed from `start`, found from `end` back, the range
 *  holding `feeds` line feeds in all (`n` at most `feeds`). */
std::uint64_t offset_after_line_feeds_from_end(PositionalSource& source, std::uint64_t start,
                                               std::uint64_t end, std::uint64_t feeds,
                                               std::uint64_t n, const failure::FailurePlace& place);

/** The offset just past the `n`-th line feed from `start` (`start` itself for 0), or none when
 *  the file ends before it; failures as for `count_lines`. */
std::optional<std::uint64_t> offset_after_line_feeds(PositionalSource& source, std::uint64_t start,
                                                     std::uint64_t n,
                                                     const failure::FailurePlace& place);

/** A positional source read on from an offset, for a line reader. */
class OffsetSource final : public ByteSource {
public:
    OffsetSource(PositionalSource& source, std::uint64_t offset) noexcept
        : source_(source), at_(offset) {}

    Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept override {
        const auto read = source_.read_at(buffer, size, at_);
        if (read) {
            at_ += read.value();
        }
        return read;
    }

private:
    PositionalSource& source_;
    std::uint64_t at_;
};

} // namespace lumdex::reader
