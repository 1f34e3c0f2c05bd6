#pragma once

#include <Python.h>

namespace lumdex::binding {

/** native_read_zandro(file_path, n_digits), called by the interpreter (fast call with
 *  keywords; `self` is always null). */
PyObject* native_read_zandro(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept;

} // namespace lumdex::binding
