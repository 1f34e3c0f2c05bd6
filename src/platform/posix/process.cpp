// Facts about the calling process and thread.

#include "platform/platform.hpp"

#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

namespace lumdex::platform {

// The system call itself: glibc has a gettid() wrapper only from 2.30, and the widely installable
// wheels are built against 2.28.
std::uint64_t thread_id() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

[[noreturn]] void abort_process() noexcept { std::abort(); }

} // namespace lumdex::platform
