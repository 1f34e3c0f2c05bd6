#pragma once
// The field widths the reader has ways of its own for. A read takes whatever width it is given;
// these lists say which widths a first value line tells, which ones the plot-layout code reads
// with the width known to the compiler, and which ones have a vector way. Every switch on a
// width goes through them, so that a width added here is added everywhere or fails to compile.

#include <array>
#include <cstddef>

namespace lumdex::reader {

/** A list of widths, known to the compiler. */
template <std::size_t... Widths>
struct WidthList {
    static constexpr std::array<std::size_t, sizeof...(Widths)> values{Widths...};

    static constexpr bool holds(std::size_t width) noexcept { return ((width == Widths) || ...); }

    /** `each.template operator()<W>()` for the listed W equal to `width`, else `otherwise()`;
     *  both give the same type. */
    template <class Each, class Otherwise>
    static auto with(std::size_t width, Each&& each, Otherwise&& otherwise) {
        return with_from<0>(width, each, otherwise);
    }

    /** `each.template operator()<W>()` for every listed W, in order. */
    template <class Each>
    static void for_each(Each&& each) {
        (each.template operator()<Widths>(), ...);
    }

private:
    template <std::size_t I, class Each, class Otherwise>
    static auto with_from(std::size_t width, Each& each, Otherwise& otherwise) {
        if constexpr (I == sizeof...(Widths)) {
            return otherwise();
        } else {
            constexpr std::size_t listed = values[I];
            if (width == listed) {
                return each.template operator()<listed>();
            }
            return with_from<I + 1>(width, each, otherwise);
        }
    }
};

/** The two versions of the plot file: fields of 12 bytes (6 digits of precision) and of 15
 *  (9 digits), in that order. The widths a first value line tells, and those with a vector
 *  way. */
using KnownWidths = WidthList<12, 15>;

/** The widths of fields in the plot layout (a blank or sign, a digit, the point, width - 7
 *  digits, the exponent marker, its sign and two digits) that `plot_layout_value` reads: below
 *  12 bytes the marker falls among its first word's digits, above 15 the digits after the point
 *  fill more than one 8-byte word. */
using LayoutWidths = WidthList<12, 13, 14, 15>;

inline constexpr std::size_t shortest_layout_width = LayoutWidths::values.front();
inline constexpr std::size_t longest_layout_width = LayoutWidths::values.back();

static_assert(
    [] {
        for (const std::size_t width : KnownWidths::values) {
            if (!LayoutWidths::holds(width)) {
                return false;
            }
        }
        for (std::size_t width = shortest_layout_width; width <= longest_layout_width; ++width) {
            if (!LayoutWidths::holds(width)) {
                return false;
            }
        }
        return true;
    }(),
    "the known widths lie in the layout's, which have no gap");

} // namespace lumdex::reader
