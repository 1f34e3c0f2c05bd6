// The exceptions a failure becomes: NativePanic for a failure, MemoryError for a refused
// memory request; and the way back, for a NativePanic raised by Python code the call ran.

#include "bindings/lumdex/native_panic.hpp"

#include "bindings/lumdex/python_cause.hpp"
#include "failure/failure_message.hpp"
#include "failure/failure_report.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace lumdex::binding {

namespace {

constexpr const char* type_name = "native_runtime.NativePanic";
constexpr const char* type_doc =
    "\n"
    "The exception raised when native code called from Python fails fatally.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

std::atomic<PyObject*> type_cell{nullptr};
std::mutex type_once_lock;

PyRef missing_exception_error() {
    PyRef text(PyUnicode_FromString("attempted to fetch exception but none was set"));
    if (!text) {
        fail_null_object();
    }
    PyObject* error = PyObject_CallOneArg(PyExc_SystemError, text.get());
    if (error == nullptr) {
        fail_null_object();
    }
    return PyRef(error);
}

// The exception as it stands, without the NativePanic test (for when no such type exists yet).
PyRef take_raised_exception() {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return missing_exception_error();
    }
    return PyRef(raised);
}

// The text of a NativePanic coming back out of Python code.
std::string resumed_message(PyObject* exception) {
    PyRef text(PyObject_Str(exception));
    if (!text) {
        PyRef discarded = take_current_exception();
        return "Unwrapped panic from Python code";
    }
    std::optional<std::string> utf8 = lossy_utf8(text.get());
    if (!utf8) {
        fail_null_object();
    }
    return std::move(*utf8);
}

void write_resume_line(std::string_view line, const std::source_location& where) {
    if (const auto written = platform::write_stderr_checked(line); !written) {
        throw failure::ReadFailure(failure::ReadFailure::PrintCheck{"stderr", written.error()},
                                   where);
    }
}

// A NativePanic raised by Python code that this call ran: show it where Python shows errors,
// then end the call with the same text. It has been shown, so it gets no report of its own.
[[noreturn]] void
resume_fetched_failure(PyRef exception,
                       std::source_location where = std::source_location::current()) {
    std::string message = resumed_message(exception.get());
    write_resume_line(
        "--- resuming a native failure after fetching a NativePanic from Python ---\n", where);
    write_resume_line("Python stack trace below:\n", where);
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
    failure::ReadFailure failure(failure::ReadFailure::CompleteText{std::move(message)}, where);
    failure.mark_resumed();
    throw failure;
}

} // namespace

PyObject* failure_exception_type() {
    if (PyObject* type = type_cell.load(std::memory_order_acquire)) {
        return type;
    }
    // Never wait for the once-lock while holding the interpreter lock: the thread creating the
    // type may itself be waiting for the interpreter lock.
    PyThreadState* state = PyEval_SaveThread();
    std::unique_lock<std::mutex> once(type_once_lock);
    PyEval_RestoreThread(state);
    if (PyObject* type = type_cell.load(std::memory_order_acquire)) {
        return type;
    }
    PyObject* type = PyErr_NewExceptionWithDoc(type_name, type_doc, PyExc_BaseException, nullptr);
    if (type == nullptr) {
        PyRef cause = take_raised_exception();
        once.unlock();
        failure::fail("Failed to initialize new exception type.", python_cause(std::move(cause)));
    }
    type_cell.store(type, std::memory_order_release);
    return type;
}

PyRef take_current_exception() {
    PyRef exception = take_raised_exception();
    if (reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) == failure_exception_type()) {
        resume_fetched_failure(std::move(exception));
    }
    return exception;
}

void fail_null_object(std::source_location where) {
    if (PyErr_Occurred() != nullptr) {
        PyErr_WriteUnraisable(nullptr);
    }
    throw failure::ReadFailure(failure::ReadFailure::Context{"PyObject pointer is null"}, where);
}

namespace {

// What is left when memory runs out while a failure is turned into an exception: a MemoryError
// with the plain text and its line on standard error, or, when not even its text can be made,
// the interpreter's own MemoryError and nothing written.
void raise_memory_fallback() noexcept {
    constexpr const char* text = "memory allocation failed";
    PyObject* value = PyUnicode_FromString(text);
    if (value == nullptr) {
        PyErr_Clear();
        PyErr_NoMemory();
        return;
    }
    failure::write_report_line(text);
    PyErr_SetObject(PyExc_MemoryError, value);
    Py_DECREF(value);
}

// After the interpreter failed to create an object of the conversion: refused memory falls
// back, anything else is the null-object failure, which ends the process at the boundary.
void fall_back_or_fail() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        raise_memory_fallback();
        return;
    }
    fail_null_object();
}

} // namespace

void convert_failure(const failure::ReadFailure& failure) {
    std::optional<std::string> message;
    try {
        message.emplace(failure::failure_message(failure));
    } catch (const std::bad_alloc&) {
        raise_memory_fallback();
        return;
    }
    if (!failure.resumed()) {
        failure::write_failure_report(*message, failure.where(), failure.trace());
    }
    PyObject* type = failure_exception_type();
    PyRef type_ref(Py_NewRef(type));
    PyRef text(
        PyUnicode_FromStringAndSize(message->data(), static_cast<Py_ssize_t>(message->size())));
    if (!text) {
        return fall_back_or_fail();
    }
    PyRef arguments(PyTuple_New(1));
    if (!arguments) {
        return fall_back_or_fail();
    }
    PyTuple_SET_ITEM(arguments.get(), 0, text.release());
    PyErr_SetObject(type, arguments.get());
}

void convert_refused_memory(std::optional<std::size_t> bytes, const platform::StackTrace& trace) {
    const failure::RefusedMemoryText text = failure::refused_memory_text(bytes);
    PyRef value(PyUnicode_FromStringAndSize(text.text, static_cast<Py_ssize_t>(text.size)));
    if (!value) {
        PyErr_Clear();
        return raise_memory_fallback();
    }
    failure::write_refused_memory_report(text.view(), trace);
    PyErr_SetObject(PyExc_MemoryError, value.get());
}

} // namespace lumdex::binding
