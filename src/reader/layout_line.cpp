/*
 * Turns a field width known only at run time into a pointer to the reading function compiled for
 * that width. The vector way is asked first, the field-by-field template is the fallback, and a
 * width outside `LayoutWidths` gives nullptr.
 */
#include "reader/layout_line.hpp"

#include "reader/field_width.hpp"

// LUMDEX_VECTOR=0 (the CMake option off) builds without the vector ways, to test the reader as a
// processor without them runs it.
#if LUMDEX_VECTOR
#include "reader/layout_line_vector.hpp"
#endif

namespace lumdex::reader {

namespace {

#if !LUMDEX_VECTOR
// Always null, so the selection below falls back to field by field without conditionals of its
// own.
LayoutLineValues vector_line_way(std::size_t /*width*/) noexcept { return nullptr; }
LayoutBlockValues vector_block_way(std::size_t /*width*/) noexcept { return nullptr; }
#endif

// `with` deduces one return type from both outcomes, so the refusal must be a typed null pointer,
// not a bare nullptr.
LayoutLineValues no_line_way() noexcept { return nullptr; }
LayoutBlockValues no_block_way() noexcept { return nullptr; }

} // namespace

LayoutLineValues layout_line_values_for(std::size_t width) noexcept {
    return LayoutWidths::with(
        width,
        []<std::size_t Width>() -> LayoutLineValues {
            const LayoutLineValues vector = vector_line_way(Width);
            // Width 13, for example, has no vector way even with AVX2, so it gets
            // `layout_line_values<13>`.
            return vector != nullptr ? vector : &layout_line_values<Width>;
        },
        no_line_way);
}

LayoutBlockValues layout_block_values_for(std::size_t width) noexcept {
    return LayoutWidths::with(
        width,
        []<std::size_t Width>() -> LayoutBlockValues {
            const LayoutBlockValues vector = vector_block_way(Width);
            return vector != nullptr ? vector : &layout_block_values<Width>;
        },
        no_block_way);
}

// Asking the line way answers for blocks too: both vector lookups test the same processor feature
// and the same widths.
bool has_vector_layout_way(std::size_t width) noexcept { return vector_line_way(width) != nullptr; }

} // namespace lumdex::reader
