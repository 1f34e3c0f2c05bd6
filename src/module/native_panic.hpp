#pragma once
// The NativePanic exception type and the road from a caught failure to a raised exception.

#include "module/py_ref.hpp"
#include "reader/read_failure.hpp"

namespace lumdex::binding {

/** The NativePanic type (borrowed), created on first use and kept for the process. Throws a
 *  failure when the interpreter cannot create it; a later call tries again. */
PyObject* failure_exception_type();

/** Composes the failure's message, reports it (unless resumed), and sets a NativePanic holding
 *  the message as the current exception. */
void convert_failure(const reader::ReadFailure& failure);

/** Takes the interpreter's current exception after a failed C API call. A NativePanic (exactly
 *  that type) is carried on as a failure of this call and does not return; no exception at all
 *  gives a SystemError. */
PyRef take_current_exception();

/** Takes the current exception after a failed object creation and throws the null-pointer
 *  failure, having shown any pending exception as unraisable. */
[[noreturn]] void fail_null_object(std::source_location where = std::source_location::current());

} // namespace lumdex::binding
