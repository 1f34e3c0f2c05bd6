#pragma once

#include <cstdint>

namespace lumdex::reader {

/** Why a text is not a value: it was empty, or it is outside the number grammar. */
enum class ParseFloatError : std::uint8_t { Empty, Invalid };

} // namespace lumdex::reader
