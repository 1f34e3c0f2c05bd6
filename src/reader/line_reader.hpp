#pragma once
// Lines of a file, read through one 8192-byte buffer.
//
// A line that lies wholly inside the buffer is handed out as a view into it, so the common
// case copies nothing; only a line that spans a refill is gathered in the reader's own line
// storage, which is kept and reused from line to line. Either way the view stays valid until
// the next call.
//
// A line that is plain ASCII needs no UTF-8 check; only lines with other bytes are checked.
// Value lines in the plot layout are usually not looked for at all: see `peek_line`.

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "reader/storage_allocator.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lumdex::reader {

inline constexpr std::size_t line_buffer_size = 8192;
/** Bytes past the buffer's end that may be read, and hold zeros or stale bytes: whoever reads
 *  a peeked line in whole words may read that far past its end. */
inline constexpr std::size_t line_buffer_slack = 16;

struct LineResult {
    enum class Status : std::uint8_t { line, end_of_file, error };
    Status status = Status::end_of_file;
    std::string_view text;   // the line without its line end, when status is line
    platform::IoError error; // when status is error
    bool ascii = false;      // the line is plain ASCII: every index is a character boundary
};

/** A line reader's memory: its buffer, and room for a line that spans a refill. Made apart
 *  from a reader for a thread that must allocate nothing while it reads. */
class LineStorage {
public:
    /** Lines up to this long span a refill without an allocation. */
    static constexpr std::size_t spanning_room = 256;

    LineStorage() : buffer_(new char[line_buffer_size + line_buffer_slack]()) {
        spanning_.reserve(spanning_room);
    }

private:
    template <class Source>
    friend class LineReader;

    std::unique_ptr<char[]> buffer_;
    std::basic_string<char, std::char_traits<char>, StorageAllocator<char>> spanning_;
};

/** `Source` provides `read(char*, size_t)` returning a `Result<std::size_t, int>`: the bytes
 *  read, or the system error code of a read that failed for good (a source retries interrupted
 *  reads itself, by its own policy). */
template <class Source>
class LineReader {
public:
    explicit LineReader(Source source)
        : source_(std::move(source)), own_(std::make_unique<LineStorage>()), storage_(*own_),
          buffer_(storage_.buffer_.get()) {}
    /** A reader in `storage`, which must outlive it, and which no other reader then uses. */
    LineReader(Source source, LineStorage& storage)
        : source_(std::move(source)), storage_(storage), buffer_(storage.buffer_.get()) {}

    /** The next line, end of file, or an `IoError` (a failed read, or a line that is not
     *  well-formed UTF-8). Bytes once taken stay taken, so after an error the next call
     *  continues behind them. */
    LineResult next_line() {
        storage_.spanning_.clear();
        bool gathered = false;
        bool ascii = false;
        std::size_t taken = 0;
        std::string_view view;
        for (;;) {
            if (position_ >= filled_) {
                if (const auto read = refill(); !read) {
                    return {LineResult::Status::error, {}, platform::IoError::os(read.error())};
                }
            }
            const char* const start = buffer_ + position_;
            const std::size_t available = filled_ - position_;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
            if (feed != nullptr) {
                const auto length = static_cast<std::size_t>(feed - start) + 1;
                position_ += length;
                taken += length;
                if (gathered) {
                    storage_.spanning_.append(start, length);
                    view = storage_.spanning_;
                } else {
                    view = std::string_view(start, length);
                }
                ascii = text::ascii_prefix_length(view) == view.size();
                break;
            }
            position_ = filled_;
            taken += available;
            if (available == 0) {
                view = storage_.spanning_;
                break;
            }
            storage_.spanning_.append(start, available);
            gathered = true;
        }
        if (!ascii && !text::is_valid_utf8(view)) {
            return {LineResult::Status::error, {}, platform::invalid_utf8_error};
        }
        if (taken == 0) {
            return {LineResult::Status::end_of_file, {}, {}};
        }
        if (view.back() == '\n') {
            view.remove_suffix(1);
            if (!view.empty() && view.back() == '\r') {
                view.remove_suffix(1);
            }
        }
        return {LineResult::Status::line, view, {}, ascii};
    }

