#pragma once
// Python objects in failure messages: the text of a str, and an exception that caused a
// failure, with its description in the failure's message.

#include "bindings/py_ref.hpp"
#include "failure/read_failure.hpp"

#include <memory>
#include <optional>
#include <string>

namespace lumdex::binding {

/** The UTF-8 form of a str. Unpaired surrogates, which have none, each become U+FFFD (through
 *  the "surrogatepass" bytes). Nothing, with an exception set, when even that fails. */
std::optional<std::string> lossy_utf8(PyObject* text);

class PythonExceptionCause final : public failure::ExternalCause {
public:
    explicit PythonExceptionCause(PyRef exception) : exception_(std::move(exception)) {}
    /** "PyErr { type: .., value: .., traceback: .. }"; needs the interpreter lock. */
    std::string describe() const override;

private:
    PyRef exception_;
};

inline std::shared_ptr<const failure::ExternalCause> python_cause(PyRef exception) {
    return std::make_shared<const PythonExceptionCause>(std::move(exception));
}

} // namespace lumdex::binding
