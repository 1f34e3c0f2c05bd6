#pragma once

#include <Python.h>

#include <memory>

// Shared by both bindings, so it lives in their common namespace.
namespace lumdex {

struct DecRef {
    void operator()(PyObject* object) const noexcept { Py_DECREF(object); }
};

/** An owned (strong) reference, dropped only with the interpreter lock held; `.release()` hands
 *  it to the interpreter. */
using PyRef = std::unique_ptr<PyObject, DecRef>;

} // namespace lumdex
