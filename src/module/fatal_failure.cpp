/*
 * Ends the process when a failure gets past the point where it could become a Python exception.
 * The escaped failure is reported first, with its own location and trace, and then the boundary it
 * reached, so that the log shows the cause before the consequence.
 */
#include "module/fatal_failure.hpp"

#include "module/failure_message.hpp"
#include "module/failure_report.hpp"

namespace lumdex::binding {

namespace {

void report_escaped(const reader::ReadFailure& escaped) noexcept {
    // Building the message allocates and can throw. Letting that out of a noexcept function would
    // call std::terminate without a word, so it is turned into a fatal error with a text.
    try {
        write_failure_report(failure_message(escaped), escaped.where(), escaped.trace());
    } catch (...) {
        fatal_runtime_error("a failure could not be described while aborting");
    }
}

} // namespace

void abort_at_ffi_boundary(const reader::ReadFailure& escaped,
                           const std::source_location& boundary) noexcept {
    report_escaped(escaped);
    write_failure_report("uncaught panic at ffi boundary", boundary,
                         platform::capture_stack_trace(), ReportTail::full_trace);
    platform::abort_process();
}

void abort_non_unwinding(const reader::ReadFailure& escaped,
                         const std::source_location& function) noexcept {
    report_escaped(escaped);
    write_failure_report("panic in a function that cannot unwind", function,
                         platform::capture_stack_trace());
    platform::write_stderr("thread caused non-unwinding panic. aborting.\n");
    platform::abort_process();
}

// An exception of an unknown type has no message or location to report, so a fixed text is all
// that is written.
void abort_on_foreign_exception() noexcept {
    fatal_runtime_error("a foreign exception reached a binding boundary, aborting");
}

} // namespace lumdex::binding
