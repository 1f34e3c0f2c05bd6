#pragma once
// A flag that ends reads from another thread: `StopFlag(exception_type)` and its `set()`.
// Reads given one look at it before each read from their source, without the interpreter lock,
// and once it is set end with `exception_type()` raised, as a progress callback that raised
// would end them. Many readers can share one flag.

#include "bindings/py_ref.hpp"

namespace lumdex::arrays {

/** Makes the `StopFlag` type of a module (a new reference), or null with an exception set. */
PyObject* make_stop_flag_type(PyObject* module) noexcept;

/** Whether `flag`, an object of that type, is set: from any thread, without the lock. */
bool stop_flag_is_set(PyObject* flag) noexcept;

/** With the lock held: raises the exception of `flag`, an object of that type. */
void raise_stop(PyObject* flag) noexcept;

} // namespace lumdex::arrays
