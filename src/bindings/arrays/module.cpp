// lumdex_arrays._native: the reader for the lumdex_arrays package. Its functions are private to
// the package, which checks and converts the caller's arguments and makes the exceptions; the
// reading itself runs here, with the interpreter lock released.

#include "bindings/arrays/arrow_export.hpp"
#include "bindings/arrays/call_arguments.hpp"
#include "bindings/arrays/call_results.hpp"
#include "bindings/arrays/failure_conversion.hpp"
#include "bindings/arrays/reading.hpp"
#include "bindings/arrays/stop_flag.hpp"
#include "bindings/arrays/values.hpp"
#include "bindings/arrays/workers.hpp"
#include "reader/threaded_read.hpp"

#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumdex::arrays {

namespace {

// The types made for one module object, each an owned reference. The slots are null until
// `exec_module` fills them, and `traverse` and `clear` must name every one.
struct ModuleState {
    PyObject* values_type;
    PyObject* stop_flag_type;
    PyObject* read_result_type;
    PyObject* info_result_type;
};

ModuleState& state_of(PyObject* module) noexcept {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// read(*, source, make_error, ...) -> ReadResult; see call_arguments.hpp.
// `select(labels, names, units)` gives the columns to keep.
PyObject* read_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    const ModuleState& state = state_of(module);
    ReadRequest request;
    // A false return comes with the exception set, so null can be returned at once.
    if (!bind_read(args, nargs, kwnames, state.stop_flag_type, request)) {
        return nullptr;
    }
    return with_reading(request, [&](Reading& reading, HeadTexts& texts) -> PyObject* {
        // `Reading::start` has already read the values when there was no `select`, or when the
        // file's labels equal the known ones, whose selection it then uses. `select` is not called
        // in that case, and only the end is left to report.
        if (reading.values_read()) {
            if (!reading.report_end()) {
                return nullptr;
            }
        } else {
            // Left empty, this means every column in file order.
            std::optional<std::vector<std::uint32_t>> selection;
            if (request.select != nullptr) {
                // Borrowed from `texts`, which outlives the call.
                PyObject* const arguments[] = {texts.labels.get(), texts.names.get(),
                                               texts.units.get()};
                // `select` is the caller's Python code and runs with the lock held; `read_values`
                // releases the lock again for the blocks.
                PyRef selected(python_code(
                    [&] { return PyObject_Vectorcall(request.select, arguments, 3, nullptr); }));
                if (!selected || !selection_of(selected.get(), reading.count(), selection)) {
                    return nullptr;
                }
            }
            if (!reading.read_values(std::move(selection))) {
                return nullptr;
            }
        }
        return read_result(state.read_result_type, state.values_type, texts, reading);
    });
}

// info(*, source, make_error, width=None) -> InfoResult
PyObject* info_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    const ModuleState& state = state_of(module);
    ReadRequest request;
    if (!bind_info(args, nargs, kwnames, request)) {
        return nullptr;
    }
    return with_reading(request, [&](Reading& reading, HeadTexts& texts) -> PyObject* {
        // Kept in a local to fix the order: as two arguments of one call, the width and the count
        // could be worked out in either order, and both may read through the same reader.
        const std::optional<std::uint32_t> width = reading.width();
        return info_result(state.info_result_type, texts, width, reading.count_timesteps());
    });
}

// default_threads(cpus) -> int: the threads a read takes when none are asked for, on `cpus`
// cores (None: one).
PyObject* default_threads_entry(PyObject* /*module*/, PyObject* cpus) noexcept {
    std::uint64_t cores = 1;
    if (cpus != Py_None) {
        // Anything but an int becomes -1 without an exception and gets the ValueError below, as -3
        // does. An int too large for `long long` also gives -1, but with an OverflowError set,
        // which is kept.
        const long long number = PyLong_Check(cpus) ? PyLong_AsLongLong(cpus) : -1;
        if (number < 0) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ValueError, "cpus must be an int of at least 0 or None");
            }
            return nullptr;
        }
        cores = static_cast<std::uint64_t>(number);
    }
    return PyLong_FromUnsignedLong(reader::choose_threads(std::nullopt, cores).threads);
}

// open_message(code, kind, text, /) -> str: the message of an open that failed in Python code;
// `code` the system's (an int, or None for `kind` and `text`).
PyObject* open_message_entry(PyObject* /*module*/, PyObject* const* args,
                             Py_ssize_t nargs) noexcept {
    // A METH_FASTCALL function gets the arguments uncounted, and fewer than three would make the
    // reads of `args` below run past the end.
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "open_message takes 3 arguments");
        return nullptr;
    }
    std::optional<int> code;
    if (args[0] != Py_None) {
        const long number = PyLong_Check(args[0]) ? PyLong_AsLong(args[0]) : -1;
        if (number < INT_MIN || number > INT_MAX || (number == -1 && PyErr_Occurred())) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ValueError, "code must be an int that fits a C int");
            }
            return nullptr;
        }
        code = static_cast<int>(number);
    }
    Py_ssize_t kind_size = 0;
    Py_ssize_t text_size = 0;
    // The pointer is into the str object itself and is not freed here; the argument keeps it alive
    // until it is copied below.
    const char* kind =
        PyUnicode_Check(args[1]) ? PyUnicode_AsUTF8AndSize(args[1], &kind_size) : nullptr;
    const char* text =
        PyUnicode_Check(args[2]) ? PyUnicode_AsUTF8AndSize(args[2], &text_size) : nullptr;
    if (kind == nullptr || text == nullptr) {
        // A wrong type gives null with no exception set. A str that has no UTF-8 form, such as one
        // with a lone surrogate, has set its own, which is kept.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "kind and text must be str");
        }
        return nullptr;
    }
    try {
        // Built with the sizes, so a NUL inside the text does not cut it short.
        const std::string message =
            open_failure_message(code, std::string(kind, static_cast<std::size_t>(kind_size)),
                                 std::string(text, static_cast<std::size_t>(text_size)));
        return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                    "replace");
    } catch (const std::bad_alloc&) {
        // The interpreter calls this as a C function, so the C++ exception must end here.
        return PyErr_NoMemory();
    }
}

