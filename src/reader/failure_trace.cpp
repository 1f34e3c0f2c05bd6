/*
 * Captures a stack trace only if an environment variable asks for it. The answer is cached in one
 * atomic byte shared by all threads, so later calls skip the lookup.
 */
#include "reader/failure_trace.hpp"

#include <atomic>
#include <string_view>

namespace lumdex::reader {

namespace {

// Outside the enumerators' values 0 to 2, so it cannot be mistaken for a mode.
constexpr std::uint8_t not_read = 0xFF;
std::atomic<std::uint8_t> setting{not_read};

BacktraceMode read_switch() {
    const auto value = platform::environment_variable("LUMDEX_BACKTRACE");
    if (!value || *value == "0") {
        return BacktraceMode::off;
    }
    return *value == "full" ? BacktraceMode::full : BacktraceMode::brief;
}

} // namespace

BacktraceMode backtrace_mode() {
    const std::uint8_t current = setting.load(std::memory_order_acquire);
    if (current != not_read) {
        return static_cast<BacktraceMode>(current);
    }
    // Two threads reading the switch at once agree on whichever value was stored first.
    std::uint8_t expected = not_read;
    const auto read = static_cast<std::uint8_t>(read_switch());
    if (setting.compare_exchange_strong(expected, read, std::memory_order_acq_rel)) {
        return static_cast<BacktraceMode>(read);
    }
    // The failed exchange has put the other thread's stored value into `expected`.
    return static_cast<BacktraceMode>(expected);
}

// Not inlined, so it keeps a stack frame of its own.
[[gnu::noinline]] platform::StackTrace failure_trace() {
    if (backtrace_mode() == BacktraceMode::off) {
        return {};
    }
    return platform::capture_stack_trace(1);
}

} // namespace lumdex::reader
