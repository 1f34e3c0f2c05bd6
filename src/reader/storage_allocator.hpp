#pragma once
// The allocator of the reader's own storage: lines gathered across buffer refills, the column
// table, the block way's scratch and the token list of the header line (columns take theirs
// straight from the system). When the system refuses a
// request, the call ends with a failure that says how many bytes were asked for, instead of an
// anonymous std::bad_alloc.

#include "failure/read_failure.hpp"

#include <cstddef>
#include <new>

namespace lumdex::reader {

template <class T>
class StorageAllocator {
public:
    using value_type = T;

    StorageAllocator() noexcept = default;
    template <class U>
    StorageAllocator(const StorageAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t count) {
        // The containers check `count` against max_size(), so the product does not overflow.
        const std::size_t bytes = count * sizeof(T);
        void* storage = ::operator new(bytes, std::nothrow);
        if (storage == nullptr) {
            failure::refuse_allocation(bytes);
        }
        return static_cast<T*>(storage);
    }

    void deallocate(T* storage, std::size_t /*count*/) noexcept {
        ::operator delete(static_cast<void*>(storage));
    }

    template <class U>
    bool operator==(const StorageAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

} // namespace lumdex::reader
