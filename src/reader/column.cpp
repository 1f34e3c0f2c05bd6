#include "reader/column.hpp"

#include "platform/platform.hpp"
#include "reader/storage_allocator.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace lumdex::reader {

namespace {

// Columns of this many bytes or more are kept in pages of their own.
constexpr std::size_t paged_bytes = std::size_t{64} << 10;

constexpr bool is_paged(std::size_t capacity) noexcept {
    return capacity * sizeof(float) >= paged_bytes;
}

// The reader appends value n of every column in turn. Were all large columns to start on a
// page boundary, those values would fall in one cache set, which holds only a few lines; so
// each starts at its own cache line of its first page, after an unused stretch (the stagger),
// chosen from the column's place in memory. The stagger is kept as the storage's offset into
// its page, below the smallest page size there is.
constexpr std::size_t stagger_lines = 64;
constexpr std::size_t cache_line = 64;
constexpr std::size_t stagger_limit = stagger_lines * cache_line;

std::size_t stagger_of(const void* column) noexcept {
    return reinterpret_cast<std::uintptr_t>(column) / sizeof(Column) % stagger_lines * cache_line;
}

std::size_t stagger_in(const float* values) noexcept {
    return reinterpret_cast<std::uintptr_t>(values) % stagger_limit;
}

char* pages_of(float* values) noexcept {
    return reinterpret_cast<char*>(values) - stagger_in(values);
}

} // namespace

Column& Column::operator=(Column&& other) noexcept {
    if (this != &other) {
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
            platform::release_pages(pages_of(values_),
                                    stagger_in(values_) + capacity_ * sizeof(float));
        } else {
            std::free(values_);
        }
    }
    values_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void Column::grow() {
    constexpr std::size_t largest = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(float);
    if (capacity_ > largest / 2) {
        refuse_allocation(std::numeric_limits<std::size_t>::max());
    }
    const std::size_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
    const std::size_t bytes = capacity * sizeof(float);
    const std::size_t old_bytes = capacity_ * sizeof(float);
    float* grown = nullptr;
    if (!is_paged(capacity)) {
        grown = static_cast<float*>(std::realloc(values_, bytes));
    } else if (is_paged(capacity_)) {
        const std::size_t stagger = stagger_in(values_);
        void* pages =
            platform::resize_pages(pages_of(values_), stagger + old_bytes, stagger + bytes);
        grown = pages == nullptr ? nullptr
                                 : reinterpret_cast<float*>(static_cast<char*>(pages) + stagger);
    } else {
        const std::size_t stagger = stagger_of(this);
        void* pages = platform::allocate_pages(stagger + bytes);
        grown = pages == nullptr ? nullptr
                                 : reinterpret_cast<float*>(static_cast<char*>(pages) + stagger);
        if (grown != nullptr && values_ != nullptr) {
            std::memcpy(grown, values_, size_ * sizeof(float));
            std::free(values_);
        }
    }
    if (grown == nullptr) {
        refuse_allocation(bytes);
    }
    values_ = grown;
    capacity_ = capacity;
}

} // namespace lumdex::reader
