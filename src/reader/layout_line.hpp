#pragma once
// The values of a whole value line, or of all value lines of a block, in the plot layout.
//
// A value line is nearly always ten fields in the plot layout, and its values are settled by the
// short way. Where the processor has 256-bit integer vectors, and the build has the vector ways
// (the CMake option LUMDEX_VECTOR, `layout_line_vector.cpp`), whole lines of fields of the
// `KnownWidths` are checked and converted four fields at a time, and a block's lines together,
// so that the last two fields of one line and of the next fill one group of four; everywhere
// else field by field. A line either way takes gets the same values from both; any field not in
// the layout, or not settled by the short way, refuses the line (or the block), which the reader
// then reads as any other. The vector way also refuses a few lines that the other takes (a field
// whose product lies near a midpoint and is not an integer), which costs those lines time and
// nothing else.
//
// A field in the layout holds only digits, the point, blanks, signs and the exponent marker,
// so a line whose fields all pass is plain ASCII and holds no line feed.

#include "reader/field_value.hpp"
#include "reader/field_width.hpp"

#include <cstddef>
#include <cstdint>

namespace lumdex::reader {

/** Bytes after a line's last field that `LayoutLineValues` may read (and ignore). */
inline constexpr std::size_t layout_line_slack = 16;

/** True only when each of the `fields` fields of `Width` bytes at `text` passes
 *  `plot_layout_value`, with its values in `values[0 .. fields - 1]`; false for every other
 *  line (and, the vector way, for the few near a midpoint said above), with `values`
 *  unspecified. `fields` is 1 to 10; `values` has room for 12, and `layout_line_slack` bytes
 *  after the fields must be readable. Does not allocate. */
using LayoutLineValues = bool (*)(const char* text, std::uint32_t fields, float* values) noexcept;

/** The field-by-field way. */
template <std::size_t Width>
bool layout_line_values(const char* text, std::uint32_t fields, float* values) noexcept {
    static_assert(LayoutWidths::holds(Width));
    bool all = true;
    for (std::uint32_t k = 0; k < fields; ++k) {
        all &= plot_layout_value<Width>(text + std::size_t{k} * Width, values[k]);
    }
    return all;
}

/** The fastest way this build has on this processor, for fields of `width` bytes: for the
 *  `KnownWidths` the vector way where `has_vector_layout_way` says so, else field by field; for
 *  the other `LayoutWidths` always field by field. nullptr for any other width, which has no
 *  layout way: the reader asks only for `LayoutWidths` and reads lines of other widths without
 *  one. */
LayoutLineValues layout_line_values_for(std::size_t width) noexcept;

/** `LayoutLineValues` for the value lines of a whole block of `count` parameters: line i at
 *  `lines[i]` holds parameters 10 i to 10 i + 9, the last line the rest. True only when every
 *  line passes, with parameter p's value in `values[p]`; `values` has room for `count` + 3,
 *  and `layout_line_slack` bytes after each line's fields must be readable. */
using LayoutBlockValues = bool (*)(const char* const* lines, std::uint32_t count,
                                   float* values) noexcept;

/** The field-by-field way. */
template <std::size_t Width>
bool layout_block_values(const char* const* lines, std::uint32_t count, float* values) noexcept {
    bool all = true;
    for (std::uint32_t first = 0; first < count; first += 10, ++lines) {
        const std::uint32_t fields = count - first < 10 ? count - first : 10;
        all &= layout_line_values<Width>(*lines, fields, values + first);
    }
    return all;
}

/** As `layout_line_values_for`, for blocks: nullptr outside `LayoutWidths`. */
LayoutBlockValues layout_block_values_for(std::size_t width) noexcept;

/** Whether the `_for` ways for `width` are vector ways: only the `KnownWidths` have one, and
 *  only in a build with LUMDEX_VECTOR on, on a processor with AVX2. */
bool has_vector_layout_way(std::size_t width) noexcept;

} // namespace lumdex::reader
