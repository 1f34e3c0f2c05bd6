#include "reader/kept_columns.hpp"

#include <utility>

namespace lumdex::reader {

namespace {

// A drain's worth of every column stays within about 8 MiB (or 4 blocks of a very wide file).
constexpr std::size_t drain_bytes = std::size_t{8} << 20;

} // namespace

std::size_t blocks_within(std::uint32_t count, std::size_t bytes) noexcept {
    std::size_t at = 4;
    // With 10 parameters and 8 MiB, `at` stops at 131072, about 5 MiB; doubling again would pass
    // the limit.
    while (2 * at * count * sizeof(float) <= bytes) {
        at *= 2;
    }
    return at;
}

KeptColumns::KeptColumns(std::vector<std::uint32_t> selected, std::uint32_t count, std::size_t at)
    : BlockDrain(at != 0 ? at : blocks_within(count, drain_bytes)), selected_(std::move(selected)),
      kept_(selected_.size()) {}

void KeptColumns::drain(PlotData& data) {
    const std::size_t size = data.first_column.size();
    for (std::size_t i = 0; i < selected_.size(); ++i) {
        const Column& from = data.column(selected_[i]);
        kept_[i].append(from.data(), size);
    }
    data.first_column.resize_in_room(0);
    for (Column& column : data.other_columns) {
        column.resize_in_room(0);
    }
}

} // namespace lumdex::reader
