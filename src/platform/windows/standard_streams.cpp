// Standard output and standard error, written straight to the process's handles so that
// nothing the interpreter buffers is mixed into or flushed before our bytes. A console takes
// text, in UTF-16; any other handle takes the bytes.

#include "platform/platform.hpp"
#include "platform/windows/native_io.hpp"
#include "platform/windows/utf16.hpp"

#include <cstdint>

#include <windows.h>

namespace lumdex::platform {

namespace {

constexpr int error_invalid_handle = 6;
constexpr UINT utf8_code_page = 65001;

enum class Stream : std::uint8_t { output, error };

Result<void, IoError> write_bytes(HANDLE handle, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const Result<std::size_t, int> written = write_native(handle, bytes.data(), bytes.size());
        if (!written) {
            return failed(IoError::os(written.error()));
        }
        if (written.value() == 0) {
            return failed(write_zero_error);
        }
        bytes.remove_prefix(written.value() < bytes.size() ? written.value() : bytes.size());
    }
    return {};
}

// In pieces converted on the stack: the failure path writes here when memory has run out.
Result<void, IoError> write_console(HANDLE handle, std::string_view text) noexcept {
    wchar_t units[4096];
    while (!text.empty()) {
        const std::size_t count = utf16_piece(text, units, std::size(units));
        std::size_t done = 0;
        while (done < count) {
            DWORD written = 0;
            if (::WriteConsoleW(handle, units + done, static_cast<DWORD>(count - done), &written,
                                nullptr) == 0) {
                return failed(IoError::os(static_cast<std::int32_t>(::GetLastError())));
            }
            if (written == 0) {
                return failed(write_zero_error);
            }
            done += written;
        }
    }
    return {};
}

Result<void, IoError> write_stream(Stream stream, std::string_view bytes) noexcept {
    const HANDLE handle =
        ::GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    // A process without the stream drops the bytes: they have nowhere to go.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    Result<void, IoError> result;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode) != 0) {
        // Standard output keeps its bytes exact or fails; a report on standard error shows
        // what it can.
        if (stream == Stream::output && !is_utf8(bytes)) {
            return failed(console_not_utf8_error);
        }
        result = ::GetConsoleOutputCP() == utf8_code_page ? write_bytes(handle, bytes)
                                                          : write_console(handle, bytes);
    } else {
        result = write_bytes(handle, bytes);
    }
    // A handle closed behind our back is a missing stream too.
    if (!result && result.error().is_os() && result.error().code() == error_invalid_handle) {
        return {};
    }
    return result;
}

} // namespace

Result<void, IoError> write_stdout(std::string_view bytes) noexcept {
    return write_stream(Stream::output, bytes);
}

void write_stderr(std::string_view bytes) noexcept { (void)write_stream(Stream::error, bytes); }

Result<void, IoError> write_stderr_checked(std::string_view bytes) noexcept {
    return write_stream(Stream::error, bytes);
}

} // namespace lumdex::platform
