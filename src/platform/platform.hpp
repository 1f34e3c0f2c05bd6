#pragma once
// The operating-system layer. Everything above it sees only this interface; a POSIX file
// implements it today and a Windows file can implement it later.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumdex::platform {

/** Outcome of `File::open`: an open file, or the system's error code. */
struct OpenResult;

/** Outcome of one read: a byte count (0 at end of file), or the system's error code. */
struct ReadResult {
    std::size_t bytes = 0;
    int error = 0;
    bool ok = true;
    explicit operator bool() const noexcept { return ok; }
};

/** A file opened for reading. Owns its descriptor; closing is never retried. */
class File {
public:
    File() noexcept = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    ~File();

    /** Opens an existing file read-only, sharing it fully with other processes. `path` holds
     *  no NUL (the caller checks). A directory is refused with the system's "is a directory"
     *  code. Does not create or truncate anything. */
    static OpenResult open(std::string_view path);

    /** One synchronous read at the current position. An interrupted read is reported as
     *  such (see `is_interrupted`); the caller decides whether to retry. */
    ReadResult read(char* buffer, std::size_t size) noexcept;

private:
    explicit File(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

struct OpenResult {
    File file;
    int error = 0;
    bool ok = false;
    explicit operator bool() const noexcept { return ok; }
};

/** True when an error code means "interrupted, try again". */
bool is_interrupted(int code) noexcept;

/** The system's message for an error code, trailing white space removed. */
std::string system_message(int code);

/** Outcome of a write to standard output. */
struct WriteResult {
    enum class Status : std::uint8_t { ok, os_error, write_zero };
    Status status = Status::ok;
    int error = 0;
    explicit operator bool() const noexcept { return status == Status::ok; }
};

/** Writes all bytes to the process's standard output, bypassing any buffering above it. A
 *  process without standard output drops the bytes and reports success. */
WriteResult write_stdout(std::string_view bytes) noexcept;

/** Writes all bytes to the process's standard error; errors are ignored. */
void write_stderr(std::string_view bytes) noexcept;

/** The operating system's identifier of the calling thread. */
std::uint64_t thread_id() noexcept;

/** The value of an environment variable, or nothing when it is not set. */
std::optional<std::string> environment_variable(const char* name);

} // namespace lumdex::platform
