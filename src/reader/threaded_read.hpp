#pragma once
// The timestep blocks of a file, read by several threads at once.
//
// Two passes over the blocks' bytes, which are cut into chunks of equal size. First the threads
// count each chunk's line feeds; the layout (a head line and ceil(count / 10) value lines to a
// block) then says which blocks start in each chunk and how many line ends come before the
// first of them, and how many blocks the file has. The columns are allocated once, at that
// size. Then the threads read each chunk's blocks with the one-thread read's own code, into
// small columns of their own that are emptied into the final columns at the blocks' places.
// Every chunk ends at its first failure; the first in file order is the read's, so values,
// failures and places are those of the one-thread read. Nothing is read past the size the file
// had when the read began; a file that shrinks meanwhile ends as a file that short would.

#include "reader/kept_columns.hpp"
#include "reader/plot_data.hpp"
#include "reader/plot_source.hpp"
#include "reader/thread_team.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace lumdex::reader {

/** Files with more parameters are read in one thread: each thread holds a block of every
 *  parameter, which must stay small. */
inline constexpr std::uint32_t most_threaded_parameters = 65536;

// The thread policy, for every caller: how many threads a read asks for, and how many a file
// of its size takes.

/** A read takes no more threads than this, whatever it asks for: more would only hold memory.
 *  The count is capped before the chunks are sized from it. */
inline constexpr unsigned most_threads = 256;

/** A read that leaves the count to the reader takes one thread for each whole
 *  `default_bytes_a_thread` of the file, up to `default_threads` (fewer on fewer cores): one
 *  thread, the calling one, for a file under twice that. Measured (bench/RESULTS.md, 40
 *  parameters): threads lose on a 4 MB file (0.9 times one thread's speed at 2); from 6 MB
 *  they gain (1.3 times at 2), 2.3 times on 16 MB at 4 to 8, 3.3 to 3.6 on 32 MB. */
inline constexpr unsigned default_threads = 8;
inline constexpr std::uint64_t default_bytes_a_thread = std::uint64_t{3} << 20;

struct ThreadChoice {
    unsigned threads = 1;             // at most `most_threads`
    std::uint64_t bytes_a_thread = 0; // 0: `threads` for any file; else that many at most

    /** The threads for a file of `size` bytes (1: the calling thread reads it). */
    [[nodiscard]] constexpr unsigned threads_for(std::uint64_t size) const noexcept {
        if (bytes_a_thread == 0) {
            return threads;
        }
        return static_cast<unsigned>(std::clamp<std::uint64_t>(size / bytes_a_thread, 1, threads));
    }
};

/** `asked` threads (at least 1) for any file, or with none asked the default for `cpus` cores
 *  (0 counts as 1). */
constexpr ThreadChoice choose_threads(std::optional<std::uint64_t> asked,
                                      std::uint64_t cpus) noexcept {
    if (asked) {
        return {static_cast<unsigned>(std::clamp<std::uint64_t>(*asked, 1, most_threads)), 0};
    }
    return {static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, default_threads)),
            default_bytes_a_thread};
}

struct ThreadedRead {
    PositionalSource* source = nullptr;
    std::uint64_t start = 0; // where block 0's head line starts (`PlotReader::blocks_start`)
    std::uint64_t end = 0;   // the file's size
    std::uint32_t count = 0; // parameters
    std::uint32_t width = 0;
    unsigned threads = 1;          // at most `most_threads` are started
    std::uint64_t chunk_bytes = 0; // 0: four chunks a thread, none above 2 MiB
};

/** How a read in threads went: its blocks, and the work it was cut into. */
struct ThreadedOutcome {
    std::uint64_t blocks = 0;
    unsigned threads = 0;     // started (0: the blocks' bytes were none)
    std::uint64_t chunks = 0; // the blocks' bytes cut into
};

/** Reads the blocks of `read` into `data` (from `PlotReader::make_plot_data`), or with `kept`
 *  into its columns, as `PlotReader::read_blocks` would; the calling thread watches meanwhile,
 *  `done` counting each pass for half of the blocks' bytes. The number of blocks and the threads
 *  and chunks that read them; nothing when
 *  the read is not for threads (no thread could be started, more than
 *  `most_threaded_parameters`, or `end` before `start`), and then nothing has been read. Should
 *  memory for a pass or the columns be refused, one thread reads the blocks as the one-thread
 *  read does, to the file's end. Throws what the one-thread read throws for the file; when the
 *  watch ends the read, the failed read "Interrupted"; in a child forked during the read,
 *  `ThreadsLost`. */
std::optional<ThreadedOutcome> read_blocks_in_threads(const ThreadedRead& read, PlotData& data,
                                                      KeptColumns* kept, ReadWatch& watch);

} // namespace lumdex::reader
