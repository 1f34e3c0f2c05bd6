// Growth of page storage: mremap moves the pages instead of copying them. Pages made present
// in one call: a write fault for each page takes the page-table lock that every thread
// writing nearby pages shares.

#include "platform/platform.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14
#endif

namespace lumdex::platform {

namespace {

std::atomic<bool> populate_missing{false};

void touch_pages(void* block, std::size_t bytes, std::size_t page) noexcept {
    auto* const bytes_of = static_cast<volatile unsigned char*>(block);
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    // The range's first byte, then the first byte of each page that starts within it.
    std::size_t at = 0;
    while (at < bytes) {
        bytes_of[at] = bytes_of[at];
        at = (start + at) / page * page + page - start;
    }
}

} // namespace

void* resize_pages(void* block, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    void* moved = ::mremap(block, old_bytes, new_bytes, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

void populate_pages(void* block, std::size_t bytes) noexcept {
    if (bytes == 0) {
        return;
    }
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (!populate_missing.load(std::memory_order_relaxed)) {
        // madvise takes a range from a page's start.
        const std::size_t into_page = reinterpret_cast<std::uintptr_t>(block) % page;
        char* const first = static_cast<char*>(block) - into_page;
        if (::madvise(first, into_page + bytes, MADV_POPULATE_WRITE) == 0) {
            return;
        }
        if (errno != EINVAL) {
            return; // memory not there now: the writes fault it in
        }
        populate_missing.store(true, std::memory_order_relaxed);
    }
    touch_pages(block, bytes, page);
}

} // namespace lumdex::platform
