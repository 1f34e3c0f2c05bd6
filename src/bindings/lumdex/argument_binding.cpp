/*
 * Turns the raw arguments of a fast call into two borrowed objects, then into a path and a width.
 * bind_arguments comes first and looks only at positions and names; the two converters then check
 * the values. Each reports bad input as an empty optional with a Python exception set, so the
 * caller just returns. Errors about a value pass through raise_conversion_error, which adds the
 * parameter's name to a plain TypeError. A null from creating an error object goes to
 * fail_null_object instead.
 */
#include "bindings/lumdex/argument_binding.hpp"

#include "bindings/lumdex/native_panic.hpp"

#include <cstring>
#include <string>

namespace lumdex::binding {

namespace {

constexpr const char* full_name = "native_read_zandro()";
// Indexed by position, in step with the slots of bind_arguments.
constexpr const char* parameter_names[2] = {"file_path", "n_digits"};

// PyErr_SetRaisedException takes over the reference, hence the release.
void raise(PyRef exception) { PyErr_SetRaisedException(exception.release()); }

// Returns the exception without raising it, so that a caller can still wrap it or give it a cause.
PyRef new_error(PyObject* type, PyObject* text) {
    PyObject* error = PyObject_CallOneArg(type, text);
    if (error == nullptr) {
        fail_null_object();
    }
    return PyRef(error);
}

PyRef new_error(PyObject* type, const std::string& text) {
    PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) {
        fail_null_object();
    }
    return new_error(type, message.get());
}

// A conversion's TypeError (exactly that class) is replaced by one that names the parameter;
// every other error goes to the caller unchanged.
void raise_conversion_error(PyRef error, const char* parameter) {
    // Compared by exact class, so subclasses of TypeError pass unchanged too, as does the
    // OverflowError of a negative n_digits.
    if (Py_TYPE(error.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        raise(std::move(error));
        return;
    }
    PyRef text(PyObject_Str(error.get()));
    if (!text) {
        // The error's own __str__ raised; that exception is reported in place of the first.
        raise(take_current_exception());
        return;
    }
    // An int given as the path yields "argument 'file_path': 'int' object is not an instance of
    // 'str'".
    PyRef message(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
    if (!message) {
        fail_null_object();
    }
    PyRef wrapped = new_error(PyExc_TypeError, message.get());
    // GetCause returns a new reference or null, and SetCause takes it over, so nothing is left to
    // release.
    PyException_SetCause(wrapped.get(), PyException_GetCause(error.get()));
    raise(std::move(wrapped));
}

int parameter_index(PyObject* keyword) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (utf8 == nullptr) {
        // A name with a lone surrogate has no UTF-8 form. It cannot match either parameter, so the
        // error is dropped and the keyword is reported as unexpected.
        PyErr_Clear();
        return -1;
    }
    const std::string_view name(utf8, static_cast<std::size_t>(size));
    for (int i = 0; i < 2; ++i) {
        if (name == parameter_names[i]) {
            return i;
        }
    }
    return -1;
}

} // namespace

PyRef type_mismatch_error(PyObject* value, const char* expected) {
    std::string text;
    if (value == Py_None) {
        text = "'None' is not an instance of '";
    } else {
        text = "'";
        PyRef name(PyType_GetQualName(Py_TYPE(value)));
        const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (utf8 == nullptr) {
            // A type whose name cannot be read must not hide the mismatch, so a placeholder stands
            // in for it.
            PyErr_Clear();
            text.append("<failed to extract type name>");
        } else {
            text.append(utf8);
        }
        text.append("' object is not an instance of '");
    }
    text.append(expected);
    text.append("'");
    return new_error(PyExc_TypeError, text);
}

std::optional<BoundArguments> bind_arguments(PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given",
                     full_name, 2, nargs, "were");
        return std::nullopt;
    }
    // Null marks a parameter not given yet; both the duplicate and the missing checks depend on
    // it.
    PyObject* slots[2] = {nullptr, nullptr};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
    }
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < keywords; ++j) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, j);
        const int index = parameter_index(keyword);
        if (index < 0) {
            PyRef text(PyObject_Str(keyword));
            if (!text) {
                raise(take_current_exception());
                return std::nullopt;
            }
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", full_name,
                         text.get());
            return std::nullopt;
        }
        // Filled by position or by an earlier keyword: a call with ("a", file_path="b") stops
        // here.
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", full_name,
                         parameter_names[index]);
            return std::nullopt;
        }
        // Keyword values follow the positional ones in args, in the order of kwnames. For ("a",
        // n_digits=12), nargs is 1 and j is 0, so the value is args[1].
        slots[index] = args[nargs + j];
    }
    if (nargs < 2) {
        int missing = 0;
        std::string names;
        // The first nargs slots are filled by position, so the search starts after them. A call
        // with no arguments reports 2 missing, "'file_path' and 'n_digits'"; one with only
        // n_digits=12 reports 1, "'file_path'".
        for (Py_ssize_t i = nargs; i < 2; ++i) {
            if (slots[i] == nullptr) {
                if (missing > 0) {
                    names.append(" and ");
                }
                names.append("'").append(parameter_names[i]).append("'");
                ++missing;
            }
        }
        if (missing > 0) {
            PyErr_Format(PyExc_TypeError, "%s missing %d required %s %s: %s", full_name, missing,
                         "positional", missing == 1 ? "argument" : "arguments", names.c_str());
            return std::nullopt;
        }
    }
    return BoundArguments{slots[0], slots[1]};
}

std::optional<std::string_view> convert_file_path(PyObject* value) {
    if (!PyUnicode_Check(value)) {
        raise_conversion_error(type_mismatch_error(value, "str"), parameter_names[0]);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
        raise_conversion_error(take_current_exception(), parameter_names[0]);
        return std::nullopt;
    }
    // The bytes are cached inside the str object, so the view is valid only while the caller keeps
    // value alive.
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<std::uint32_t> convert_n_digits(PyObject* value) {
    unsigned long long number = 0;
    if (PyLong_Check(value)) {
        number = PyLong_AsUnsignedLongLong(value);
    } else {
        // Accepts objects that define __index__, such as NumPy integers; a float or a str has none
        // and ends in a TypeError naming n_digits.
        PyObject* index = PyNumber_Index(value);
        if (index == nullptr) {
            raise_conversion_error(take_current_exception(), parameter_names[1]);
            return std::nullopt;
        }
        number = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
    }
    // All bits set is both the error result and the valid value 2^64 - 1. Without a pending
    // exception it is a number, and the range check below refuses it.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        raise_conversion_error(take_current_exception(), parameter_names[1]);
        return std::nullopt;
    }
    // 4294967295 is the largest width accepted; 4294967296 would become 0 in the cast.
    if (number > 0xFFFFFFFFULL) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

} // namespace lumdex::binding
