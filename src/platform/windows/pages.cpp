// Page storage from VirtualAlloc. Windows cannot move committed pages to a larger range, so
// growth copies into a new block.

#include "platform/platform.hpp"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace lumdex::platform {

void* allocate_pages(std::size_t bytes) noexcept {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* resize_pages(void* block, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    void* const moved = allocate_pages(new_bytes);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, old_bytes < new_bytes ? old_bytes : new_bytes);
    release_pages(block, old_bytes);
    return moved;
}

// No call makes committed pages present; one byte of each page within the range is read and
// written back.
void populate_pages(void* block, std::size_t bytes) noexcept {
    constexpr std::uintptr_t page = 4096;
    auto* const bytes_of = static_cast<volatile unsigned char*>(block);
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    std::size_t at = 0;
    while (at < bytes) {
        bytes_of[at] = bytes_of[at];
        at = (start + at) / page * page + page - start;
    }
}

void release_pages(void* block, std::size_t /*bytes*/) noexcept {
    (void)::VirtualFree(block, 0, MEM_RELEASE);
}

} // namespace lumdex::platform
