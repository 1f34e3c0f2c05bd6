#pragma once

#include <vector>

namespace lumdex::reader {

/** The values of one parameter, one per timestep block, in file order. */
using Column = std::vector<float>;

/** What a plot file holds: parameter 0's values, and one column for each further parameter. */
struct PlotData {
    Column first_column;
    std::vector<Column> other_columns;
};

} // namespace lumdex::reader
