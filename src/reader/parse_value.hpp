#pragma once

#include "reader/parse_float_error.hpp"

#include <string_view>

namespace lumdex::reader {

struct ValueResult {
    float value = 0.0F;
    ParseFloatError error = ParseFloatError::Empty;
    bool ok = false;
    explicit operator bool() const noexcept { return ok; }
};

/** The binary32 value of a decimal text: optional sign, digits with an optional point, an
 *  optional exponent; or "inf", "infinity", "nan" in any case. The exact decimal number is
 *  rounded once, to nearest with ties to even, whatever its number of digits or the size of
 *  its exponent; overflow gives infinity and underflow zero, both of the text's sign. Empty
 *  for the empty text, Invalid for any other text outside the grammar. Does not allocate. */
ValueResult parse_value(std::string_view text) noexcept;

} // namespace lumdex::reader
