#pragma once

#include "reader/storage_allocator.hpp"

#include <vector>

namespace lumdex::reader {

/** The values of one parameter, one per timestep block, in file order. */
using Column = std::vector<float, StorageAllocator<float>>;

/** One column for each parameter after the first. */
using ColumnTable = std::vector<Column, StorageAllocator<Column>>;

/** What a plot file holds: parameter 0's values, and one column for each further parameter. */
struct PlotData {
    Column first_column;
    ColumnTable other_columns;
};

} // namespace lumdex::reader
