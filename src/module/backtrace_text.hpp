#pragma once
// How a stack trace reads in a failure report.

#include "platform/platform.hpp"

#include <string>

namespace lumdex::binding {

/** The full form: every frame with its address, its function where known, its object file and
 *  its offset there. */
std::string full_backtrace_text(const platform::StackTrace& trace);

/** The brief form: the demangled names of this module's own frames, then a note on how to get
 *  the full form. */
std::string brief_backtrace_text(const platform::StackTrace& trace);

} // namespace lumdex::binding
