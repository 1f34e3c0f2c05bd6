#pragma once
// Where the bytes of a plot file come from: a file opened by path, or whatever a binding reads
// them from (a stream of its language, a file whose reads it watches).

#include "platform/platform.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace lumdex::reader {

class ByteSource {
public:
    ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    /** Up to `size` bytes into `buffer`: how many (0 only at the end), or the system's error code
     *  of a read that failed for good. A source retries interrupted reads itself, by its own
     *  policy. */
    virtual Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept = 0;

protected:
    ByteSource(ByteSource&&) = default;
    ByteSource& operator=(ByteSource&&) = default;
    ~ByteSource() = default;
};

/** A file's bytes at any offset, from several threads at once: what a read in threads takes.
 *  Its threads run nothing of a binding's, so an interrupted read is tried again at once. */
class PositionalSource {
public:
    PositionalSource() = default;
    PositionalSource(const PositionalSource&) = delete;
    PositionalSource& operator=(const PositionalSource&) = delete;

    /** Up to `size` bytes at `offset`: how many (0 only at or past the end), or the system's
     *  error code of a read that failed. */
    virtual Result<std::size_t, int> read_at(char* buffer, std::size_t size,
                                             std::uint64_t offset) noexcept = 0;

protected:
    PositionalSource(PositionalSource&&) = default;
    PositionalSource& operator=(PositionalSource&&) = default;
    ~PositionalSource() = default;
};

/** A plot file opened by path, its interrupted reads tried again as `retry` says (`open` is in
 *  read_plot_file.cpp). */
class FileSource final : public ByteSource, public PositionalSource {
public:
    /** Opens the file; a refusal throws the failure "Plot file not found!" with its reason. An
     *  open that a signal interrupts is tried again as `retry` says. */
    static FileSource open(platform::SystemPathView path, platform::RetryPolicy retry);

    FileSource(FileSource&&) = default;
    FileSource& operator=(FileSource&&) = default;
    ~FileSource() = default;

    Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept override {
        return file_.read(buffer, size, retry_);
    }

    Result<std::size_t, int> read_at(char* buffer, std::size_t size,
                                     std::uint64_t offset) noexcept override {
        return file_.read_at(buffer, size, offset);
    }

    /** The file's size when it is a regular file. */
    [[nodiscard]] std::optional<std::uint64_t> regular_size() const noexcept {
        return file_.regular_size();
    }

private:
    FileSource(platform::File file, platform::RetryPolicy retry) noexcept
        : file_(std::move(file)), retry_(retry) {}

    platform::File file_;
    platform::RetryPolicy retry_;
};

} // namespace lumdex::reader
