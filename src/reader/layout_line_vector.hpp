#pragma once
// The vector ways behind `layout_line_values_for` and `layout_block_values_for`, in a file of
// their own (`layout_line_vector.cpp`) that a build with LUMDEX_VECTOR off leaves out.

#include "reader/layout_line.hpp"

#include <cstddef>

namespace lumdex::reader {

/** The vector way for lines of fields `width` bytes wide: one of `KnownWidths`, on an x86-64
 *  processor with AVX2; nullptr for any other width or processor. */
LayoutLineValues vector_line_way(std::size_t width) noexcept;

/** As `vector_line_way`, for blocks. */
LayoutBlockValues vector_block_way(std::size_t width) noexcept;

} // namespace lumdex::reader
