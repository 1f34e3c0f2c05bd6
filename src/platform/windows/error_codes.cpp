// What a Windows error code means: its kind, by one table, and the system's text for it.

#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

namespace lumdex::platform {

namespace {

// One row of the table below. The codes are plain ints because both Win32 and socket (Winsock)
// numbers are looked up here, and several of them can share one kind.
struct CodeKind {
    int code;
    IoErrorKind kind;
};

using K = IoErrorKind;

// Every code not listed is Uncategorized, 32 (a sharing violation) among them.
constexpr CodeKind kinds_by_code[] = {
    {2, K::NotFound},
    {3, K::NotFound},
    {15, K::NotFound},
    {53, K::NotFound},
    {67, K::NotFound},
    {5, K::PermissionDenied},
    {10013, K::PermissionDenied},
    {10061, K::ConnectionRefused},
    {10054, K::ConnectionReset},
    {1232, K::HostUnreachable},
    {10065, K::HostUnreachable},
    {1231, K::NetworkUnreachable},
    {10051, K::NetworkUnreachable},
    {10053, K::ConnectionAborted},
    {10057, K::NotConnected},
    {10048, K::AddrInUse},
    {10049, K::AddrNotAvailable},
    {10050, K::NetworkDown},
    {109, K::BrokenPipe},
    {232, K::BrokenPipe},
    {80, K::AlreadyExists},
    {183, K::AlreadyExists},
    {10035, K::WouldBlock},
    {267, K::NotADirectory},
    {336, K::IsADirectory},
    {145, K::DirectoryNotEmpty},
    {19, K::ReadOnlyFilesystem},
    {1921, K::FilesystemLoop},
    {87, K::InvalidInput},
    {10022, K::InvalidInput},
    {121, K::TimedOut},
    {258, K::TimedOut},
    {594, K::TimedOut},
    {995, K::TimedOut},
    {1053, K::TimedOut},
    {1121, K::TimedOut},
    {1460, K::TimedOut},
    {5910, K::TimedOut},
    {7012, K::TimedOut},
    {7040, K::TimedOut},
    {8014, K::TimedOut},
    {8226, K::TimedOut},
    {9705, K::TimedOut},
    {10060, K::TimedOut},
    {13805, K::TimedOut},
    {15402, K::TimedOut},
    {15403, K::TimedOut},
    {39, K::StorageFull},
    {112, K::StorageFull},
    {132, K::NotSeekable},
    {1295, K::QuotaExceeded},
    {10069, K::QuotaExceeded},
    {223, K::FileTooLarge},
    {170, K::ResourceBusy},
    {1131, K::Deadlock},
    {17, K::CrossesDevices},
    {1142, K::TooManyLinks},
    {123, K::InvalidFilename},
    {161, K::InvalidFilename},
    {206, K::InvalidFilename},
    {120, K::Unsupported},
    {8, K::OutOfMemory},
    {14, K::OutOfMemory},
};

// The characters with the White_Space property; all lie in the Basic Multilingual Plane.
bool is_white_space(wchar_t unit) noexcept {
    // One UTF-16 unit is enough to decide, so the trimming loop can test the last unit alone; no
    // surrogate half falls in these ranges. The zero-width space 0x200B lies just past the 0x2000
    // to 0x200A run and is kept.
    return (unit >= 0x09 && unit <= 0x0D) || unit == 0x20 || unit == 0x85 || unit == 0xA0 ||
           unit == 0x1680 || (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 ||
           unit == 0x2029 || unit == 0x202F || unit == 0x205F || unit == 0x3000;
}

} // namespace

// A linear search, as the rows are grouped by kind and not sorted by code; if a code stood in two
// rows, the first would win. 183 gives AlreadyExists.
IoErrorKind error_kind(int code) noexcept {
    const auto* const found =
        std::find_if(std::begin(kinds_by_code), std::end(kinds_by_code),
                     [code](const CodeKind& entry) { return entry.code == code; });
    return found != std::end(kinds_by_code) ? found->kind : K::Uncategorized;
}

// Failing to find a text is no error to the caller: it gets a fallback sentence with the number in
// it.
std::string system_message(int code) {
    // Codes with the NT facility bit are NTSTATUS values, whose texts live in ntdll.
    constexpr DWORD nt_facility = 0x10000000;
    // Unsigned, so that the bit tests work on codes that are negative as an int.
    auto looked_up = static_cast<DWORD>(code);
    // No arguments are passed for inserts such as %1, so they must be left as they stand.
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const void* source = nullptr;
    if ((looked_up & nt_facility) != 0) {
        // Without the module handle the bit stays set and only the system's own table is searched.
        if (const HMODULE ntdll = ::GetModuleHandleW(L"NTDLL.DLL"); ntdll != nullptr) {
            looked_up &= ~nt_facility;
            flags |= FORMAT_MESSAGE_FROM_HMODULE;
            source = ntdll;
        }
    }
    // Taken after the bit is cleared and shown signed: 0xD0000022 is looked up as 0xC0000022 and
    // shown as -1073741790.
    const std::string shown = std::to_string(static_cast<std::int32_t>(looked_up));
    wchar_t buffer[2048];
    const DWORD units = ::FormatMessageW(flags, source, looked_up, 0, buffer,
                                         static_cast<DWORD>(std::size(buffer)), nullptr);
    // Also the way out when the text does not fit the buffer.
    if (units == 0) {
        const DWORD error = ::GetLastError();
        return "OS Error " + shown + " (FormatMessageW() returned error " + std::to_string(error) +
               ")";
    }
    std::wstring_view text(buffer, units);
    if (!is_utf16(text)) {
        return "OS Error " + shown + " (FormatMessageW() returned invalid UTF-16)";
    }
    // System texts usually end in a line break: "Access is denied.\r\n" goes from 19 units to 17.
    // A text of white space alone becomes empty.
    while (!text.empty() && is_white_space(text.back())) {
        text.remove_suffix(1);
    }
    return to_utf8(text);
}

} // namespace lumdex::platform
