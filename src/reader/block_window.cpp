/*
 * Line feeds in a byte range are counted in pieces of up to 1 MiB, and the offset just past a
 * chosen one is found from either end of a range. Reads name their offset, so the threads of a
 * count need no common file position. `count_lines_in_threads` cuts the range into 8 MiB tasks
 * that add to one atomic sum, and hands over to `count_lines` when the range is small or no team
 * forms. The search from the end needs the number of line feeds, which is one less than the line
 * count when the last line is unterminated.
 */
#include "reader/block_window.hpp"

#include "reader/line_feeds.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace lumdex::reader {

namespace {

// Large enough that a count runs at the speed of memory, small enough to stay in the cache.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

// `new char[]` leaves the bytes unset, where `make_unique` would zero the whole piece before a
// read overwrites it.
std::unique_ptr<char[]> piece() { return std::unique_ptr<char[]>(new char[piece_bytes]); }

// Up to a piece at `offset`: how many bytes (0 at the end).
std::size_t read_piece(PositionalSource& source, char* buffer, std::uint64_t offset,
                       std::size_t size, const failure::FailurePlace& place) {
    const auto read = source.read_at(buffer, size, offset);
    if (!read) {
        failure::fail_at(place, "Failed to read line!", platform::IoError::os(read.error()));
    }
    return read.value();
}

} // namespace

std::uint64_t count_lines(PositionalSource& source, std::uint64_t start, std::uint64_t end,
                          const failure::FailurePlace& place) {
    const auto buffer = piece();
    std::uint64_t lines = 0;
    // Starting as a line feed makes an empty range count 0 lines. "a\nb" has one feed and ends in
    // 'b', so it gives 2; "a\nb\n" has two feeds and also gives 2.
    char last = '\n';
    for (std::uint64_t at = start; at < end;) {
        const std::size_t got = read_piece(
            source, buffer.get(), at,
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, end - at)), place);
        // The source may end before `end`; without this the loop would never advance.
        if (got == 0) {
            break;
        }
        lines += count_line_feeds(buffer.get(), got);
        last = buffer[got - 1];
        at += got;
    }
    return lines + (last != '\n' ? 1 : 0);
}

std::uint64_t count_lines_in_threads(PositionalSource& source, std::uint64_t start,
                                     std::uint64_t end, unsigned threads, ReadWatch& watch,
                                     const failure::FailurePlace& place) {
    constexpr std::uint64_t task_bytes = std::uint64_t{8} << 20;
    // `end <= start` is tested before the unsigned subtraction, which would wrap. A range of one
    // task or less would keep only one thread busy.
    if (threads < 2 || end <= start || end - start <= task_bytes) {
        return count_lines(source, start, end, place);
    }
    // Each thread's piece, made before it starts: a thread that allocates would have the
    // allocator reserve address space for it.
    const std::vector<std::unique_ptr<char[]>> pieces =
        made_for_threads<std::unique_ptr<char[]>>(threads, piece);
    // Sized by the buffers made, so that each thread index has its own entry in `pieces`.
    ThreadTeam team(static_cast<unsigned>(pieces.size()));
    if (team.size() == 0) {
        return count_lines(source, start, end, place);
    }
    std::atomic<std::uint64_t> feeds{0};
    std::atomic<int> error{0};
    // An exception leaving this lambda would end the process, so a failed read only leaves its
    // code in `error`, and the calling thread throws after the run.
    auto task = [&](std::size_t i, std::size_t thread) noexcept {
        char* const buffer = pieces[thread].get();
        std::uint64_t at = start + i * task_bytes;
        const std::uint64_t stop = std::min(end, at + task_bytes);
        std::uint64_t counted = 0;
        // The stop is looked for before each piece, so a thread finishes at most one more read and
        // count after it.
        while (at < stop && !team.stopping()) {
            const auto read = source.read_at(
                buffer, static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, stop - at)),
                at);
            if (!read) {
                error.store(read.error(), std::memory_order_relaxed);
                return;
            }
            if (read.value() == 0) {
                break;
            }
            counted += count_line_feeds(buffer, read.value());
            at += read.value();
            team.advance(read.value());
        }
        // Added once per task rather than per piece, so that threads seldom contend for the
        // counter.
        feeds.fetch_add(counted, std::memory_order_relaxed);
    };
    // Rounded up: a range of 20 MiB makes 3 tasks, the last of them covering 4 MiB.
    const auto tasks = static_cast<std::size_t>((end - start + task_bytes - 1) / task_bytes);
    if (!team.run(tasks, task, watch)) {
        if (team.lost()) {
            throw ThreadsLost{};
        }
        failure::fail_at(place, "Failed to read line!", platform::IoError::os(EINTR));
    }
    if (const int code = error.load(); code != 0) {
        failure::fail_at(place, "Failed to read line!", platform::IoError::os(code));
    }
    // Tasks finish in no fixed order, so the byte that decides on an unterminated last line is
    // read again here. `end - 1` is within the range, which is longer than one task by now; if the
    // source has become shorter, the read gives 0 bytes and no line is added.
    char last = '\n';
    const auto read = source.read_at(&last, 1, end - 1);
    if (!read) {
        failure::fail_at(place, "Failed to read line!", platform::IoError::os(read.error()));
    }
    return feeds.load() + (read.value() == 1 && last != '\n' ? 1 : 0);
}

std::uint64_t offset_after_line_feeds_from_end(PositionalSource& source, std::uint64_t start,
                                               std::uint64_t end, std::uint64_t feeds,
                                               std::uint64_t n,
                                               const failure::FailurePlace& place) {
    if (n == 0) {
        return start;
    }
    // The n-th line feed from the start is the (feeds - n + 1)-th from the end.
    std::uint64_t from_end = feeds - n + 1;
    const auto buffer = piece();
    for (std::uint64_t at = end; at > start;) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, at - start));
        // Moved before the read, so each piece ends where the one before it began; the last may be
        // smaller, as nothing before `start` is read.
        at -= size;
        const std::size_t got = read_piece(source, buffer.get(), at, size, place);
        // With `feeds` 5 and `n` 4, `from_end` starts at 2: the first line feed met going back
        // leaves 1, the second 0. That feed is at `i - 1`, so `at + i` is just past it.
        for (std::size_t i = got; i > 0; --i) {
            if (buffer[i - 1] == '\n' && --from_end == 0) {
                return at + i;
            }
        }
    }
    return start;
}

std::optional<std::uint64_t> offset_after_line_feeds(PositionalSource& source, std::uint64_t start,
                                                     std::uint64_t n,
                                                     const failure::FailurePlace& place) {
    if (n == 0) {
        return start;
    }
    const auto buffer = piece();
    for (std::uint64_t at = start;;) {
        const std::size_t got = read_piece(source, buffer.get(), at, piece_bytes, place);
        if (got == 0) {
            return std::nullopt;
        }
        const std::uint64_t feeds = count_line_feeds(buffer.get(), got);
        // On equality the wanted feed is the last one in this piece, so the piece must be
        // searched. With `n` 10 and pieces of 4 and 6 feeds, the first leaves 6 and the second is
        // searched.
        if (feeds < n) {
            n -= feeds;
            at += got;
            continue;
        }
        const char* from = buffer.get();
        const char* const end = buffer.get() + got;
        // `memchr` cannot return null here: the piece holds at least `n` line feeds, and the loop
        // returns at the `n`-th.
        for (;;) {
            const auto* feed = static_cast<const char*>(
                std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
            from = feed + 1;
            if (--n == 0) {
                return at + static_cast<std::uint64_t>(from - buffer.get());
            }
        }
    }
}

} // namespace lumdex::reader
