#pragma once
// The operating-system layer. Everything above it sees only this interface; the files of
// posix/ and of windows/ implement it, each for its own system.

#include "platform/io_error.hpp"
#include "platform/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumdex::platform {

/** Whether to try a system call that a signal interrupted once more. `lumdex` always does, at
 *  once; a binding that runs the interpreter's signal handlers between tries says no once a
 *  handler has raised. */
using RetryPolicy = bool (*)() noexcept;

inline bool retry_at_once() noexcept { return true; }

/** What the system knows an open file by: a descriptor, or on Windows a HANDLE. */
#if defined(_WIN32)
using FileHandle = void*;
inline constexpr FileHandle no_file_handle = nullptr;
#else
using FileHandle = int;
inline constexpr FileHandle no_file_handle = -1;
#endif

/** A path in the form the system takes it: bytes on POSIX; on Windows UTF-16 code units as
 *  given, an unpaired surrogate kept (NTFS allows one in a name). */
#if defined(_WIN32)
using SystemPath = std::wstring;
#else
using SystemPath = std::string;
#endif
using SystemPathView = std::basic_string_view<SystemPath::value_type>;

/** A UTF-8 path in the system's form. Windows gets each ill-formed part as U+FFFD: a caller
 *  whose path may not be UTF-8 hands over its own units instead. */
SystemPath system_path(std::string_view utf8);

/** A file opened for reading. Owns its handle; closing is never retried. */
class File {
public:
    File() noexcept = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept
        : handle_(std::exchange(other.handle_, no_file_handle)), position_(other.position_),
          sequential_(other.sequential_) {}
    File& operator=(File&& other) noexcept;
    ~File();

    /** Opens an existing file read-only, sharing it fully with other processes. A path
     *  holding U+0000 is refused before the system is asked (the system would see
     *  the path end there and open some other file); every refusal of the system gives the os
     *  form with its code. A directory is refused with the system's code for it: "is a
     *  directory" on POSIX, "access denied" (5) from Windows itself. Does not create or truncate
     *  anything, and the handle is not inherited. An open that a signal interrupts (a FIFO
     *  waiting for its writer) is tried again while `retry` says so. */
    static Result<File, IoError> open(SystemPathView path, RetryPolicy retry);

    /** One synchronous read at the current position: the byte count (0 at end of file), or
     *  the system's error code; an interrupted read is tried again while `retry` says so. On
     *  POSIX the position is the file's own, read at by offset where the file can be (so a
     *  process forked meanwhile shares no offset with it), else the descriptor's. On Windows
     *  no read counts as interrupted, and a broken pipe reads as the end of the file. */
    Result<std::size_t, int> read(char* buffer, std::size_t size, RetryPolicy retry) noexcept;

    /** One read of up to `size` bytes at `offset`, safe from several threads at once: the byte
     *  count (0 at or past the end), or the system's error code; an interrupted read is tried
     *  again at once. Where `read` goes on afterwards is unspecified (Windows moves the
     *  handle's position, POSIX does not), so a reader uses one way or the other. */
    Result<std::size_t, int> read_at(char* buffer, std::size_t size,
                                     std::uint64_t offset) const noexcept;

    /** The file's size when it is a regular file (not a FIFO, a device, a terminal or a
     *  directory); nothing otherwise, or when the system cannot say. */
    [[nodiscard]] std::optional<std::uint64_t> regular_size() const noexcept;

private:
    explicit File(FileHandle handle) noexcept : handle_(handle) {}
    FileHandle handle_ = no_file_handle;
    std::uint64_t position_ = 0; // POSIX: where `read` reads next by offset
    bool sequential_ = false;    // POSIX: the file has no offsets (a FIFO, a terminal)
};

/** The system's message for an error code, trailing white space removed. */
std::string system_message(int code);

/** The kind of an os-form error code, by the platform's own table. */
IoErrorKind error_kind(int code) noexcept;

/** Writes all bytes to the process's standard output, bypassing any buffering above it. A
 *  process without standard output drops the bytes and reports success; a write that takes
 *  nothing is `write_zero_error`. A Windows console gets the text as UTF-16, and bytes that
 *  are not UTF-8 are `console_not_utf8_error` there. */
Result<void, IoError> write_stdout(std::string_view bytes) noexcept;

/** Writes all bytes to the process's standard error; errors are ignored. */
void write_stderr(std::string_view bytes) noexcept;

/** Writes all bytes to standard error and says how it went, as `write_stdout` does. */
Result<void, IoError> write_stderr_checked(std::string_view bytes) noexcept;

/** A thread of the system's with a stack of the size asked for. A reader's threads need little
 *  stack, and the default (8 MiB on Linux) reserves address space that a process under a limit
 *  on it may need for columns. Joined by its owner; a thread left running is let go by
 *  `detach`. */
class Thread {
public:
    using Entry = void (*)(void* argument) noexcept;
    /** What a thread runs: `entry(argument)`. */
    struct Start {
        Entry entry;
        void* argument;
    };

    /** Starts `start`, which must stay as it is until the thread ends (the thread allocates
     *  nothing of its own for it), with a stack of at least `stack_bytes`; nothing when the
     *  system refuses the thread or its stack. */
    static std::optional<Thread> start(const Start& start, std::size_t stack_bytes) noexcept;

    Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Thread& operator=(Thread&&) = delete;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    /** Joins the thread when it is still owned. */
    ~Thread() { join(); }

    /** Waits for the thread to end. */
    void join() noexcept;
    /** Lets the thread go: it ends on its own, unjoined. */
    void detach() noexcept;

private:
    explicit Thread(void* handle) noexcept : handle_(handle) {}
    void* handle_ = nullptr; // a pthread_t's bits or a HANDLE; null: none
};

/** The operating system's identifier of the calling thread (`gettid`, `GetCurrentThreadId`). */
std::uint64_t thread_id() noexcept;

/** Names the calling thread for the system's tools (at most 15 bytes; Linux only). */
void name_thread(const char* name) noexcept;

/** The calling process's identifier: a child forked from it has another. */
std::uint64_t process_id() noexcept;

/** The value of an environment variable, or nothing when it is not set. Windows keeps the
 *  environment in UTF-16: `name` and the value are converted, a unit that is no character
 *  becoming U+FFFD. */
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
/** Makes the pages of `bytes` bytes from `block` present for writing, so that writes there
 *  take no page faults; the contents are kept. Only a hint: memory the system will not give
 *  now is left to be faulted in by the writes. Where the system has no call for it, one byte
 *  of each page is read and written back, so no byte outside the range is touched. */
void populate_pages(void* block, std::size_t bytes) noexcept;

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
