#pragma once
// One parameter's values as Python sees them: an object that owns the reader's column and
// exports it, read-only and without a copy, as a buffer of binary32 (format "f").

#include "bindings/py_ref.hpp"
#include "reader/plot_data.hpp"

namespace lumdex::arrays {

/** Makes the `Values` type of a module (a new reference), or null with an exception set. */
PyObject* make_values_type(PyObject* module) noexcept;

/** A `Values` object holding `column`, which it takes; null with an exception set. */
PyRef make_values(PyObject* type, reader::Column& column) noexcept;

} // namespace lumdex::arrays
