// Python objects in failure messages: the text of a str, and an exception as a cause.

#include "bindings/lumdex/python_cause.hpp"

#include "text/quoted_text.hpp"

#include <optional>
#include <string>

namespace lumdex::binding {

// The strict conversion comes first, and only its failure, as on a lone surrogate, costs the round
// trip through bytes. Results are copied by length, so embedded NULs survive and the string
// outlives the buffer, which belongs to the Python object.
std::optional<std::string> lossy_utf8(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    // The calls below must not start with the first failure's exception still set.
    PyErr_Clear();
    PyRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes) {
        return std::nullopt;
    }
    PyRef decoded(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                       PyBytes_GET_SIZE(bytes.get()), "replace"));
    if (!decoded) {
        return std::nullopt;
    }
    const char* utf8 = PyUnicode_AsUTF8AndSize(decoded.get(), &size);
    if (utf8 == nullptr) {
        return std::nullopt;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

namespace {

// repr() of an object; where it fails, the failure is shown as unraisable and a stand-in
// names the object's type.
std::string repr_or_stand_in(PyObject* object) {
    PyRef text(PyObject_Repr(object));
    if (text) {
        if (std::optional<std::string> utf8 = lossy_utf8(text.get())) {
            return std::move(*utf8);
        }
    }
    // An exception is pending on both ways here, from repr() itself or from converting its text.
    // This shows and clears it, so the name lookup starts with none set.
    PyErr_WriteUnraisable(object);
    PyRef name(PyType_GetName(Py_TYPE(object)));
    const std::optional<std::string> type_name = name ? lossy_utf8(name.get()) : std::nullopt;
    if (!type_name) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return "<unprintable " + *type_name + " object>";
}

// The traceback as the interpreter prints it, through an in-memory text stream.
bool traceback_text(PyObject* traceback, std::string& out) {
    // Each false return leaves a Python exception set for describe() to show, and leaves `out`
    // untouched.
    PyRef io_name(PyUnicode_FromString("io"));
    if (!io_name) {
        return false;
    }
    PyRef io(PyImport_Import(io_name.get()));
    if (!io) {
        return false;
    }
    PyRef string_io_type(PyObject_GetAttrString(io.get(), "StringIO"));
    if (!string_io_type) {
        return false;
    }
    PyRef stream(PyObject_CallNoArgs(string_io_type.get()));
    if (!stream || PyTraceBack_Print(traceback, stream.get()) < 0) {
        return false;
    }
    PyRef getvalue(PyObject_GetAttrString(stream.get(), "getvalue"));
    if (!getvalue) {
        return false;
    }
    PyRef value(PyObject_CallNoArgs(getvalue.get()));
    if (!value) {
        return false;
    }
    // Python code can replace StringIO, so the result's type is not taken for granted; the
    // TypeError gives this false return its exception too.
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "'%T' object is not an instance of 'str'", value.get());
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (utf8 == nullptr) {
        return false;
    }
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

} // namespace

std::string PythonExceptionCause::describe() const {
    PyObject* exception = exception_.get();
    std::string out = "PyErr { type: ";
    out.append(repr_or_stand_in(reinterpret_cast<PyObject*>(Py_TYPE(exception))));
    out.append(", value: ");
    out.append(repr_or_stand_in(exception));
    out.append(", traceback: ");
    // Null here means that there is no traceback, not that the call failed.
    PyRef traceback(PyException_GetTraceback(exception));
    if (!traceback) {
        out.append("None");
    } else {
        std::string text;
        if (!traceback_text(traceback.get(), text)) {
            PyErr_WriteUnraisable(traceback.get());
            text = "<unformattable " + repr_or_stand_in(traceback.get()) + ">";
        }
        out.append("Some(");
        text::append_quoted_text(out, text);
        out.append(")");
    }
    out.append(" }");
    return out;
}

} // namespace lumdex::binding
