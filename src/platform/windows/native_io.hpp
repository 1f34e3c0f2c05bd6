#pragma once
// Synchronous reads and writes through the native calls, whose status tells the end of a file
// and pending I/O apart from failures.

#include "platform/result.hpp"

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>

namespace lumdex::platform {

/** One read at the handle's current position, waited for when the system leaves it pending:
 *  the byte count, 0 at the end of the file and for a broken pipe (its writer is gone), or
 *  the Windows error code. */
Result<std::size_t, int> read_native(HANDLE handle, char* buffer, std::size_t size) noexcept;

/** `read_native` at `offset` instead of the current position (which then moves past what was
 *  read); several threads may read one handle so at once. */
Result<std::size_t, int> read_native_at(HANDLE handle, char* buffer, std::size_t size,
                                        std::uint64_t offset) noexcept;

/** One write at the handle's current position, waited for when pending: the bytes taken, or
 *  the Windows error code. */
Result<std::size_t, int> write_native(HANDLE handle, const char* bytes, std::size_t size) noexcept;

} // namespace lumdex::platform
