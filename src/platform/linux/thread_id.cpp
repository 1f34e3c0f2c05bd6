// The calling thread's identifier, as Python's threading.get_native_id() gives it.

#include "platform/platform.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace lumdex::platform {

// The system call itself: glibc has a gettid() wrapper only from 2.30, and the widely installable
// wheels are built against 2.28.
std::uint64_t thread_id() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

} // namespace lumdex::platform
