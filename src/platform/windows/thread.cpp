#include "platform/platform.hpp"

#include <windows.h>

#include <process.h>

#include <bit>

namespace lumdex::platform {

namespace {

unsigned __stdcall run(void* start) noexcept {
    const auto& what = *static_cast<const Thread::Start*>(start);
    what.entry(what.argument);
    return 0;
}

} // namespace

std::optional<Thread> Thread::start(const Start& start, std::size_t stack_bytes) noexcept {
    // The C runtime's own start, so that its per-thread state is set up; the size reserves
    // the stack rather than committing it.
    const std::uintptr_t handle =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run, const_cast<Start*>(&start),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        return std::nullopt;
    }
    return Thread(std::bit_cast<HANDLE>(handle));
}

void Thread::join() noexcept {
    if (handle_ != nullptr) {
        HANDLE const handle = std::exchange(handle_, nullptr);
        ::WaitForSingleObject(handle, INFINITE);
        ::CloseHandle(handle);
    }
}

void Thread::detach() noexcept {
    if (handle_ != nullptr) {
        ::CloseHandle(std::exchange(handle_, nullptr));
    }
}

} // namespace lumdex::platform
