#pragma once
// What `read` and `info` return: objects of struct sequence types of the module, whose fields
// the package reads by name, so that a field added later changes nothing for it.

#include "bindings/arrays/reading.hpp"
#include "bindings/py_ref.hpp"

namespace lumdex::arrays {

/** The types `ReadResult` (header, labels, width, timesteps, columns, names, units, threads,
 *  chunks, failure, first_timestep,
 *  next_offset) and `InfoResult` (header, labels, width, names, units,
 *  timesteps), new
 * references; null with an exception set. */
PyObject* make_read_result_type() noexcept;
PyObject* make_info_result_type() noexcept;

/** A `ReadResult` of a reading whose values are read, the texts taken. */
PyObject* read_result(PyObject* type, PyObject* values_type, HeadTexts& texts, Reading& reading);

/** An `InfoResult`, the texts taken. */
PyObject* info_result(PyObject* type, HeadTexts& texts, std::optional<std::uint32_t> width,
                      std::uint64_t timesteps);

} // namespace lumdex::arrays
