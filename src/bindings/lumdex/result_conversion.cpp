#include "bindings/lumdex/result_conversion.hpp"

#include "bindings/lumdex/native_panic.hpp"

namespace lumdex::binding {

namespace {

// A float made as the interpreter makes one, without first looking in its free list: that
// list holds at most 100 floats, and looking costs a thread-state access per value.
PyObject* new_float(double value) {
    void* const memory = PyObject_Malloc(sizeof(PyFloatObject));
    if (memory == nullptr) {
        return PyErr_NoMemory();
    }
    PyObject* const object = PyObject_Init(static_cast<PyObject*>(memory), &PyFloat_Type);
    reinterpret_cast<PyFloatObject*>(object)->ob_fval = value;
    return object;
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
    column.release();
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
