#pragma once
// What a plot file holds: one column of values for each parameter.
//
// A column starts without storage, has room for 4 values at its first append and doubles its
// room whenever it is full. Small columns live on the heap; once a column is large it lives in
// pages of its own, which the system can move when the column grows, so doubling does not copy
// what it holds.

#include "failure/read_failure.hpp"
#include "reader/storage_allocator.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumdex::reader {

/** The values of one parameter. */
class Column {
public:
    Column() noexcept = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    Column(Column&& other) noexcept
        : values_(other.values_), size_(other.size_), capacity_(other.capacity_) {
        other.values_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    Column& operator=(Column&& other) noexcept;
    ~Column() { release(); }

    /** Appends a value; a refused request for more room throws AllocationFailure. */
    void push_back(float value) {
        if (size_ == capacity_) {
            grow();
        }
        values_[size_++] = value;
    }

    /** Appends a value to a column that has room for it (size below capacity). */
    void push_back_in_room(float value) noexcept { values_[size_++] = value; }

    /** Appends `count` values, growing as often as they need; a refused request for more room
     *  throws AllocationFailure. */
    void append(const float* values, std::size_t count);

    /** Storage for exactly `size` values in place of any the column had, for values written
     *  through `data()` and then taken with `resize_in_room`: a read that knows the final
     *  size allocates once. A refused request throws AllocationFailure, the column left
     *  without storage. */
    void allocate_exactly(std::size_t size);

    /** Takes the values written in place up to `size`, which is at most the capacity. */
    void resize_in_room(std::size_t size) noexcept { size_ = size; }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] const float* data() const noexcept { return values_; }
    /** The storage, up to capacity, for values written in place before `resize_in_room`. */
    [[nodiscard]] float* data() noexcept { return values_; }
    float operator[](std::size_t index) const noexcept { return values_[index]; }

    /** Gives the storage back and leaves the column empty, without storage. */
    void release() noexcept;

private:
    void grow();

    float* values_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

/** One column for each parameter after the first. */
using ColumnTable = std::vector<Column, StorageAllocator<Column>>;

/** What a plot file holds: parameter 0's values, and one column for each further parameter. */
struct PlotData {
    Column first_column; // one value per timestep block, in file order
    ColumnTable other_columns;

    /** The column of parameter `parameter` (0 is the first; below the count). */
    Column& column(std::size_t parameter) noexcept {
        return parameter == 0 ? first_column : other_columns[parameter - 1];
    }
    [[nodiscard]] const Column& column(std::size_t parameter) const noexcept {
        return parameter == 0 ? first_column : other_columns[parameter - 1];
    }
};

/** The largest table of further columns: beyond it the table would take more than 2^31 - 1
 *  bytes at 12 bytes an entry, the size of a column record in the file's original layout. */
inline constexpr std::uint64_t max_column_table_entries = 178'956'970;

/** `count` empty columns, made at once. Throws the capacity check beyond the largest table, at
 *  `place` (the line that declares the count). */
ColumnTable make_column_table(std::uint64_t count, const failure::FailurePlace& place);

} // namespace lumdex::reader
