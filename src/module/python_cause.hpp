#pragma once
// A Python exception that caused a failure, and its description in the failure's message.

#include "module/py_ref.hpp"
#include "reader/read_failure.hpp"

#include <memory>

namespace lumdex::binding {

class PythonExceptionCause final : public reader::ExternalCause {
public:
    explicit PythonExceptionCause(PyRef exception) : exception_(std::move(exception)) {}
    /** "PyErr { type: .., value: .., traceback: .. }"; needs the interpreter lock. */
    std::string describe() const override;

private:
    PyRef exception_;
};

inline std::shared_ptr<const reader::ExternalCause> python_cause(PyRef exception) {
    return std::make_shared<const PythonExceptionCause>(std::move(exception));
}

} // namespace lumdex::binding
