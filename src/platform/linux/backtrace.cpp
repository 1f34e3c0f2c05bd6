// Stack traces of the calling thread, and names for their frames.

#include "platform/linux/own_symbols.hpp"
#include "platform/platform.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <memory>
#include <mutex>
#include <optional>

namespace lumdex::platform {

namespace {

struct LoadedObject {
    const link_map* map = nullptr;
    const char* path = nullptr;
    std::uintptr_t bias = 0;
};

LoadedObject object_holding(const void* address) noexcept {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        return {};
    }
    return {map, info.dli_fname, static_cast<std::uintptr_t>(map->l_addr)};
}

// The library (or executable) that holds this code.
LoadedObject own_object() noexcept {
    return object_holding(reinterpret_cast<const void*>(&own_object));
}

// Its symbols, read on the first report that names frames and kept, as the object stays loaded
// for the life of the process. A read that fails (the file could not be mapped, or memory ran
// out) is not kept: the next report tries again. Null while no read has succeeded.
const OwnSymbols* own_symbols(const LoadedObject& own) {
    static std::mutex lock;
    static std::optional<OwnSymbols> kept;
    const std::lock_guard<std::mutex> guard(lock);
    if (!kept && own.path != nullptr) {
        std::optional<OwnSymbols> read = OwnSymbols::read(own.path, own.bias);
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
    void* frames[StackTrace::capacity + most_skipped + 1];
    const std::uint32_t left_out = 1 + (skip < most_skipped ? skip : most_skipped);
    const int got = ::backtrace(frames, static_cast<int>(StackTrace::capacity + left_out));
    StackTrace trace;
    for (int i = static_cast<int>(left_out); i < got; ++i) {
        trace.frames[trace.size++] = frames[i];
    }
    return trace;
}

FrameDescription describe_frame(void* return_address) {
    // A return address may point just past the end of a call at the end of a function.
    const void* const inside = static_cast<const char*>(return_address) - 1;
    const auto address = reinterpret_cast<std::uintptr_t>(inside);
    FrameDescription frame;
    const LoadedObject object = object_holding(inside);
    if (object.map == nullptr) {
        return frame;
    }
    frame.object = object.path != nullptr ? object.path : "";
    frame.offset = address + 1 - object.bias;
    const LoadedObject own = own_object();
    frame.own = object.map == own.map;
    if (frame.own) {
        // The dynamic symbols would name the nearest exported function instead: wrong here.
        const OwnSymbols* symbols = own_symbols(own);
        const std::string_view name = symbols != nullptr ? symbols->function_at(address) : "";
        if (!name.empty()) {
            frame.name = demangled(std::string(name).c_str());
        }
        return frame;
    }
    Dl_info info{};
    if (::dladdr(inside, &info) != 0 && info.dli_sname != nullptr) {
        frame.name = demangled(info.dli_sname);
    }
    return frame;
}

} // namespace lumdex::platform
