#pragma once

#include "reader/column.hpp"
#include "reader/storage_allocator.hpp"

#include <vector>

namespace lumdex::reader {

/** One column for each parameter after the first. */
using ColumnTable = std::vector<Column, StorageAllocator<Column>>;

/** What a plot file holds: parameter 0's values, and one column for each further parameter. */
struct PlotData {
    Column first_column; // one value per timestep block, in file order
    ColumnTable other_columns;
};

} // namespace lumdex::reader
