#pragma once
// Where failures stop. Every function that the interpreter calls runs its body through one of
// these, so that no C++ exception ever reaches the interpreter.

#include "module/native_panic.hpp"
#include "reader/read_failure.hpp"

namespace lumdex::binding {

/** Runs a body that returns a new reference, or nullptr with a Python exception set. A caught
 *  failure becomes a NativePanic. Anything escaping the conversion itself ends the process. */
template <class Body>
PyObject* object_boundary(Body&& body) noexcept {
    try {
        return body();
    } catch (const reader::ReadFailure& failure) {
        convert_failure(failure);
        return nullptr;
    }
}

/** The same for a body that returns 0, or -1 with a Python exception set. */
template <class Body>
int status_boundary(Body&& body) noexcept {
    try {
        return body();
    } catch (const reader::ReadFailure& failure) {
        convert_failure(failure);
        return -1;
    }
}

} // namespace lumdex::binding
