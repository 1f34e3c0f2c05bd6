// Facts about the calling process and thread.

#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"

#include <windows.h>

#include <cstdlib>

namespace lumdex::platform {

std::uint64_t thread_id() noexcept { return ::GetCurrentThreadId(); }

// Thread names are for the tools of Linux.
void name_thread(const char* /*name*/) noexcept {}

std::uint64_t process_id() noexcept { return ::GetCurrentProcessId(); }

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name = to_utf16(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(0);
        const DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                    static_cast<DWORD>(value.size()));
        if (got == 0) {
            // 0 is also the length of a variable set to the empty text.
            if (::GetLastError() != 0) {
                return std::nullopt;
            }
            value.clear();
            break;
        }
        if (got < value.size()) {
            value.resize(got);
            break;
        }
        value.resize(got); // the room it needs, terminator included; asked again, as the
                           // variable may change meanwhile
    }
    return to_utf8(value);
}

[[noreturn]] void abort_process() noexcept {
    // Fail-fast: no exception handler, exit routine or buffered stream of the process runs.
    ::RaiseFailFastException(nullptr, nullptr, 0);
    std::abort(); // not reached
}

} // namespace lumdex::platform
