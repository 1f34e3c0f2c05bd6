/*
 * Turns a Python str into UTF-8 bytes owned by C++, directly when it can and otherwise by a round
 * trip through bytes that replaces unpaired surrogates.
 */
#include "module/python_text.hpp"

namespace lumdex::binding {

std::optional<std::string> lossy_utf8(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    PyRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes) {
        return std::nullopt;
    }
    // After this step the text holds no surrogates, so they cannot make the last conversion fail.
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

} // namespace lumdex::binding
