// Stack traces of the calling thread, and names for their frames.

#include "platform/platform.hpp"
#include "platform/windows/own_symbols.hpp"
#include "platform/windows/utf16.hpp"

#include <windows.h>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <optional>

namespace lumdex::platform {

namespace {

// The module (executable or DLL) that holds an address; modules are never closed through
// this handle, so its reference count is left alone.
HMODULE module_holding(const void* address) noexcept {
    HMODULE module = nullptr;
    constexpr DWORD flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (::GetModuleHandleExW(flags, static_cast<LPCWSTR>(address), &module) == 0) {
        return nullptr;
    }
    return module;
}

// The module that holds this code.
HMODULE own_module() noexcept { return module_holding(reinterpret_cast<const void*>(&own_module)); }

std::wstring module_path(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got =
            ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (got == 0) {
            return {};
        }
        if (got < path.size()) {
            path.resize(got);
            return path;
        }
        // Cut short: the path fills the buffer.
        constexpr std::size_t longest_path = 32768;
        if (path.size() >= longest_path) {
            return {};
        }
        path.resize(path.size() * 2);
    }
}

// Its symbols, read on the first report that names frames and kept, as the module stays loaded
// for the life of the process. A read that fails (the file could not be mapped, or memory ran
// out) is not kept: the next report tries again. Null while no read has succeeded.
const OwnSymbols* own_symbols(HMODULE own) {
    static std::mutex lock;
    static std::optional<OwnSymbols> kept;
    const std::lock_guard<std::mutex> guard(lock);
    if (!kept) {
        const std::wstring path = module_path(own);
        std::optional<OwnSymbols> read = path.empty() ? std::nullopt : OwnSymbols::read(path);
        if (read) {
            kept.emplace(std::move(*read));
        }
    }
    return kept ? &*kept : nullptr;
}

std::string demangled(const char* name) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

} // namespace

// Not inlined, so that its own frame is the one left out.
[[gnu::noinline]] StackTrace capture_stack_trace(std::uint32_t skip) noexcept {
    constexpr std::uint32_t most_skipped = 8;
    const std::uint32_t left_out = 1 + (skip < most_skipped ? skip : most_skipped);
    StackTrace trace;
    const std::uint32_t got =
        ::RtlCaptureStackBackTrace(left_out, StackTrace::capacity, trace.frames.data(), nullptr);
    // The walk can go on past the thread's first frame (Wine's does); no frame returns to 0.
    while (trace.size < got && trace.frames[trace.size] != nullptr) {
        ++trace.size;
    }
    return trace;
}

FrameDescription describe_frame(void* return_address) {
    // A return address may point just past the end of a call at the end of a function.
    const void* const inside = static_cast<const char*>(return_address) - 1;
    FrameDescription frame;
    const HMODULE module = module_holding(inside);
    if (module == nullptr) {
        return frame;
    }
    frame.object = to_utf8(module_path(module));
    frame.offset =
        reinterpret_cast<std::uintptr_t>(return_address) - reinterpret_cast<std::uintptr_t>(module);
    const HMODULE own = own_module();
    frame.own = module == own;
    // Other modules' internal functions are named nowhere in memory; their exports would name
    // the nearest exported function instead, which is wrong as often as not.
    if (frame.own) {
        const OwnSymbols* symbols = own_symbols(own);
        const std::string_view name =
            symbols != nullptr ? symbols->function_at(frame.offset - 1) : std::string_view{};
        if (!name.empty()) {
            frame.name = demangled(std::string(name).c_str());
        }
    }
    return frame;
}

} // namespace lumdex::platform
