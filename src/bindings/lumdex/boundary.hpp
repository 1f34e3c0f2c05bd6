#pragma once
// Where failures stop. Every function that the interpreter calls runs its body through one of
// these, so that no C++ exception ever reaches the interpreter.
//
// Two layers: the inner one turns a failure of the body into a Python exception; the outer
// guard covers the whole function, conversion included, and ends the process when anything
// gets past the inner one, since the interpreter's frames cannot be unwound.

#include "bindings/lumdex/native_panic.hpp"
#include "failure/failure_report.hpp"
#include "failure/read_failure.hpp"

#include <new>
#include <source_location>

namespace lumdex::binding {

namespace detail {

template <class Result, class Body>
Result run_converting(Body& body, Result failed) {
    try {
        return body();
    } catch (const failure::ReadFailure& failure) {
        convert_failure(failure);
    } catch (const failure::AllocationFailure& refused) {
        convert_refused_memory(refused.bytes, refused.trace);
    } catch (const std::bad_alloc&) {
        convert_refused_memory(std::nullopt, platform::capture_stack_trace());
    }
    return failed;
}

template <class Result, class Body>
Result guarded(Body& body, Result failed, const std::source_location& where) noexcept {
    try {
        return run_converting(body, failed);
    } catch (const failure::ReadFailure& escaped) {
        failure::abort_at_ffi_boundary(escaped, where);
    } catch (...) {
        failure::abort_on_foreign_exception();
    }
}

} // namespace detail

/** Runs a body that returns a new reference, or nullptr with a Python exception set. A caught
 *  failure becomes a NativePanic, a refused memory request a MemoryError. */
template <class Body>
PyObject* object_boundary(Body&& body,
                          std::source_location where = std::source_location::current()) noexcept {
    return detail::guarded<PyObject*>(body, nullptr, where);
}

/** The same for a body that returns 0, or -1 with a Python exception set. */
template <class Body>
int status_boundary(Body&& body,
                    std::source_location where = std::source_location::current()) noexcept {
    return detail::guarded<int>(body, -1, where);
}

/** For a function that must never let a failure pass (it has no way to report one). */
template <class Body>
auto nounwind_boundary(Body&& body,
                       std::source_location where = std::source_location::current()) noexcept {
    try {
        return body();
    } catch (const failure::ReadFailure& escaped) {
        failure::abort_non_unwinding(escaped, where);
    } catch (...) {
        failure::abort_on_foreign_exception();
    }
}

} // namespace lumdex::binding
