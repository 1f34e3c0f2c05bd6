#pragma once
// The stack of the thread at the point where a failure is thrown, kept for the report when the
// backtrace switch asks for it.

#include "platform/platform.hpp"

#include <cstdint>

namespace lumdex::reader {

enum class BacktraceMode : std::uint8_t { off, brief, full };

/** The backtrace switch `LUMDEX_BACKTRACE`: unset or "0" is off, "full" is full, any other value
 *  (the empty one too) is brief. Read on the first call; fixed for the rest of the process. */
BacktraceMode backtrace_mode();

/** The calling thread's stack from the caller outwards, or an empty trace when backtraces are
 *  off. */
platform::StackTrace failure_trace();

} // namespace lumdex::reader
