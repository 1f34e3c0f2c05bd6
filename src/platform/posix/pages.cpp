// Page storage from anonymous private mappings; growth moves the pages with mremap.

#include "platform/platform.hpp"

#include <sys/mman.h>

namespace lumdex::platform {

void* allocate_pages(std::size_t bytes) noexcept {
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void* resize_pages(void* block, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    void* moved = ::mremap(block, old_bytes, new_bytes, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

void release_pages(void* block, std::size_t bytes) noexcept { (void)::munmap(block, bytes); }

} // namespace lumdex::platform
