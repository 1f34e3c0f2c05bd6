// The calling thread: its identifier, as Python's threading.get_native_id() gives it, and its name.

#include "platform/platform.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lumdex::platform {

// The system call itself: glibc has a gettid() wrapper only from 2.30, and the widely installable
// wheels are built against 2.28.
std::uint64_t thread_id() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

void name_thread(const char* name) noexcept { ::pthread_setname_np(::pthread_self(), name); }

} // namespace lumdex::platform
