// Facts about the calling process: its environment, and how it ends at once.

#include "platform/platform.hpp"

#include <cstdlib>
#include <unistd.h>

namespace lumdex::platform {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

[[noreturn]] void abort_process() noexcept { std::abort(); }

std::uint64_t process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

} // namespace lumdex::platform
