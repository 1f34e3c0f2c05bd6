#pragma once
// The exceptions a failure becomes: the NativePanic type and the road from a caught failure to
// a raised exception, and MemoryError for a refused memory request.

#include "bindings/py_ref.hpp"
#include "failure/read_failure.hpp"
#include "platform/platform.hpp"

#include <cstddef>
#include <optional>

namespace lumdex::binding {

/** The NativePanic type (borrowed), created on first use and kept for the process. Throws a
 *  failure when the interpreter cannot create it; a later call tries again. */
PyObject* failure_exception_type();

/** Composes the failure's message, reports it (unless resumed), and sets a NativePanic holding
 *  the message as the current exception. */
void convert_failure(const failure::ReadFailure& failure);

/** Takes the interpreter's current exception after a failed C API call. A NativePanic (exactly
 *  that type) is carried on as a failure of this call and does not return; no exception at all
 *  gives a SystemError. */
PyRef take_current_exception();

/** Takes the current exception after a failed object creation and throws the null-pointer
 *  failure, having shown any pending exception as unraisable. */
[[noreturn]] void fail_null_object(std::source_location where = std::source_location::current());

/** Writes "memory allocation of N bytes failed" (without the size when it is not known) and the
 *  report's tail to standard error, and sets a MemoryError with the same text. Everything the
 *  call held has been released by then. */
void convert_refused_memory(std::optional<std::size_t> bytes, const platform::StackTrace& trace);

} // namespace lumdex::binding
