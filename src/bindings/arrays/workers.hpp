#pragma once
// `Workers()`: the threads of read_many's workers, started natively. No Python code runs while
// they start, so a KeyboardInterrupt cannot land between a thread's start and its record (as it
// can inside threading.Thread.start), and a thread the system refuses leaves fewer of them.
// `start(count, target)` starts up to `count` threads, each running `target()` with a thread
// state of its own, and says how many started; `join(timeout)` waits for them with the lock
// released and says whether every one has ended. The threads are not threading's: the
// interpreter does not wait for them at exit, so the package ends them before (an atexit
// handler); on Linux they are named "lumdex reader".

#include "bindings/py_ref.hpp"

namespace lumdex::arrays {

/** Makes the `Workers` type of a module (a new reference), or null with an exception set. */
PyObject* make_workers_type(PyObject* module) noexcept;

} // namespace lumdex::arrays
