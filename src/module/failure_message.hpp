#pragma once

#include "reader/read_failure.hpp"

#include <string>

namespace lumdex::binding {

/** The one text of a failure: the exception's argument and the report's message line. */
std::string failure_message(const reader::ReadFailure& failure);

} // namespace lumdex::binding
