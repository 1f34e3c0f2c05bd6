#pragma once
// The record of a failed system or I/O operation. Each platform says which kind its error codes
// are (`error_kind`) and what their text is (`system_message`).

#include <cstdint>
#include <string_view>

namespace lumdex::platform {

// The order and spelling are part of the failure messages.
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    Other,
    Uncategorized,
};

/** Either the system's error code (os form) or a fixed kind and text (message form). */
class IoError {
public:
    constexpr IoError() noexcept = default;
    static constexpr IoError os(std::int32_t code) noexcept { return IoError{code}; }
    static constexpr IoError message(IoErrorKind kind, std::string_view text) noexcept {
        return IoError{kind, text};
    }

    constexpr bool is_os() const noexcept { return is_os_; }
    constexpr std::int32_t code() const noexcept { return code_; }
    constexpr IoErrorKind message_kind() const noexcept { return kind_; }
    constexpr std::string_view text() const noexcept { return text_; }

private:
    constexpr explicit IoError(std::int32_t code) noexcept : is_os_(true), code_(code) {}
    constexpr IoError(IoErrorKind kind, std::string_view text) noexcept
        : is_os_(false), kind_(kind), text_(text) {}

    bool is_os_ = true;
    std::int32_t code_ = 0;
    IoErrorKind kind_ = IoErrorKind::Other;
    std::string_view text_; // always a string literal
};

inline constexpr IoError invalid_utf8_error =
    IoError::message(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
// Kept word for word: callers may match on it.
inline constexpr IoError nul_in_path_error =
    IoError::message(IoErrorKind::InvalidInput, "strings passed to WinAPI cannot contain NULs");
inline constexpr IoError write_zero_error =
    IoError::message(IoErrorKind::WriteZero, "failed to write whole buffer");
// A Windows console takes text only: bytes that are not UTF-8 cannot be shown.
inline constexpr IoError console_not_utf8_error = IoError::message(
    IoErrorKind::InvalidData,
    "Windows stdio in console mode does not support writing non-UTF-8 byte sequences");

} // namespace lumdex::platform
