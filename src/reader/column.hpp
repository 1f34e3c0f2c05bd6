#pragma once
// The values of one parameter. A column starts without storage, has room for 4 values at its
// first append and doubles its room whenever it is full. Small columns live on the heap;
// once a column is large it lives in pages of its own, which the system can move when the
// column grows, so doubling does not copy what it holds.

#include <cstddef>

namespace lumdex::reader {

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

} // namespace lumdex::reader
