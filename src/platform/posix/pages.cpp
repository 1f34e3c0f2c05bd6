// Page storage from anonymous private mappings; how they grow is the system's own (linux/).

#include "platform/platform.hpp"

#include <sys/mman.h>

namespace lumdex::platform {

void* allocate_pages(std::size_t bytes) noexcept {
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void release_pages(void* block, std::size_t bytes) noexcept { (void)::munmap(block, bytes); }

} // namespace lumdex::platform
