/*
 * Runs threads with a chosen stack size on top of pthreads. `start` passes the caller's `Start` by
 * pointer to `run`, which calls its entry, and the new `Thread` keeps the pthread_t as pointer
 * bits. `join` and `detach` each give that handle up, so whichever comes first makes the other,
 * and the destructor's join, do nothing.
 */
#include "platform/platform.hpp"

#include <pthread.h>

#include <unistd.h>

#include <algorithm>
#include <bit>

namespace lumdex::platform {

namespace {

void* run(void* start) noexcept {
    const auto& what = *static_cast<const Thread::Start*>(start);
    what.entry(what.argument);
    return nullptr;
}

} // namespace

std::optional<Thread> Thread::start(const Start& start, std::size_t stack_bytes) noexcept {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return std::nullopt;
    }
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    // Raised to the system's minimum, then rounded up to whole pages, as some systems refuse other
    // sizes: with 4096-byte pages and a minimum of 16384, 20000 becomes 20480.
    const std::size_t stack = (std::max(stack_bytes, least) + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, stack);
    pthread_t thread{};
    const int code =
        pthread_create(&thread, &attributes, run, const_cast<Start*>(&start)); // read only
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        return std::nullopt;
    }
    static_assert(sizeof(pthread_t) == sizeof(void*));
    return Thread(std::bit_cast<void*>(thread));
}

void Thread::join() noexcept {
    if (handle_ != nullptr) {
        pthread_join(std::bit_cast<pthread_t>(std::exchange(handle_, nullptr)), nullptr);
    }
}

void Thread::detach() noexcept {
    if (handle_ != nullptr) {
        pthread_detach(std::bit_cast<pthread_t>(std::exchange(handle_, nullptr)));
    }
}

} // namespace lumdex::platform
