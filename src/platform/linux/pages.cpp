// Growth of page storage: mremap moves the pages instead of copying them.

#include "platform/platform.hpp"

#include <sys/mman.h>

namespace lumdex::platform {

void* resize_pages(void* block, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    void* moved = ::mremap(block, old_bytes, new_bytes, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

} // namespace lumdex::platform
