#include "reader/block_window.hpp"

#include "reader/line_feeds.hpp"

#include <cstring>
#include <memory>

namespace lumdex::reader {

namespace {

// Large enough that a count runs at the speed of memory, small enough to stay in the cache.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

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
    char last = '\n';
    for (std::uint64_t at = start; at < end;) {
        const std::size_t got = read_piece(
            source, buffer.get(), at,
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, end - at)), place);
        if (got == 0) {
            break;
        }
        lines += count_line_feeds(buffer.get(), got);
        last = buffer[got - 1];
        at += got;
    }
    return lines + (last != '\n' ? 1 : 0);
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
        if (feeds < n) {
            n -= feeds;
            at += got;
            continue;
        }
        const char* from = buffer.get();
        const char* const end = buffer.get() + got;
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
