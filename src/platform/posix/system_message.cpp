// The C library's text for an errno value.

#include "platform/platform.hpp"

#include <cstring>
#include <string>

namespace lumdex::platform {

namespace {

// strerror_r comes in two shapes; these overloads accept whichever the C library declares.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string system_message(int code) {
    char buffer[512] = {};
    const char* text = message_of(::strerror_r(code, buffer, sizeof buffer), buffer);
    std::string message = text != nullptr ? text : "Unknown error " + std::to_string(code);
    while (!message.empty() && is_trailing_space(message.back())) {
        message.pop_back();
    }
    return message;
}

} // namespace lumdex::platform
