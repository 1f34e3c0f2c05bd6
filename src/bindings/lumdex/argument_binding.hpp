#pragma once
// Binding and converting the arguments of native_read_zandro(file_path, n_digits).

#include "bindings/py_ref.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumdex::binding {

struct BoundArguments {
    PyObject* file_path; // borrowed
    PyObject* n_digits;  // borrowed
};

/** Binds positional and keyword arguments to the two parameters; nothing with a TypeError set
 *  when they do not fit. */
std::optional<BoundArguments> bind_arguments(PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames);

/** The UTF-8 bytes of `file_path`, borrowed from the string; nothing with an error set. */
std::optional<std::string_view> convert_file_path(PyObject* value);

/** The field width from `n_digits`; nothing with an error set. */
std::optional<std::uint32_t> convert_n_digits(PyObject* value);

/** "'T' object is not an instance of 'E'" (or the None form) as a TypeError, not yet raised. */
PyRef type_mismatch_error(PyObject* value, const char* expected);

} // namespace lumdex::binding
