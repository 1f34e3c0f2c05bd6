// Facts about the calling process: its environment, and how it ends at once.

#include "platform/platform.hpp"

#include <cstdlib>

namespace lumdex::platform {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

[[noreturn]] void abort_process() noexcept { std::abort(); }

} // namespace lumdex::platform
