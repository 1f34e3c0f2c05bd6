#pragma once
// The columns of a selection of parameters. A read still reads and checks every field, into a
// column for every parameter; this drain moves the selected ones' values out between blocks and
// drops the rest, so the unselected parameters never hold more than one drain's worth.

#include "reader/plot_data.hpp"
#include "reader/read_plot_file.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumdex::reader {

/** The drain's `at` for blocks of `count` values to hold about `bytes` (at least 4 blocks). */
std::size_t blocks_within(std::uint32_t count, std::size_t bytes) noexcept;

class KeptColumns final : public BlockDrain {
public:
    /** For the parameters `selected` (indices into a file of `count` parameters, each at most
     *  once), in that order; drained every `at` blocks (a power of two, at least 4), or by
     *  default every 8 MiB of values. */
    KeptColumns(std::vector<std::uint32_t> selected, std::uint32_t count, std::size_t at = 0);

    void drain(PlotData& data) override;

    /** One column for each selected parameter, in the selection's order. */
    ColumnTable& columns() noexcept { return kept_; }

    /** The selected parameters, in order. */
    [[nodiscard]] const std::vector<std::uint32_t>& selected() const noexcept { return selected_; }

private:
    std::vector<std::uint32_t> selected_;
    ColumnTable kept_;
};

} // namespace lumdex::reader
