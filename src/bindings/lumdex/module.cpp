// The lumdex extension module: definition, call entry, execution step and initialisation entry.

#include "bindings/lumdex/argument_binding.hpp"
#include "bindings/lumdex/boundary.hpp"
#include "bindings/lumdex/documentation.hpp"
#include "bindings/lumdex/native_panic.hpp"
#include "bindings/lumdex/python_cause.hpp"
#include "bindings/lumdex/result_conversion.hpp"
#include "reader/read_plot_file.hpp"

namespace lumdex::binding {

namespace {

// ---------------------------------------------------------------------------------------------
// Call entry

#ifdef Py_GIL_DISABLED
// Without the lock, an attached thread that reads holds up every garbage collection (a collection
// stops all attached threads), so the read runs detached. It touches no Python object: the path's
// bytes belong to the argument, which the caller keeps alive. A failure thrown meanwhile attaches
// again on its way to the boundary.
class Detached {
public:
    Detached() noexcept : state_(PyEval_SaveThread()) {}
    ~Detached() { PyEval_RestoreThread(state_); }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* state_;
};

reader::PlotData read_file(std::string_view path, std::uint32_t width) {
    const Detached detached;
    return reader::read_plot_file(path, width);
}
#else
// With the lock, the call keeps it throughout.
reader::PlotData read_file(std::string_view path, std::uint32_t width) {
    return reader::read_plot_file(path, width);
}
#endif

PyObject* read_zandro(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::optional<BoundArguments> bound = bind_arguments(args, nargs, kwnames);
    if (!bound) {
        return nullptr;
    }
    const std::optional<std::string_view> path = convert_file_path(bound->file_path);
    if (!path) {
        return nullptr;
    }
    const std::optional<std::uint32_t> width = convert_n_digits(bound->n_digits);
    if (!width) {
        return nullptr;
    }
    reader::PlotData data = read_file(*path, *width);
    return convert_plot_data(data).release();
}

} // namespace

// native_read_zandro(file_path, n_digits), called by the interpreter (fast call with keywords;
// `self` is always null). Outside the unnamed namespace, so that backtraces name it plainly.
PyObject* native_read_zandro(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    return object_boundary([&] { return read_zandro(args, nargs, kwnames); });
}

namespace {

// ---------------------------------------------------------------------------------------------
// Definitions

PyMethodDef read_zandro_method = {
    "native_read_zandro",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_read_zandro)),
    METH_FASTCALL | METH_STATIC | METH_KEYWORDS,
    native_read_zandro_doc,
};

int exec_module(PyObject* module) noexcept;

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "lumdex", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------------------------------------
// Execution step

// Interned once and kept: the names never change.
PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        fail_null_object();
    }
    return name;
}

PyObject* name_attribute() {
    static PyObject* const name = interned("__name__");
    return name;
}

PyObject* all_attribute() {
    static PyObject* const name = interned("__all__");
    return name;
}

int fail_with(PyRef exception) {
    PyErr_SetRaisedException(exception.release());
    return -1;
}

int add_function(PyObject* module) {
    if (module == nullptr) {
        return fail_with(take_current_exception());
    }
    if (!PyModule_Check(module)) {
        return fail_with(type_mismatch_error(module, "module"));
    }
    PyRef function;
    {
        PyRef module_name(PyModule_GetNameObject(module));
        if (!module_name) {
            return fail_with(take_current_exception());
        }
        PyObject* created = PyCMethod_New(&read_zandro_method, module, module_name.get(), nullptr);
        if (created == nullptr) {
            return fail_with(take_current_exception());
        }
        function.reset(created);
    }
    PyObject* got_name = PyObject_GetAttr(function.get(), name_attribute());
    if (got_name == nullptr) {
        return fail_with(take_current_exception());
    }
    PyRef function_name(got_name);
    if (!PyUnicode_Check(function_name.get())) {
        return fail_with(type_mismatch_error(function_name.get(), "str"));
    }
    PyRef all;
    if (PyObject* found = PyObject_GetAttr(module, all_attribute())) {
        all.reset(found);
        if (!PyList_Check(all.get())) {
            return fail_with(type_mismatch_error(all.get(), "list"));
        }
    } else {
        PyRef error = take_current_exception();
        if (!PyErr_GivenExceptionMatches(error.get(), PyExc_AttributeError)) {
            return fail_with(std::move(error));
        }
        PyObject* created = PyList_New(0);
        if (created == nullptr) {
            fail_null_object();
        }
        all.reset(created);
        if (PyObject_SetAttr(module, all_attribute(), all.get()) < 0) {
            return fail_with(take_current_exception());
        }
    }
    if (PyList_Append(all.get(), function_name.get()) < 0) {
        failure::fail("could not append __name__ to __all__",
                      python_cause(take_current_exception()));
    }
    if (PyObject_SetAttr(module, function_name.get(), function.get()) < 0) {
        return fail_with(take_current_exception());
    }
    return 0;
}

int exec_module(PyObject* module) noexcept {
    return status_boundary([&] { return add_function(module); });
}

} // namespace

} // namespace lumdex::binding

// ---------------------------------------------------------------------------------------------
// Initialisation entry

PyMODINIT_FUNC PyInit_lumdex(void) {
    return lumdex::binding::nounwind_boundary(
        [] { return PyModuleDef_Init(&lumdex::binding::module_definition); });
}
