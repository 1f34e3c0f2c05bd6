#pragma once
// Lines of a file, read through one 8192-byte buffer.
//
// A line that lies wholly inside the buffer is handed out as a view into it, so the common
// case copies nothing; only a line that spans a refill is gathered in the reader's own line
// storage, which is kept and reused from line to line. Either way the view stays valid until
// the next call.
//
// How far the buffer is plain ASCII is found once per refill, in one sweep, so a line inside
// it needs no UTF-8 check of its own; only lines with other bytes, or spanning a refill, are
// checked.

#include "reader/io_error.hpp"
#include "reader/storage_allocator.hpp"
#include "reader/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lumdex::reader {

inline constexpr std::size_t line_buffer_size = 8192;

struct LineResult {
    enum class Status : std::uint8_t { line, end_of_file, error };
    Status status = Status::end_of_file;
    std::string_view text;          // the line without its line end, when status is line
    IoError error = IoError::os(0); // when status is error
    bool ascii = false;             // the line is plain ASCII: every index is a character boundary
};

/** `Source` provides `read(char*, size_t)` returning a result with `ok`, `bytes` and `error`
 *  (a system error code), and a free function `is_interrupted(code)` is found for it. */
template <class Source, bool (*is_interrupted)(int) noexcept>
class LineReader {
public:
    explicit LineReader(Source source)
        : source_(std::move(source)), buffer_(new char[line_buffer_size]) {}

    /** The next line, end of file, or an `IoError` (a failed read, or a line that is not
     *  well-formed UTF-8). Bytes once taken stay taken, so after an error the next call
     *  continues behind them. */
    LineResult next_line() {
        spanning_.clear();
        bool gathered = false;
        bool ascii = false;
        std::size_t taken = 0;
        std::string_view view;
        for (;;) {
            if (position_ >= filled_) {
                const auto read = refill();
                if (!read.first) {
                    return {LineResult::Status::error, {}, IoError::os(read.second)};
                }
            }
            const char* const start = buffer_.get() + position_;
            const std::size_t available = filled_ - position_;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
            if (feed != nullptr) {
                const auto length = static_cast<std::size_t>(feed - start) + 1;
                position_ += length;
                taken += length;
                if (gathered) {
                    spanning_.append(start, length);
                    view = spanning_;
                } else {
                    view = std::string_view(start, length);
                    ascii = is_ascii_in_buffer(position_ - length, position_);
                }
                break;
            }
            position_ = filled_;
            taken += available;
            if (available == 0) {
                view = spanning_;
                break;
            }
            spanning_.append(start, available);
            gathered = true;
        }
        if (!ascii && !is_valid_utf8(view)) {
            return {LineResult::Status::error, {}, invalid_utf8_error};
        }
        if (taken == 0) {
            return {LineResult::Status::end_of_file, {}, IoError::os(0)};
        }
        if (view.back() == '\n') {
            view.remove_suffix(1);
            if (!view.empty() && view.back() == '\r') {
                view.remove_suffix(1);
            }
        }
        return {LineResult::Status::line, view, IoError::os(0), ascii};
    }

private:
    // Refills the whole buffer; an interrupted read is tried again at once.
    std::pair<bool, int> refill() {
        for (;;) {
            const auto read = source_.read(buffer_.get(), line_buffer_size);
            if (read.ok) {
                position_ = 0;
                filled_ = static_cast<std::uint32_t>(read.bytes);
                ascii_end_ = 0;
                return {true, 0};
            }
            if (!is_interrupted(read.error)) {
                return {false, read.error};
            }
        }
    }

    // True when the buffer's bytes from `begin` to `end` are all ASCII. The sweep that finds
    // the next other byte starts where the last one stopped, so each byte is looked at once.
    bool is_ascii_in_buffer(std::uint32_t begin, std::uint32_t end) {
        if (end > ascii_end_) {
            const std::uint32_t from = begin > ascii_end_ ? begin : ascii_end_;
            ascii_end_ = from + static_cast<std::uint32_t>(ascii_prefix_length(
                                    std::string_view(buffer_.get() + from, filled_ - from)));
        }
        return end <= ascii_end_;
    }

    Source source_;
    std::unique_ptr<char[]> buffer_;
    std::uint32_t position_ = 0;
    std::uint32_t filled_ = 0;
    std::uint32_t ascii_end_ = 0; // the buffer is plain ASCII from a line's start up to here
    std::basic_string<char, std::char_traits<char>, StorageAllocator<char>> spanning_;
};

} // namespace lumdex::reader
