#pragma once
// The UTF-8 text of a Python str, for messages.

#include "module/py_ref.hpp"

#include <optional>
#include <string>

namespace lumdex::binding {

/** The UTF-8 form of a str. Unpaired surrogates, which have none, each become U+FFFD (through
 *  the "surrogatepass" bytes). Nothing, with an exception set, when even that fails. */
std::optional<std::string> lossy_utf8(PyObject* text);

} // namespace lumdex::binding
