#pragma once
// A memory request that the system refused: reported like a failure, raised as MemoryError.

#include "platform/platform.hpp"

#include <cstddef>
#include <optional>

namespace lumdex::binding {

/** Writes "memory allocation of N bytes failed" (without the size when it is not known) and the
 *  report's tail to standard error, and sets a MemoryError with the same text. Everything the
 *  call held has been released by then. */
void convert_refused_memory(std::optional<std::size_t> bytes, const platform::StackTrace& trace);

} // namespace lumdex::binding
