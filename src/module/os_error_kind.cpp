// The kinds of the system's error numbers (errno values).

#include "module/io_error_text.hpp"

#include <cerrno>

namespace lumdex::binding {

// The cases use the errno macros, so the numbers follow the platform being built for. InvalidData,
// WriteZero, UnexpectedEof and Other appear in no case, so a system code never yields them.
reader::IoErrorKind kind_from_os_code(int code) noexcept {
    using K = reader::IoErrorKind;
    switch (code) {
    case ENOENT: return K::NotFound;
    // Both refusals share one kind, so the kind alone cannot tell them apart; the code still can.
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
    // Compiled only where the two macros differ. Where they are equal, as on Linux, a second label
    // with the same value would not compile.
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
    // Takes every number without a case, including 0 and negative values, so the function has an
    // answer for any int.
    default: return K::Uncategorized;
    }
}

} // namespace lumdex::binding
