#pragma once

#include "failure/read_failure.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace lumdex::failure {

/** The one text of a failure: the exception's argument and the report's message line. */
std::string failure_message(const ReadFailure& failure);

/** "memory allocation of N bytes failed", or without the size when it is not known; composed
 *  without the heap, which may still be short. */
struct RefusedMemoryText {
    char text[64];
    std::size_t size;
    std::string_view view() const noexcept { return {text, size}; }
};
RefusedMemoryText refused_memory_text(std::optional<std::size_t> bytes) noexcept;

} // namespace lumdex::failure
