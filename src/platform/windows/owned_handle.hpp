#pragma once
// The owner of one Windows handle: closed exactly once, when its owner goes.

#include <windows.h>

#include <utility>

namespace lumdex::platform {

class OwnedHandle {
public:
    OwnedHandle() noexcept = default;
    /** Takes `handle` over; both null and INVALID_HANDLE_VALUE mean none. */
    explicit OwnedHandle(HANDLE handle) noexcept
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~OwnedHandle() { close(); }

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    HANDLE get() const noexcept { return handle_; }
    /** Gives the handle up to a new owner. */
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

private:
    void close() noexcept {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
        }
    }

    HANDLE handle_ = nullptr;
};

} // namespace lumdex::platform
