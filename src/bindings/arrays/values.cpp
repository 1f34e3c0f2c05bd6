/*
 * Hands a column of floats to Python through the buffer protocol. make_values moves the column
 * into a new object, and get_buffer then describes that storage to each consumer, taking a
 * reference to the object so that the floats outlive every view. The column is built and destroyed
 * by hand, because Python allocates and frees the memory around it.
 */
#include "bindings/arrays/values.hpp"

#include <new>
#include <utility>

namespace lumdex::arrays {

namespace {

struct ValuesObject {
    PyObject_HEAD reader::Column column;
    // Number of floats. Views receive the addresses of shape and stride, so both live in the
    // object and stay unchanged after make_values.
    Py_ssize_t shape;
    Py_ssize_t stride;
};

// An empty column has no storage; a buffer still points somewhere.
float empty_storage = 0.0F;

int get_buffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "a plot's values are read-only");
        // The buffer protocol requires a null obj on failure, so that the consumer releases
        // nothing.
        view->obj = nullptr;
        return -1;
    }
    auto* const values = reinterpret_cast<ValuesObject*>(self);
    const float* data = values->column.data();
    view->buf = const_cast<float*>(data != nullptr ? data : &empty_storage);
    view->obj = Py_NewRef(self);
    // Length in bytes: 3 values give 3 * 4 = 12.
    view->len = values->shape * static_cast<Py_ssize_t>(sizeof(float));
    view->readonly = 1;
    view->itemsize = sizeof(float);
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("f") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &values->shape : nullptr;
    // PyBUF_STRIDES includes the PyBUF_ND bit, so the whole mask is compared; a non-zero test
    // would also match a request for the shape alone.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &values->stride : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void deallocate(PyObject* self) noexcept {
    PyTypeObject* const type = Py_TYPE(self);
    // tp_free releases only raw memory, so the column's own storage has to go first.
    reinterpret_cast<ValuesObject*>(self)->column.~Column();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot values_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(get_buffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_tp_doc, const_cast<char*>("One parameter's values: a read-only buffer of binary32 "
                                  "(format 'f'), the storage the reader filled.")},
    {0, nullptr},
};

PyType_Spec values_spec = {
    "lumdex_arrays._native.Values",
    sizeof(ValuesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    values_slots,
};

} // namespace

PyObject* make_values_type(PyObject* module) noexcept {
    return PyType_FromModuleAndSpec(module, &values_spec, nullptr);
}

PyRef make_values(PyObject* type, reader::Column& column) noexcept {
    auto* const typed = reinterpret_cast<PyTypeObject*>(type);
    PyRef object(typed->tp_alloc(typed, 0));
    if (!object) {
        return nullptr;
    }
    auto* const values = reinterpret_cast<ValuesObject*>(object.get());
    // Read before the move, which may leave the column empty. If the allocation above fails, the
    // caller's column is untouched.
    const auto size = static_cast<Py_ssize_t>(column.size());
    new (&values->column) reader::Column(std::move(column));
    values->shape = size;
    values->stride = sizeof(float);
    return object;
}

} // namespace lumdex::arrays
