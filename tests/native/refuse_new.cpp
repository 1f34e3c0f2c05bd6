// A preload that makes the global operator new refuse on demand, to reach the paths a refused
// C++ allocation takes inside a call: the throwing forms throw std::bad_alloc, the nothrow
// forms return nullptr. Disarmed, every form forwards to malloc.
//
//   g++ -std=c++20 -shared -fPIC -O2 -o refuse_new.so refuse_new.cpp
//   LD_PRELOAD=./refuse_new.so python ...
//
// refuse_new_arm(n) grants the next n requests and refuses every one after them, until
// refuse_new_disarm(); refuse_new_arm_once(n) refuses only the one after them, so that a call
// that takes a refusal for something else and goes on shows. Counters are reset by each arm
// and can be read while armed or after.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<unsigned long> granted_left{0};
std::atomic<unsigned long> requests{0};
std::atomic<unsigned long> refused{0};
// Armed for a single refusal: every request after the refused one is granted again.
std::atomic<bool> refuse_once{false};

// Whether this request may be served; counts it while armed.
bool grant() noexcept {
    if (!armed.load(std::memory_order_acquire)) {
        return true;
    }
    requests.fetch_add(1, std::memory_order_relaxed);
    unsigned long left = granted_left.load(std::memory_order_relaxed);
    while (left > 0) {
        if (granted_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    if (refuse_once.load(std::memory_order_relaxed)) {
        unsigned long none = 0;
        return !refused.compare_exchange_strong(none, 1, std::memory_order_relaxed);
    }
    refused.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void* plain(std::size_t size) noexcept {
    if (!grant()) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* aligned(std::size_t size, std::align_val_t alignment) noexcept {
    if (!grant()) {
        return nullptr;
    }
    void* block = nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    if (posix_memalign(&block, align < sizeof(void*) ? sizeof(void*) : align,
                       size == 0 ? 1 : size) != 0) {
        return nullptr;
    }
    return block;
}

void* or_throw(void* block) {
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void arm(unsigned long grant_first, bool once) {
    armed.store(false, std::memory_order_release);
    refuse_once.store(once, std::memory_order_relaxed);
    granted_left.store(grant_first, std::memory_order_relaxed);
    requests.store(0, std::memory_order_relaxed);
    refused.store(0, std::memory_order_relaxed);
    armed.store(true, std::memory_order_release);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void refuse_new_arm(unsigned long grant_first) {
    arm(grant_first, false);
}

/** Grants the next n requests, refuses the one after them and grants every later one. */
__attribute__((visibility("default"))) void refuse_new_arm_once(unsigned long grant_first) {
    arm(grant_first, true);
}

__attribute__((visibility("default"))) void refuse_new_disarm() {
    armed.store(false, std::memory_order_release);
}

/** Requests refused since the last arm. */
__attribute__((visibility("default"))) unsigned long refuse_new_refused() {
    return refused.load(std::memory_order_relaxed);
}

/** Requests seen since the last arm, granted or refused. */
__attribute__((visibility("default"))) unsigned long refuse_new_requests() {
    return requests.load(std::memory_order_relaxed);
}

} // extern "C"

void* operator new(std::size_t size) { return or_throw(plain(size)); }
void* operator new[](std::size_t size) { return or_throw(plain(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return or_throw(aligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return or_throw(aligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return aligned(size, alignment);
}

// Every block above came from malloc or posix_memalign, so free releases all of them.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