// ---------------------------------------------------------------------------------------------
// Definitions

PyMethodDef methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "read(*, source, make_error, width=None, select=None, progress=None, total=None, "
     "threads=None, cpus=None, stop=None, known=None, partial=False, window=None, resume=None) -> "
     "ReadResult"},
    {"info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(info_entry)),
     METH_FASTCALL | METH_KEYWORDS, "info(*, source, make_error, width=None) -> InfoResult"},
    {"arrow_schema",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_schema_entry)), METH_FASTCALL,
     "arrow_schema(names, units, header, /) -> a capsule of an ArrowSchema"},
    {"arrow_stream",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_stream_entry)), METH_FASTCALL,
     "arrow_stream(columns, names, units, header, length, requested_schema, /) -> a capsule of "
     "an ArrowArrayStream of one batch"},
    {"open_message",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_message_entry)), METH_FASTCALL,
     "open_message(code, kind, text, /) -> the message of an open that failed in Python code"},
    {"default_threads", default_threads_entry, METH_O,
     "default_threads(cpus) -> int: the threads of a read that asks for none"},
    {nullptr, nullptr, 0, nullptr},
};

// Keeps `type` (a new reference, or null) in `slot` and adds it to the module as `name`.
int add_type(PyObject* module, const char* name, PyObject* type, PyObject*& slot) noexcept {
    if (type == nullptr) {
        return -1;
    }
    // The slot takes over the caller's reference first; `PyModule_AddObjectRef` adds one of its
    // own. If adding fails, the type is still owned by the state and `clear` drops it.
    slot = type;
    return PyModule_AddObjectRef(module, name, type);
}

int exec_module(PyObject* module) noexcept {
    ModuleState& state = state_of(module);
    // The chain stops at the first failure, so no later type is made with an exception already
    // set. Slots not reached stay null, which `clear` accepts.
    if (add_type(module, "Values", make_values_type(module), state.values_type) != 0 ||
        add_type(module, "StopFlag", make_stop_flag_type(module), state.stop_flag_type) != 0 ||
        add_type(module, "ReadResult", make_read_result_type(), state.read_result_type) != 0 ||
        add_type(module, "InfoResult", make_info_result_type(), state.info_result_type) != 0) {
        return -1;
    }
    // No entry point looks this type up, so it has no slot: the local reference goes at the end
    // and the module's own keeps the type alive.
    const PyRef workers(make_workers_type(module));
    if (!workers || PyModule_AddObjectRef(module, "Workers", workers.get()) != 0) {
        return -1;
    }
    return 0;
}

int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    const ModuleState& state = state_of(module);
    // `Py_VISIT` skips null and returns from this function when the visitor asks to stop. A type
    // left out here would look referenced from outside, and a cycle through it would never be
    // collected.
    Py_VISIT(state.values_type);
    Py_VISIT(state.stop_flag_type);
    Py_VISIT(state.read_result_type);
    Py_VISIT(state.info_result_type);
    return 0;
}

int clear(PyObject* module) noexcept {
    ModuleState& state = state_of(module);
    // `Py_CLEAR` empties the slot before it drops the reference, so `clear` may run twice: for the
    // collector and again from `free_module`.
    Py_CLEAR(state.values_type);
    Py_CLEAR(state.stop_flag_type);
    Py_CLEAR(state.read_result_type);
    Py_CLEAR(state.info_result_type);
    return 0;
}

// Covers a module that is freed without the collector having cleared it.
void free_module(void* module) noexcept { clear(static_cast<PyObject*>(module)); }

// The second slot declares that the module does not rely on the interpreter lock, so importing it
// on a free-threaded build leaves the lock off. The state fits this: it is written while the
// module is set up or torn down, and the entry points only read it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Must be static: the interpreter keeps using it after `PyInit__native` returns. The size makes it
// allocate a separate `ModuleState` for each module object.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "lumdex_arrays._native",
    "The reader of lumdex_arrays; private to the package.",
    sizeof(ModuleState),
    methods,
    slots,
    traverse,
    clear,
    free_module,
};

} // namespace

} // namespace lumdex::arrays

// NOLINTNEXTLINE(bugprone-reserved-identifier): the interpreter looks for this name.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&lumdex::arrays::definition); }
