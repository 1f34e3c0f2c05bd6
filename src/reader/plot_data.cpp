/*
 * Manages the storage of a growable array of floats and makes the table of such columns. Small
 * blocks come from the C heap and large ones from the platform's page calls. Which of the two
 * holds a block is not stored but worked out again from the capacity, so `capacity_` must always
 * be the exact count the block was obtained with.
 */
#include "reader/plot_data.hpp"

#include "failure/read_failure.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace lumdex::reader {

namespace {

// Columns of this many bytes or more are kept in pages of their own.
constexpr std::size_t paged_bytes = std::size_t{64} << 10;

// With 4-byte floats the switch comes at 65536 / 4 = 16384 values: 16383 are still on the heap.
constexpr bool is_paged(std::size_t capacity) noexcept {
    return capacity * sizeof(float) >= paged_bytes;
}

// The most values a column holds: its bytes stay within a ptrdiff_t.
constexpr std::size_t largest_capacity = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(float);

} // namespace

Column& Column::operator=(Column&& other) noexcept {
    if (this != &other) {
        // Without the self-check above, this would free the very block about to be taken over.
        release();
        values_ = other.values_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.values_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

void Column::release() noexcept {
    if (values_ != nullptr) {
        if (is_paged(capacity_)) {
            platform::release_pages(values_, capacity_ * sizeof(float));
        } else {
            std::free(values_);
        }
    }
    values_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// `values` must not point into this column, since growing may move or free its block. With 3 of 4
// places used and 6 values to add, capacity goes 4, 8, 16.
void Column::append(const float* values, std::size_t count) {
    if (count == 0) {
        return;
    }
    while (capacity_ - size_ < count) {
        grow();
    }
    std::memcpy(values_ + size_, values, count * sizeof(float));
    size_ += count;
}

// Drops the old values and leaves the column empty with room for `size` values, which `append` can
// then fill without growing.
void Column::allocate_exactly(std::size_t size) {
    release();
    if (size == 0) {
        return;
    }
    if (size > largest_capacity) {
        failure::refuse_allocation(std::numeric_limits<std::size_t>::max());
    }
    const std::size_t bytes = size * sizeof(float);
    void* storage = is_paged(size) ? platform::allocate_pages(bytes) : std::malloc(bytes);
    if (storage == nullptr) {
        failure::refuse_allocation(bytes);
    }
    values_ = static_cast<float*>(storage);
    capacity_ = size;
}

void Column::grow() {
    // Checked before doubling, so neither the new capacity nor its byte count can overflow.
    if (capacity_ > largest_capacity / 2) {
        failure::refuse_allocation(std::numeric_limits<std::size_t>::max());
    }
    const std::size_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
    const std::size_t bytes = capacity * sizeof(float);
    const std::size_t old_bytes = capacity_ * sizeof(float);
    void* grown = nullptr;
    if (!is_paged(capacity)) {
        grown = std::realloc(values_, bytes);
    } else if (is_paged(capacity_)) {
        grown = platform::resize_pages(values_, old_bytes, bytes);
    } else {
        // Crossing from heap to pages, as from 8192 to 16384 values: `realloc` cannot do this, so
        // the values are copied and the old block freed.
        grown = platform::allocate_pages(bytes);
        if (grown != nullptr && values_ != nullptr) {
            std::memcpy(grown, values_, size_ * sizeof(float));
            std::free(values_);
        }
    }
    if (grown == nullptr) {
        failure::refuse_allocation(bytes);
    }
    values_ = static_cast<float*>(grown);
    capacity_ = capacity;
}

ColumnTable make_column_table(std::uint64_t count, const failure::FailurePlace& place) {
    // Compared in 64 bits, before the cast could cut the count short where `size_t` is narrower.
    if (count > max_column_table_entries) {
        throw failure::ReadFailure(failure::ReadFailure::CapacityCheck{},
                                   std::source_location::current(), place);
    }
    return ColumnTable(static_cast<std::size_t>(count));
}

} // namespace lumdex::reader
