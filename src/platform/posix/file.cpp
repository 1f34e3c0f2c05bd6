// Files on POSIX systems.

#include "platform/platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace lumdex::platform {

SystemPath system_path(std::string_view utf8) { return SystemPath(utf8); }

File& File::operator=(File&& other) noexcept {
    // Without this check, self-assignment would close the descriptor and then keep nothing.
    if (this != &other) {
        if (handle_ >= 0) {
            ::close(handle_);
        }
        handle_ = std::exchange(other.handle_, no_file_handle);
        position_ = other.position_;
        sequential_ = other.sequential_;
    }
    return *this;
}

File::~File() {
    // Don't retry close on EINTR: the descriptor is released either way on Linux.
    if (handle_ >= 0) {
        ::close(handle_);
    }
}

Result<File, IoError> File::open(SystemPathView path, RetryPolicy retry) {
    if (path.find('\0') != std::string_view::npos) {
        return failed(nul_in_path_error);
    }
    // The view need not end in a NUL, which the system call requires.
    const std::string terminated(path);
    int fd = -1;
    do {
        fd = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR && retry());
    if (fd < 0) {
        return failed(IoError::os(errno));
    }
    // From here `file` owns the descriptor, so the failing returns below close it; the error code
    // is read before that happens.
    File file{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return failed(IoError::os(errno));
    }
    // Opening a directory read-only succeeds on POSIX, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) {
        return failed(IoError::os(EISDIR));
    }
    return file;
}

Result<std::size_t, int> File::read(char* buffer, std::size_t size, RetryPolicy retry) noexcept {
    ssize_t got = -1;
    if (!sequential_ &&
        position_ <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        do {
            got = ::pread(handle_, buffer, size, static_cast<off_t>(position_));
        } while (got < 0 && errno == EINTR && retry());
        if (got >= 0) {
            // Moves on by what was read, not by what was asked for: at 100, a read that gets 40
            // bytes leaves the position at 140.
            position_ += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        // ESPIPE means the file cannot be read by offset. The failed pread took no bytes, so the
        // plain read below starts with nothing lost, and the flag sends later calls straight
        // there.
        if (errno != ESPIPE) {
            return failed(errno);
        }
        sequential_ = true;
    }
    do {
        got = ::read(handle_, buffer, size);
    } while (got < 0 && errno == EINTR && retry());
    if (got < 0) {
        return failed(errno);
    }
    return static_cast<std::size_t>(got);
}

Result<std::size_t, int> File::read_at(char* buffer, std::size_t size,
                                       std::uint64_t offset) const noexcept {
    // A larger offset does not fit `off_t`; no file reaches that far, so it counts as past the
    // end.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::size_t{0};
    }
    ssize_t got = -1;
    // Neither `position_` nor the descriptor's offset is used or changed, which lets several
    // threads read at once.
    do {
        got = ::pread(handle_, buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return failed(errno);
    }
    return static_cast<std::size_t>(got);
}

std::optional<std::uint64_t> File::regular_size() const noexcept {
    struct stat info {};
    if (::fstat(handle_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

} // namespace lumdex::platform
