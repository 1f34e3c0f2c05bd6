#pragma once
// The package's sources of plot-file bytes: a binary file object of Python's, read in large
// chunks with the interpreter lock taken for each; and the watch put around any source, which
// reports progress and gives the signal handlers their turn between reads.

#include "bindings/arrays/call_session.hpp"
#include "bindings/py_ref.hpp"
#include "reader/plot_source.hpp"
#include "reader/thread_team.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lumdex::arrays {

/** The path the package passes, in the system's form, or nothing for any other source (a
 *  stream): bytes on POSIX; on Windows a str, whose UTF-16 units go to the system as they are,
 *  an unpaired surrogate kept, as Python's own `open` passes them. */
std::optional<platform::SystemPath> system_path_of(PyObject* source);

/** A binary file object's bytes, through its `read` method. A failure of `read` that is an
 *  ordinary `Exception` (not a `MemoryError`) ends the read as a failed read of a file does, and
 *  is kept for the caller; anything else ends the call as it is. */
class StreamSource final : public reader::ByteSource {
public:
    /** `stream` is borrowed: it outlives the source. */
    StreamSource(PyObject* stream, CallSession& session);

    Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept override;

    /** Whether a `read` failed so. */
    [[nodiscard]] bool failed() const noexcept { return error_ != nullptr; }
    /** The exception of a failed `read`, or null; with the lock held. */
    PyRef take_error() noexcept { return std::move(error_); }
    /** Whether that failure carried a system error code (an `OSError` with an `errno`), which
     *  the failure then shows as a file's would. */
    [[nodiscard]] bool error_has_code() const noexcept { return error_has_code_; }
    /** The failure's text, "{type}: {str}", for one without a code. */
    [[nodiscard]] const std::string& error_text() const noexcept { return error_text_; }

private:
    bool refill() noexcept; // with the lock held
    bool keep_error() noexcept;

    PyObject* stream_;
    CallSession& session_;
    std::unique_ptr<char[]> chunk_;
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
    PyRef error_;
    bool error_has_code_ = false;
    int error_code_ = 0;
    std::string error_text_;
};

/** Any source, its reads watched: `progress(done, total)` called with the bytes read so far, at
 *  most `step` bytes apart, and the signal handlers run about every 50 ms. A callback or handler
 *  that raises ends the read (the source fails, and the call ends with that exception). While
 *  threads read the file's blocks, the calling thread watches them through it the same way. */
class WatchedSource final : public reader::ByteSource, public reader::ReadWatch {
public:
    /** `progress` and `stop` (a `StopFlag`; both borrowed) may be null; `total` is the file's
     *  size when known. */
    WatchedSource(reader::ByteSource& inner, CallSession& session, PyObject* progress,
                  PyObject* stop, std::optional<std::uint64_t> total);

    Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept override;

    /** From the calling thread while threads read, without the lock: reports each step that
     *  `done` (the bytes the threads have got through) has passed, one after another, and runs
     *  the signal handlers when they are due. False when the callback or a handler raised. */
    bool check(std::uint64_t done) noexcept override;
    [[nodiscard]] std::uint64_t report_due() const noexcept override;

    /** Reports `(done, total)`; from work without the lock. False when the callback raised. */
    bool report(std::uint64_t done) noexcept;
    /** With the lock held, at the end of a read that succeeded: `(total, total)`, or for a
     *  stream `(done, done)`. False with the callback's exception set. */
    bool report_end() noexcept;

private:
    bool call_progress(std::uint64_t done) noexcept; // with the lock held
    bool catch_up(std::uint64_t done) noexcept;      // with the lock held
    bool signals_due() noexcept;
    bool stopped() noexcept; // the stop flag is set: its exception is raised

    reader::ByteSource& inner_;
    CallSession& session_;
    PyObject* progress_;
    PyObject* stop_;
    std::optional<std::uint64_t> total_;
    std::uint64_t step_;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
    bool reported_any_ = false;
    std::chrono::steady_clock::time_point next_signal_check_;
};

} // namespace lumdex::arrays
