// What an errno value means: its kind, and the C library's text for it.

#include "platform/platform.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace lumdex::platform {

namespace {

// strerror_r comes in two shapes; these overloads accept whichever the C library declares.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
    // The int form reports success as zero with the text in `buffer`; any other result becomes
    // null, which tells `system_message` to make up its own text.
    return result == 0 ? buffer : nullptr;
}
// The pointer form may return a string of the library's own and leave `buffer` untouched, so only
// the returned pointer counts.
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string system_message(int code) {
    char buffer[512] = {};
    // The return type of `strerror_r` picks the overload, so no preprocessor test is needed. The
    // result may point into `buffer`, so it has to be copied into `message` before this function
    // returns.
    const char* text = message_of(::strerror_r(code, buffer, sizeof buffer), buffer);
    std::string message = text != nullptr ? text : "Unknown error " + std::to_string(code);
    // The emptiness test comes first because `back()` on an empty string is undefined; a text of
    // nothing but white space ends up empty.
    while (!message.empty() && is_trailing_space(message.back())) {
        message.pop_back();
    }
    return message;
}

IoErrorKind error_kind(int code) noexcept {
    using K = IoErrorKind;
    switch (code) {
    case ENOENT: return K::NotFound;
    // Two codes share this kind, so the kind alone cannot tell them apart; the code kept in the
    // os-form error still does.
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EHOSTUNREACH: return K::HostUnreachable;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ECONNABORTED: return K::ConnectionAborted;
    case ENOTCONN: return K::NotConnected;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case ENETDOWN: return K::NetworkDown;
    case EPIPE: return K::BrokenPipe;
    case EEXIST: return K::AlreadyExists;
    case EAGAIN: return K::WouldBlock;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since a repeated case value would not compile.
    case EWOULDBLOCK: return K::WouldBlock;
#endif
    case ENOTDIR: return K::NotADirectory;
    case EISDIR: return K::IsADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EROFS: return K::ReadOnlyFilesystem;
    case ELOOP: return K::FilesystemLoop;
    case ESTALE: return K::StaleNetworkFileHandle;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case ENOSPC: return K::StorageFull;
    case ESPIPE: return K::NotSeekable;
    case EDQUOT: return K::QuotaExceeded;
    case EFBIG: return K::FileTooLarge;
    case EBUSY: return K::ResourceBusy;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EDEADLK: return K::Deadlock;
    case EXDEV: return K::CrossesDevices;
    case EMLINK: return K::TooManyLinks;
    case ENAMETOOLONG: return K::InvalidFilename;
    case E2BIG: return K::ArgumentListTooLong;
    case EINTR: return K::Interrupted;
    case ENOSYS: return K::Unsupported;
    case ENOMEM: return K::OutOfMemory;
    case EINPROGRESS: return K::InProgress;
    // Every code without a case, zero included, ends here. Kinds such as `WriteZero` and
    // `InvalidData` have no case above: they occur only in message-form errors.
    default: return K::Uncategorized;
    }
}

} // namespace lumdex::platform
