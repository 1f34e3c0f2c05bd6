#pragma once
// The report of a failure on standard error.

#include <source_location>
#include <string_view>

namespace lumdex::binding {

/** Writes the report of one failure: the header line with the thread and the location, the
 *  message, then the note (first report of the process only). Reports of concurrent failures
 *  are never interleaved. Write errors are ignored. */
void write_failure_report(std::string_view message, const std::source_location& where);

} // namespace lumdex::binding
