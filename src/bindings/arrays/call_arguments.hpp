#pragma once
// The arguments of `read` and `info`, bound by keyword into a `ReadRequest`. The package has
// checked them; a wrong one raises a plain TypeError or ValueError here and never crashes.

#include "bindings/arrays/reading.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace lumdex::arrays {

/** read(*, source, make_error, width=None, select=None, progress=None, total=None,
 *  threads=None, cpus=None, stop=None, known=None, partial=False, window=None,
 *  resume=None): `stop_flag_type` is
 * the module's. False with an exception set. */
bool bind_read(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* stop_flag_type,
               ReadRequest& request) noexcept;

/** info(*, source, make_error, width=None). */
bool bind_info(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               ReadRequest& request) noexcept;

/** What `select` returned: None for every parameter in order, or a tuple of distinct indices
 *  below `count`. */
bool selection_of(PyObject* value, std::uint32_t count,
                  std::optional<std::vector<std::uint32_t>>& out);

} // namespace lumdex::arrays
