// Files on Windows.

#include "platform/platform.hpp"
#include "platform/windows/native_io.hpp"
#include "platform/windows/utf16.hpp"

#include <windows.h>

#include <string>

namespace lumdex::platform {

namespace {

// A full path the system takes as it is stays so; a longer one gets the long-path form, which
// names the same file once the path is full and normalised.
std::wstring long_path_form(std::wstring full) {
    constexpr std::size_t longest_plain = MAX_PATH - 1; // units before the terminator
    constexpr std::wstring_view verbatim = L"\\\\?\\";
    constexpr std::wstring_view device = L"\\\\.\\";
    constexpr std::wstring_view unc = L"\\\\";
    if (full.size() <= longest_plain || full.starts_with(verbatim) || full.starts_with(device)) {
        return full;
    }
    if (full.starts_with(unc)) {
        return std::wstring(L"\\\\?\\UNC\\") + full.substr(unc.size());
    }
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        return std::wstring(verbatim) + full;
    }
    return full;
}

// Relative paths resolved against the current directory, `.` and `..` folded, as the system
// would before opening.
Result<std::wstring, IoError> full_path(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        ::SetLastError(0);
        const DWORD got =
            ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (got == 0) {
            const DWORD code = ::GetLastError();
            if (code != 0) {
                return failed(IoError::os(static_cast<std::int32_t>(code)));
            }
            return path;
        }
        if (got < full.size()) {
            full.resize(got);
            return long_path_form(std::move(full));
        }
        full.resize(got); // the room it needs, terminator included
    }
}

} // namespace

SystemPath system_path(std::string_view utf8) { return to_utf16(utf8); }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_file_handle) {
            ::CloseHandle(handle_);
        }
        handle_ = std::exchange(other.handle_, no_file_handle);
    }
    return *this;
}

File::~File() {
    if (handle_ != no_file_handle) {
        ::CloseHandle(handle_);
    }
}

// Windows has no interrupted calls, so `retry` is never asked.
Result<File, IoError> File::open(SystemPathView path, RetryPolicy /*retry*/) {
    if (path.find(L'\0') != SystemPathView::npos) {
        return failed(nul_in_path_error);
    }
    const Result<std::wstring, IoError> full = full_path(std::wstring(path));
    if (!full) {
        return failed(full.error());
    }
    // No security attributes: the handle is not inherited. Flags 0: synchronous reads.
    const HANDLE handle = ::CreateFileW(full.value().c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return failed(IoError::os(static_cast<std::int32_t>(::GetLastError())));
    }
    return File{handle};
}

Result<std::size_t, int> File::read(char* buffer, std::size_t size,
                                    RetryPolicy /*retry*/) noexcept {
    return read_native(handle_, buffer, size);
}

Result<std::size_t, int> File::read_at(char* buffer, std::size_t size,
                                       std::uint64_t offset) const noexcept {
    return read_native_at(handle_, buffer, size, offset);
}

std::optional<std::uint64_t> File::regular_size() const noexcept {
    if (::GetFileType(handle_) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    FILE_STANDARD_INFO info{};
    if (!::GetFileInformationByHandleEx(handle_, FileStandardInfo, &info, sizeof info) ||
        info.Directory || info.EndOfFile.QuadPart < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
}

} // namespace lumdex::platform
