/*
 * Turns a refused request's size into a thrown failure carrying a trace.
 */
#include "reader/storage_allocator.hpp"

#include "reader/failure_trace.hpp"

namespace lumdex::reader {

void refuse_allocation(std::size_t bytes) { throw AllocationFailure{bytes, failure_trace()}; }

} // namespace lumdex::reader
