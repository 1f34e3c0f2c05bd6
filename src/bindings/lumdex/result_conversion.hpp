#pragma once

#include "bindings/py_ref.hpp"
#include "reader/plot_data.hpp"

namespace lumdex::binding {

/** The tuple (first column as a list of floats, list of the other columns' lists). Each column's
 *  storage is released as soon as its list is built. */
PyRef convert_plot_data(reader::PlotData& data);

} // namespace lumdex::binding
