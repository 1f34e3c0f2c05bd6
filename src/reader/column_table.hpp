#pragma once

#include "reader/plot_data.hpp"

#include <cstdint>

namespace lumdex::reader {

/** The largest table of further columns: beyond it the table would take more than 2^31 - 1
 *  bytes at 12 bytes an entry, the size of a column record in the file's original layout. */
inline constexpr std::uint64_t max_column_table_entries = 178'956'970;

/** `count` empty columns, made at once. Throws the capacity check beyond the largest table. */
ColumnTable make_column_table(std::uint64_t count);

} // namespace lumdex::reader
