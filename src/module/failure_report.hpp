#pragma once
// The report of a failure on standard error.

#include "platform/platform.hpp"

#include <source_location>
#include <string_view>

namespace lumdex::binding {

/** How the report ends after its message. */
enum class ReportTail : std::uint8_t {
    by_setting, // the note (first report of the process only) or the trace, by the switch
    full_trace, // the full trace whatever the switch says
};

/** Writes the report of one failure: the header line with the thread and the location, the
 *  message, then its tail. Reports of concurrent failures are never interleaved. Write errors
 *  are ignored; anything else going wrong here ends the process. */
void write_failure_report(std::string_view message, const std::source_location& where,
                          const platform::StackTrace& trace,
                          ReportTail tail = ReportTail::by_setting) noexcept;

/** Writes `text` and a line feed, then the tail that the switch asks for, as one report. */
void write_refused_memory_report(std::string_view text, const platform::StackTrace& trace) noexcept;

/** Writes "fatal runtime error: " and `what`, and ends the process at once. */
[[noreturn]] void fatal_runtime_error(std::string_view what) noexcept;

} // namespace lumdex::binding
