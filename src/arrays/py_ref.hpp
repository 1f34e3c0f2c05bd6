#pragma once

#include <Python.h>

#include <memory>

namespace lumdex::arrays {

struct DecRef {
    void operator()(PyObject* object) const noexcept { Py_DECREF(object); }
};

/** An owned (strong) reference, dropped only with the interpreter lock held; `.release()` hands
 *  it to the interpreter. */
using PyRef = std::unique_ptr<PyObject, DecRef>;

} // namespace lumdex::arrays
