// Facts about the calling process and thread.

#include "platform/platform.hpp"

#include <cstdlib>
#include <unistd.h>

namespace lumdex::platform {

std::uint64_t thread_id() noexcept { return static_cast<std::uint64_t>(::gettid()); }

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

[[noreturn]] void abort_process() noexcept { std::abort(); }

} // namespace lumdex::platform
