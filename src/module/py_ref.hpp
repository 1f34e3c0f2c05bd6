#pragma once

#include <Python.h>

#include <memory>

namespace lumdex::binding {

struct DecRef {
    void operator()(PyObject* object) const noexcept { Py_DECREF(object); }
};

/** An owned (strong) reference; `.release()` hands it to the interpreter. */
using PyRef = std::unique_ptr<PyObject, DecRef>;

} // namespace lumdex::binding
