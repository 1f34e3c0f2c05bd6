#pragma once
// The report of a failure on standard error, and the few failures that cannot become an
// exception: each of those ends the process at once.

#include "failure/read_failure.hpp"
#include "platform/platform.hpp"

#include <source_location>
#include <string_view>

namespace lumdex::failure {

/** How the report ends after its message. */
enum class ReportTail : std::uint8_t {
    by_setting, // the note (first report of the process only) or the trace, by the switch
    full_trace, // the full trace whatever the switch says
};

/** Writes the report of one failure: the header line with the thread and the location, the
 *  message, then its tail. Reports of concurrent failures are never interleaved. Write errors
 *  are ignored; a trace that cannot be made for want of memory is left out; anything else going
 *  wrong here ends the process. Allocates nothing once it writes. */
void write_failure_report(std::string_view message, const std::source_location& where,
                          const platform::StackTrace& trace,
                          ReportTail tail = ReportTail::by_setting) noexcept;

/** Writes `text` and a line feed, then the tail that the switch asks for, as one report (the
 *  trace left out as above). */
void write_refused_memory_report(std::string_view text, const platform::StackTrace& trace) noexcept;

/** Writes `text` and a line feed, alone, as one report. */
void write_report_line(std::string_view text) noexcept;

/** Writes "fatal runtime error: " and `what`, and ends the process at once. */
[[noreturn]] void fatal_runtime_error(std::string_view what) noexcept;

/** A failure that escaped the conversion of another at a boundary: its report, then the
 *  boundary's own with the full trace. */
[[noreturn]] void abort_at_ffi_boundary(const ReadFailure& escaped,
                                        const std::source_location& boundary) noexcept;

/** A failure in a function that must not let one pass: its report, then the function's own,
 *  then the closing line. */
[[noreturn]] void abort_non_unwinding(const ReadFailure& escaped,
                                      const std::source_location& function) noexcept;

/** Anything other than a failure or a refused request reached a boundary. */
[[noreturn]] void abort_on_foreign_exception() noexcept;

} // namespace lumdex::failure
