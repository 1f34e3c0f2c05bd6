#include "module/result_conversion.hpp"

#include "module/native_panic.hpp"

namespace lumdex::binding {

namespace {

// What PyFloat_FromDouble does, less its look into the free list of floats: while a result is
// built that list is empty, and looking costs about as much as the allocation. The object
// comes from the same allocator and is set up by the same initialiser, so the interpreter
// frees it like any other float. Returns NULL with MemoryError set when memory is refused.
PyObject* new_float(double value) noexcept {
    auto* object = static_cast<PyFloatObject*>(PyObject_Malloc(sizeof(PyFloatObject)));
    if (object == nullptr) {
        return PyErr_NoMemory();
    }
    PyObject* const initialised = PyObject_Init(reinterpret_cast<PyObject*>(object), &PyFloat_Type);
    object->ob_fval = value;
    return initialised;
}

// Lists are made at their final length and filled in place, never appended to.
PyRef column_to_list(reader::Column& column) {
    const auto size = static_cast<Py_ssize_t>(column.size());
    PyRef list(PyList_New(size));
    if (!list) {
        fail_null_object();
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* value = new_float(static_cast<double>(column[static_cast<std::size_t>(i)]));
        if (value == nullptr) {
            fail_null_object();
        }
        PyList_SET_ITEM(list.get(), i, value);
    }
    reader::Column().swap(column);
    return list;
}

} // namespace

PyRef convert_plot_data(reader::PlotData& data) {
    PyRef first = column_to_list(data.first_column);
    const auto count = static_cast<Py_ssize_t>(data.other_columns.size());
    PyRef others(PyList_New(count));
    if (!others) {
        fail_null_object();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(others.get(), i,
                        column_to_list(data.other_columns[static_cast<std::size_t>(i)]).release());
    }
    PyRef result(PyTuple_New(2));
    if (!result) {
        fail_null_object();
    }
    PyTuple_SET_ITEM(result.get(), 0, first.release());
    PyTuple_SET_ITEM(result.get(), 1, others.release());
    return result;
}

} // namespace lumdex::binding
