/*
 * Decides once per process whether failures carry a stack trace, captures the trace, and turns it
 * into report text. Capture keeps only raw frames; names and offsets are looked up when one of the
 * two text functions runs, so a trace that is never printed costs no lookup. The mode is checked
 * at capture, while the text functions format whatever trace they are given.
 */
#include "failure/backtrace.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace lumdex::failure {

BacktraceMode backtrace_mode() {
    // Initialised once, under the guard of a function-local static, whichever thread asks first.
    static const BacktraceMode mode = [] {
        const auto value = platform::environment_variable("LUMDEX_BACKTRACE");
        if (!value || *value == "0") {
            return BacktraceMode::off;
        }
        // The match is exact: "1", "FULL" and the empty string all give brief.
        return *value == "full" ? BacktraceMode::full : BacktraceMode::brief;
    }();
    return mode;
}

// Not inlined, so that the frame left out is always this one.
[[gnu::noinline]] platform::StackTrace failure_trace() {
    if (backtrace_mode() == BacktraceMode::off) {
        return {};
    }
    return platform::capture_stack_trace(1);
}

namespace {

constexpr std::string_view heading = "stack backtrace:\n";
constexpr std::string_view brief_end = "note: some frames are omitted; run with "
                                       "`LUMDEX_BACKTRACE=full` for a verbose backtrace.\n";
constexpr std::string_view unknown_name = "<unknown>";

void append_number(std::string& out, std::uintptr_t value, int base) {
    // A 64-bit value needs at most 20 decimal or 16 hexadecimal digits, so the conversion cannot
    // run out of room and its error code is not looked at.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    out.append(digits, end);
}

// "  12: " with the index right-aligned, as wide as any trace of the largest capacity needs.
void append_index(std::string& out, std::uint32_t index) {
    // Index 7 gives "   7: " and 12 gives "  12: ", so the colons line up.
    out.append(index < 10 ? "   " : "  ");
    append_number(out, index, 10);
    out.append(": ");
}

} // namespace

std::string full_backtrace_text(const platform::StackTrace& trace) {
    std::string out(heading);
    for (std::uint32_t i = 0; i < trace.size; ++i) {
        const platform::FrameDescription frame = platform::describe_frame(trace.frames[i]);
        append_index(out, i);
        out.append("0x");
        append_number(out, reinterpret_cast<std::uintptr_t>(trace.frames[i]), 16);
        out.append(" - ");
        out.append(frame.name.empty() ? unknown_name : std::string_view(frame.name));
        out.append("\n             at ");
        out.append(frame.object.empty() ? unknown_name : std::string_view(frame.object));
        out.append(" + 0x");
        append_number(out, frame.offset, 16);
        out.push_back('\n');
    }
    return out;
}

std::string brief_backtrace_text(const platform::StackTrace& trace) {
    std::string out(heading);
    std::uint32_t shown = 0;
    for (std::uint32_t i = 0; i < trace.size; ++i) {
        const platform::FrameDescription frame = platform::describe_frame(trace.frames[i]);
        if (!frame.own) {
            continue;
        }
        // Counts only the frames printed: if frames 2, 5 and 6 are the module's own, they appear
        // as 0, 1 and 2, so these numbers do not match those of the full form.
        append_index(out, shown++);
        out.append(frame.name.empty() ? unknown_name : std::string_view(frame.name));
        out.push_back('\n');
    }
    out.append(brief_end);
    return out;
}

} // namespace lumdex::failure
