/*
 * Implements a Python object that carries one atomic bool and the exception type to raise once it
 * is set. Python creates it with that type and calls set(); a reader polls stop_flag_is_set
 * without the interpreter lock, then takes the lock and calls raise_stop. The bool never goes back
 * to false, so a flag serves for one stop. The rest is the bookkeeping of a garbage-collected heap
 * type, whose instances own a reference to their type as well as to the exception.
 */
#include "bindings/arrays/stop_flag.hpp"

#include <atomic>
#include <new>

namespace lumdex::arrays {

namespace {

struct StopFlagObject {
    PyObject_HEAD std::atomic<bool> set;
    PyObject* exception; // the type raised, a subclass of BaseException
};

StopFlagObject* flag_of(PyObject* self) noexcept { return reinterpret_cast<StopFlagObject*>(self); }

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* exception = nullptr;
    // Keywords are refused before the tuple is unpacked, and that path has no exception pending
    // yet; PyArg_UnpackTuple sets its own, which the inner test keeps.
    if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) ||
        !PyArg_UnpackTuple(args, "StopFlag", 1, 1, &exception)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "StopFlag() takes one exception type");
        }
        return nullptr;
    }
    if (!PyExceptionClass_Check(exception)) {
        PyErr_SetString(PyExc_TypeError, "StopFlag() takes an exception type");
        return nullptr;
    }
    PyRef object(type->tp_alloc(type, 0));
    if (!object) {
        return nullptr;
    }
    StopFlagObject* const flag = flag_of(object.get());
    // tp_alloc returns zeroed bytes, not a constructed object, so the atomic is built in place.
    new (&flag->set) std::atomic<bool>(false);
    flag->exception = Py_NewRef(exception);
    return object.release();
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // An instance of a heap type owns a reference to that type, which the collector has to count
    // to find cycles through it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(flag_of(self)->exception);
    return 0;
}

int clear(PyObject* self) noexcept {
    // Py_CLEAR nulls the field before it drops the reference, so code run by that drop finds null.
    // raise_stop allows for a cleared flag.
    Py_CLEAR(flag_of(self)->exception);
    return 0;
}

void deallocate(PyObject* self) noexcept {
    PyTypeObject* const type = Py_TYPE(self);
    // Untracked first, so that a collection cannot traverse an object being taken apart.
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* set_flag(PyObject* self, PyObject* /*unused*/) noexcept {
    // Relaxed order is enough: the bool is the whole message, and no other data is published with
    // it.
    flag_of(self)->set.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyObject* is_set(PyObject* self, PyObject* /*unused*/) noexcept {
    return PyBool_FromLong(flag_of(self)->set.load(std::memory_order_relaxed) ? 1 : 0);
}

PyMethodDef methods[] = {
    {"set", set_flag, METH_NOARGS, "Ends the reads that look at this flag, at their next read."},
    {"is_set", is_set, METH_NOARGS, "Whether the flag is set."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stop_flag_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(create)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("StopFlag(exception_type): set() ends the reads given it, "
                                  "which raise exception_type().")},
    {0, nullptr},
};

PyType_Spec stop_flag_spec = {
    "lumdex_arrays._native.StopFlag",
    sizeof(StopFlagObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    stop_flag_slots,
};

} // namespace

PyObject* make_stop_flag_type(PyObject* module) noexcept {
    return PyType_FromModuleAndSpec(module, &stop_flag_spec, nullptr);
}

bool stop_flag_is_set(PyObject* flag) noexcept {
    return flag_of(flag)->set.load(std::memory_order_relaxed);
}

void raise_stop(PyObject* flag) noexcept {
    PyObject* const exception = flag_of(flag)->exception;
    if (exception == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the read was stopped");
        return;
    }
    PyErr_SetNone(exception);
}

} // namespace lumdex::arrays
