/*
 * Refuses a count above the limit before narrowing it to size_t, so the cast cannot lose a value.
 */
#include "reader/column_table.hpp"

#include "reader/read_failure.hpp"

namespace lumdex::reader {

ColumnTable make_column_table(std::uint64_t count) {
    if (count > max_column_table_entries) {
        throw ReadFailure(ReadFailure::CapacityCheck{}, std::source_location::current());
    }
    return ColumnTable(static_cast<std::size_t>(count));
}

} // namespace lumdex::reader
