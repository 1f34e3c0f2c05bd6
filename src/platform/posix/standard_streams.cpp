// Standard output and standard error, written straight to their descriptors so that nothing
// the interpreter buffers is mixed into or flushed before our bytes.

#include "platform/platform.hpp"

#include <cerrno>
#include <unistd.h>

namespace lumdex::platform {

namespace {

Result<void, IoError> write_all(int fd, std::string_view bytes) noexcept {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(IoError::os(errno));
        }
        if (written == 0) {
            return failed(write_zero_error);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

// A closed stream is no error: the bytes have nowhere to go.
Result<void, IoError> write_stream(int fd, std::string_view bytes) noexcept {
    Result<void, IoError> result = write_all(fd, bytes);
    if (!result && result.error().is_os() && result.error().code() == EBADF) {
        return {};
    }
    return result;
}

} // namespace

Result<void, IoError> write_stdout(std::string_view bytes) noexcept {
    return write_stream(STDOUT_FILENO, bytes);
}

void write_stderr(std::string_view bytes) noexcept { (void)write_all(STDERR_FILENO, bytes); }

Result<void, IoError> write_stderr_checked(std::string_view bytes) noexcept {
    return write_stream(STDERR_FILENO, bytes);
}

} // namespace lumdex::platform
