// Page storage from anonymous private mappings; growth moves the pages with mremap.

#include "platform/platform.hpp"

#include <sys/mman.h>

namespace lumdex::platform {

namespace {

// From here on a block is worth backing with transparent huge pages (2 MiB on x86-64).
constexpr std::size_t huge_page_block = std::size_t{4} << 20;

void offer_huge_pages(void* block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    if (bytes >= huge_page_block) {
        // Only advice: a kernel without huge pages leaves the block in small pages.
        (void)::madvise(block, bytes, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

} // namespace

void* allocate_pages(std::size_t bytes) noexcept {
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    offer_huge_pages(block, bytes);
    return block;
}

void* resize_pages(void* block, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    void* moved = ::mremap(block, old_bytes, new_bytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
        return nullptr;
    }
    offer_huge_pages(moved, new_bytes);
    return moved;
}

void release_pages(void* block, std::size_t bytes) noexcept { (void)::munmap(block, bytes); }

} // namespace lumdex::platform
