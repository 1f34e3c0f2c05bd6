#pragma once
// The few failures that cannot become an exception: each one ends the process at once.

#include "reader/read_failure.hpp"

#include <source_location>

namespace lumdex::binding {

/** A failure that escaped the conversion of another at a boundary: its report, then the
 *  boundary's own with the full trace. */
[[noreturn]] void abort_at_ffi_boundary(const reader::ReadFailure& escaped,
                                        const std::source_location& boundary) noexcept;

/** A failure in a function that must not let one pass: its report, then the function's own,
 *  then the closing line. */
[[noreturn]] void abort_non_unwinding(const reader::ReadFailure& escaped,
                                      const std::source_location& function) noexcept;

/** Anything other than a failure or a refused request reached a boundary. */
[[noreturn]] void abort_on_foreign_exception() noexcept;

} // namespace lumdex::binding
