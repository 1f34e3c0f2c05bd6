#pragma once
// The operating-system layer. Everything above it sees only this interface; a POSIX file
// implements it today and a Windows file can implement it later.

#include <array>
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

/** Writes all bytes to standard error and says how it went; a process without standard error
 *  drops the bytes and reports success. */
WriteResult write_stderr_checked(std::string_view bytes) noexcept;

/** The operating system's identifier of the calling thread. */
std::uint64_t thread_id() noexcept;

/** The value of an environment variable, or nothing when it is not set. */
std::optional<std::string> environment_variable(const char* name);

/** Ends the process at once: no exit handlers run and nothing buffered is flushed. */
[[noreturn]] void abort_process() noexcept;

/** Storage in whole pages straight from the system, for arrays that grow large: resizing
 *  keeps the contents without copying them where the system can move pages instead. Each
 *  returns nullptr when the system refuses the request; a refused resize leaves the block as
 *  it was. */
void* allocate_pages(std::size_t bytes) noexcept;
void* resize_pages(void* block, std::size_t old_bytes, std::size_t new_bytes) noexcept;
void release_pages(void* block, std::size_t bytes) noexcept;

/** Return addresses on the calling thread's stack, innermost first. */
struct StackTrace {
    static constexpr std::size_t capacity = 64;
    std::array<void*, capacity> frames{};
    std::uint32_t size = 0;
};

/** The calling thread's stack from the caller of this function outwards, its `skip` innermost
 *  frames left out. Does not allocate. */
StackTrace capture_stack_trace(std::uint32_t skip = 0) noexcept;

/** What is known about one return address of a stack trace. */
struct FrameDescription {
    std::string object;        // the file of the executable or library, empty when unknown
    std::string name;          // the demangled function name, empty when unknown
    std::uintptr_t offset = 0; // of the address within its object
    bool own = false;          // the address lies in the library that holds this code
};

/** Names the function that holds a return address, including the hidden functions of this
 *  library (from its own symbol table, read once). */
FrameDescription describe_frame(void* return_address);

} // namespace lumdex::platform
