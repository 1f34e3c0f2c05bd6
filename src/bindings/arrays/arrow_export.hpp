#pragma once
// A plot's columns handed to Arrow consumers through the C data and stream interfaces: one
// record batch of float32 columns whose buffers are the columns' own memory, kept alive until
// the consumer releases the last structure that points at them.

#include <Python.h>

namespace lumdex::arrays {

/** `arrow_schema(names, units, header, /)`: a capsule "arrow_schema" of the batch's struct
 *  schema (each field's unit and the header in its metadata). */
PyObject* arrow_schema_entry(PyObject* module, PyObject* const* args, Py_ssize_t count) noexcept;

/** `arrow_stream(columns, names, units, header, length, requested_schema, /)`: a capsule
 *  "arrow_array_stream" of one batch over `columns` (C-contiguous buffers of `length` binary32
 *  values); a `requested_schema` capsule that this batch does not meet is refused. */
PyObject* arrow_stream_entry(PyObject* module, PyObject* const* args, Py_ssize_t count) noexcept;

} // namespace lumdex::arrays
