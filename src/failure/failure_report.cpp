// The report of a failure on standard error, and the failures that end the process.

#include "failure/failure_report.hpp"

#include "failure/backtrace.hpp"
#include "failure/failure_message.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>

namespace lumdex::failure {

namespace {

std::mutex report_lock;
std::atomic<bool> note_pending{true};

constexpr std::string_view note_line =
    "note: run with `LUMDEX_BACKTRACE=1` to display a backtrace\n";
constexpr std::size_t single_write_limit = 512;

// Pieces that fit the buffer go out in one write, so a report's head stays whole even where
// other writers share the stream; longer heads go out piece by piece, in order.
void write_pieces(std::initializer_list<std::string_view> pieces) noexcept {
    std::size_t total = 0;
    for (const std::string_view piece : pieces) {
        total += piece.size();
    }
    if (total > single_write_limit) {
        for (const std::string_view piece : pieces) {
            platform::write_stderr(piece);
        }
        return;
    }
    char buffer[single_write_limit];
    std::size_t used = 0;
    for (const std::string_view piece : pieces) {
        std::memcpy(buffer + used, piece.data(), piece.size());
        used += piece.size();
    }
    platform::write_stderr(std::string_view(buffer, used));
}

struct Decimal {
    char digits[24];
    std::size_t size;
    explicit Decimal(std::uint64_t value) noexcept
        : size(static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr -
                                        digits)) {}
    std::string_view text() const noexcept { return {digits, size}; }
};

// What follows the message: the note (first report of the process only, and only while
// backtraces are off), a trace, or nothing.
struct Tail {
    bool note = false;
    std::string trace;
};

// Made before the lock is taken: naming frames reads symbol tables. A trace that cannot be made
// for want of memory is left out, and the report ends after its message.
Tail tail_of(const platform::StackTrace& trace, ReportTail tail) noexcept {
    try {
        const BacktraceMode mode =
            tail == ReportTail::full_trace ? BacktraceMode::full : backtrace_mode();
        switch (mode) {
        case BacktraceMode::off: return {tail == ReportTail::by_setting, {}};
        case BacktraceMode::brief: return {false, brief_backtrace_text(trace)};
        case BacktraceMode::full: return {false, full_backtrace_text(trace)};
        }
    } catch (const std::bad_alloc&) {
        return {}; // neither trace nor note: the trace could not be made, or the switch read
    }
    return {};
}

// Called with the report lock held.
void write_tail(const Tail& tail) noexcept {
    if (!tail.trace.empty()) {
        platform::write_stderr(tail.trace);
    } else if (tail.note && note_pending.exchange(false)) {
        platform::write_stderr(note_line);
    }
}

} // namespace

void write_failure_report(std::string_view message, const std::source_location& where,
                          const platform::StackTrace& trace, ReportTail tail) noexcept {
    try {
        const Tail tail_part = tail_of(trace, tail);
        const Decimal thread(platform::thread_id());
        const Decimal line(where.line());
        const Decimal column(where.column());
        const std::lock_guard<std::mutex> guard(report_lock);
        write_pieces({"\nthread '<unnamed>' (", thread.text(), ") panicked at ", where.file_name(),
                      ":", line.text(), ":", column.text(), ":\n", message, "\n"});
        write_tail(tail_part);
    } catch (...) {
        fatal_runtime_error("a failure report could not be written, aborting");
    }
}

void write_refused_memory_report(std::string_view text,
                                 const platform::StackTrace& trace) noexcept {
    try {
        const Tail tail_part = tail_of(trace, ReportTail::by_setting);
        const std::lock_guard<std::mutex> guard(report_lock);
        write_pieces({text, "\n"});
        write_tail(tail_part);
    } catch (...) {
        fatal_runtime_error("a failure report could not be written, aborting");
    }
}

void write_report_line(std::string_view text) noexcept {
    try {
        const std::lock_guard<std::mutex> guard(report_lock);
        write_pieces({text, "\n"});
    } catch (...) {
        fatal_runtime_error("a failure report could not be written, aborting");
    }
}

void fatal_runtime_error(std::string_view what) noexcept {
    write_pieces({"fatal runtime error: ", what, "\n"});
    platform::abort_process();
}

namespace {

void report_escaped(const ReadFailure& escaped) noexcept {
    try {
        write_failure_report(failure_message(escaped), escaped.where(), escaped.trace());
    } catch (...) {
        fatal_runtime_error("a failure could not be described while aborting");
    }
}

} // namespace

void abort_at_ffi_boundary(const ReadFailure& escaped,
                           const std::source_location& boundary) noexcept {
    report_escaped(escaped);
    write_failure_report("uncaught panic at ffi boundary", boundary,
                         platform::capture_stack_trace(), ReportTail::full_trace);
    platform::abort_process();
}

void abort_non_unwinding(const ReadFailure& escaped,
                         const std::source_location& function) noexcept {
    report_escaped(escaped);
    write_failure_report("panic in a function that cannot unwind", function,
                         platform::capture_stack_trace());
    platform::write_stderr("thread caused non-unwinding panic. aborting.\n");
    platform::abort_process();
}

void abort_on_foreign_exception() noexcept {
    fatal_runtime_error("a foreign exception reached a binding boundary, aborting");
}

} // namespace lumdex::failure
