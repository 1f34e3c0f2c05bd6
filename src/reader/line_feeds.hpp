#pragma once
// Counting the line feeds of a file's bytes, which is all a read in threads looks at in its
// first pass: it must keep up with the system's copy of the bytes.

#include <cstddef>
#include <cstdint>

namespace lumdex::reader {

/** The number of line feeds in `size` bytes at `bytes`. Does not allocate. */
std::uint64_t count_line_feeds(const char* bytes, std::size_t size) noexcept;

} // namespace lumdex::reader
