#pragma once
// Backtraces in failure reports: the switch that asks for them, the stack kept where a failure
// is made, and how a trace reads in the report.

#include "platform/platform.hpp"

#include <cstdint>
#include <string>

namespace lumdex::failure {

enum class BacktraceMode : std::uint8_t { off, brief, full };

/** The backtrace switch `LUMDEX_BACKTRACE`: unset or "0" is off, "full" is full, any other value
 *  (the empty one too) is brief. Read on the first call; fixed for the rest of the process. */
BacktraceMode backtrace_mode();

/** The calling thread's stack from the caller outwards, or an empty trace when backtraces are
 *  off. */
platform::StackTrace failure_trace();

/** The full form: every frame with its address, its function where known, its object file and
 *  its offset there. */
std::string full_backtrace_text(const platform::StackTrace& trace);

/** The brief form: the demangled names of this module's own frames, then a note on how to get
 *  the full form. */
std::string brief_backtrace_text(const platform::StackTrace& trace);

} // namespace lumdex::failure