    /** Where the next line lies when it is wholly in the buffer and its line end ("\n" or
     *  "\r\n") comes right after its first `length` bytes. That is the line only if those
     *  bytes hold no line feed, which is for the caller to make sure of before it takes the
     *  line with `take`; they are then a line of `next_line`'s, and must also be ASCII. */
    struct PeekedLine {
        const char* text = nullptr; // null when the line cannot be peeked at
        std::uint32_t next = 0;     // where the line after it starts
    };
    [[nodiscard]] PeekedLine peek_line(std::uint32_t length) const noexcept {
        return peek_line_at(position_, length);
    }

    /** `peek_line` for a line that starts at `from`, where a line peeked before ends (its
     *  `next`), to look at several lines before taking them. */
    [[nodiscard]] PeekedLine peek_line_at(std::uint32_t from, std::uint32_t length) const noexcept {
        const std::uint32_t end = from + length;
        if (end >= filled_) {
            return {};
        }
        const char* const text = buffer_ + from;
        std::uint32_t next = end + 1;
        if (text[length] != '\n') {
            if (text[length] != '\r' || next >= filled_ || text[length + 1] != '\n') {
                return {};
            }
            ++next;
        }
        return {text, next};
    }

    /** Where the line that starts at `from` lies, as `peek_line_at` says, when it is wholly in
     *  the buffer and plain ASCII, whatever its length: that line is then one of `next_line`'s,
     *  with its line end. */
    [[nodiscard]] PeekedLine peek_ascii_line_at(std::uint32_t from) const noexcept {
        if (from >= filled_) {
            return {};
        }
        const char* const text = buffer_ + from;
        const auto* feed = static_cast<const char*>(std::memchr(text, '\n', filled_ - from));
        if (feed == nullptr) {
            return {};
        }
        const auto length = static_cast<std::size_t>(feed - text) + 1;
        if (text::ascii_prefix_length(std::string_view(text, length)) != length) {
            return {};
        }
        return {text, from + static_cast<std::uint32_t>(length)};
    }

    /** Passes over the next line, its line end included, without looking at its bytes:
     *  `line` when one was passed over, else end of file or the failed read's error. */
    LineResult::Status skip_line(platform::IoError& error) {
        bool any = false;
        for (;;) {
            if (position_ >= filled_) {
                if (const auto read = refill(); !read) {
                    error = platform::IoError::os(read.error());
                    return LineResult::Status::error;
                }
                if (filled_ == 0) {
                    return any ? LineResult::Status::line : LineResult::Status::end_of_file;
                }
            }
            const char* const start = buffer_ + position_;
            const auto* feed =
                static_cast<const char*>(std::memchr(start, '\n', filled_ - position_));
            if (feed != nullptr) {
                position_ += static_cast<std::uint32_t>(feed - start) + 1;
                return LineResult::Status::line;
            }
            position_ = filled_;
            any = true;
        }
    }

    /** Where the next line starts, for `peek_line_at`. */
    [[nodiscard]] std::uint32_t position() const noexcept { return position_; }

    /** The bytes taken so far, from where the source started: the offset of the next line. */
    [[nodiscard]] std::uint64_t consumed() const noexcept {
        return delivered_ - (filled_ - position_);
    }

    void take(const PeekedLine& line) noexcept { position_ = line.next; }

private:
    // Refills the whole buffer.
    Result<void, int> refill() {
        const auto read = source_.read(buffer_, line_buffer_size);
        if (!read) {
            return failed(read.error());
        }
        position_ = 0;
        filled_ = static_cast<std::uint32_t>(read.value());
        delivered_ += filled_;
        return {};
    }

    Source source_;
    std::unique_ptr<LineStorage> own_; // none when the storage is another's
    LineStorage& storage_;
    char* buffer_;
    std::uint32_t position_ = 0;
    std::uint32_t filled_ = 0;
    std::uint64_t delivered_ = 0; // bytes the source has given
};

} // namespace lumdex::reader
