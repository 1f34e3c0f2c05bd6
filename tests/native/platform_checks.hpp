#pragma once
// What the platform checks of every system share: the harness that counts failed checks and
// reports each group, the layer's errors described, whole-file reads, and the checks whose
// logic holds everywhere (reads to the end, the reader on top, thread ids, page storage,
// backtraces, the abrupt end). Each system's check adds what is its own.

#include "failure/backtrace.hpp"
#include "failure/failure_message.hpp"
#include "failure/read_failure.hpp"
#include "platform/platform.hpp"
#include "reader/read_plot_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumdex_check {

namespace platform = lumdex::platform;
using platform::IoError;
using platform::IoErrorKind;

// ---- the harness ------------------------------------------------------------------------

inline int failed = 0;

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failed;
        std::printf("  FAILED: %s\n", what.c_str());
    }
}

inline void group(const char* name, const std::function<void()>& body) {
    const int before = failed;
    body();
    std::printf("%s: %s\n", name, failed == before ? "ok" : "FAILED");
    std::fflush(stdout);
}

inline std::string describe(const IoError& error) {
    if (error.is_os()) {
        return "os error " + std::to_string(error.code());
    }
    return "message \"" + std::string(error.text()) + "\"";
}

inline bool same(const IoError& a, const IoError& b) {
    return a.is_os() == b.is_os() &&
           (a.is_os() ? a.code() == b.code()
                      : a.message_kind() == b.message_kind() && a.text() == b.text());
}

/** The last line, and the exit status: 0 when every check passed. */
inline int verdict() {
    if (failed != 0) {
        std::printf("%d platform checks failed\n", failed);
        return 1;
    }
    std::printf("every platform check passes\n");
    return 0;
}

// ---- opening and reading ----------------------------------------------------------------

/** A path the layer must refuse to open, with the error and kind it must give. */
template <class Path>
struct OpenRefusal {
    const char* what;
    Path path;
    IoError want;
    IoErrorKind kind;
};

template <class Path>
void check_refused(const OpenRefusal<Path>& refusal) {
    const auto opened = platform::File::open(refusal.path, platform::retry_at_once);
    if (opened) {
        check(false, std::string(refusal.what) + ": opened");
        return;
    }
    check(same(opened.error(), refusal.want), std::string(refusal.what) + ": got " +
                                                  describe(opened.error()) + ", want " +
                                                  describe(refusal.want));
    const IoErrorKind kind = opened.error().is_os() ? platform::error_kind(opened.error().code())
                                                    : opened.error().message_kind();
    check(kind == refusal.kind,
          std::string(refusal.what) + ": kind " + std::to_string(static_cast<int>(kind)));
}

/** What the file holds, read through the layer in whole-buffer requests. */
struct ReadOutcome {
    std::string bytes;
    std::vector<std::size_t> sizes; // of every read, the final 0 included
    std::optional<int> error;
};

inline ReadOutcome read_all(platform::File& file,
                            platform::RetryPolicy retry = platform::retry_at_once,
                            std::size_t request = 8192) {
    ReadOutcome outcome;
    std::vector<char> buffer(request);
    for (int reads = 0; reads < 100000; ++reads) {
        const auto got = file.read(buffer.data(), buffer.size(), retry);
        if (!got) {
            outcome.error = got.error();
            break;
        }
        outcome.sizes.push_back(got.value());
        if (got.value() == 0) {
            break;
        }
        outcome.bytes.append(buffer.data(), got.value());
    }
    return outcome;
}

inline std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

/** A file that holds `bytes` reads in full buffers, then the rest, then 0, and 0 again. */
inline void check_reads_to_end(platform::File& file, const std::string& bytes) {
    const ReadOutcome outcome = read_all(file);
    std::vector<std::size_t> want(bytes.size() / 8192, 8192);
    if (bytes.size() % 8192 != 0) {
        want.push_back(bytes.size() % 8192);
    }
    want.push_back(0);
    check(!outcome.error && outcome.bytes == bytes && outcome.sizes == want,
          "reads of a " + std::to_string(bytes.size()) + "-byte file");
    char one = 0;
    const auto after = file.read(&one, 1, platform::retry_at_once);
    check(after && after.value() == 0, "a read after the end gives 0 again");
}

/** The reader over the layer: the small plot file at `path` (written by the caller) and the
 *  whole message of a missing one, whose system text is `not_found`. */
inline void check_reader_on_top(const std::string& path, const std::string& missing,
                                const std::string& not_found) {
    try {
        const auto data = lumdex::reader::read_plot_file(path, 6);
        check(data.first_column.size() == 2 && data.first_column[0] == 1.5f &&
                  data.first_column[1] == 30.0f && data.other_columns.size() == 1 &&
                  data.other_columns[0].size() == 2 && data.other_columns[0][0] == -2.5f &&
                  data.other_columns[0][1] == 4.25f,
              "read_plot_file of a small file");
    } catch (const lumdex::failure::ReadFailure& failure) {
        check(false, "read_plot_file: " + lumdex::failure::failure_message(failure));
    }
    try {
        (void)lumdex::reader::read_plot_file(missing, 6);
        check(false, "a missing plot file read");
    } catch (const lumdex::failure::ReadFailure& failure) {
        const std::string want =
            "Plot file not found!: Os { code: 2, kind: NotFound, message: \"" + not_found + "\" }";
        const std::string got = lumdex::failure::failure_message(failure);
        check(got == want, "message: " + got);
    }
}

// ---- standard streams -------------------------------------------------------------------

using Writer = lumdex::Result<void, IoError> (*)(std::string_view) noexcept;

/** The unchecked stderr writer in a checked one's shape: it never reports a failure. */
inline lumdex::Result<void, IoError> write_stderr_ignoring(std::string_view bytes) noexcept {
    platform::write_stderr(bytes);
    return {};
}

// ---- the process ------------------------------------------------------------------------

/** The layer's id of this thread is `main_want`; another thread's is what `system_id` says
 *  there, and differs. */
inline void check_thread_ids(std::uint64_t main_want, const char* main_what,
                             std::uint64_t (*system_id)()) {
    const std::uint64_t main_id = platform::thread_id();
    check(main_id == main_want, main_what);
    std::uint64_t other = 0;
    std::uint64_t other_system = 0;
    std::thread([&] {
        other = platform::thread_id();
        other_system = system_id();
    }).join();
    check(other == other_system && other != main_id, "thread id of another thread");
}

constexpr std::size_t mib = std::size_t{1} << 20;

/** Whether the block holds the pattern `check_page_growth` wrote in its first MiB. */
inline bool keeps_pattern(const unsigned char* at) {
    for (std::size_t i = 0; i < mib; ++i) {
        if (at[i] != static_cast<unsigned char>(i * 7)) {
            return false;
        }
    }
    return true;
}

/** A MiB of pages aligned to `page`, made present with its contents kept, refusals that leave
 *  it as it was, and growth to `grown_size` that keeps it: the grown block for the caller to go
 *  on with and release, or null, everything released. */
inline unsigned char* check_page_growth(std::size_t page, std::size_t grown_size) {
    auto* block = static_cast<unsigned char*>(platform::allocate_pages(mib));
    check(block != nullptr && reinterpret_cast<std::uintptr_t>(block) % page == 0,
          "a page-aligned block");
    if (block == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < mib; ++i) {
        block[i] = static_cast<unsigned char>(i * 7);
    }
    platform::populate_pages(block + 100, mib - 5000);
    platform::populate_pages(block, 0);
    check(keeps_pattern(block), "making pages present keeps their contents");
    // Larger than the address space can ever give: refused, and the block is left as it was.
    const std::size_t huge = SIZE_MAX / 2;
    check(platform::allocate_pages(huge) == nullptr, "a refused allocation");
    check(platform::resize_pages(block, mib, huge) == nullptr && keeps_pattern(block),
          "a refused resize keeps the block");
    auto* grown = static_cast<unsigned char*>(platform::resize_pages(block, mib, grown_size));
    check(grown != nullptr && keeps_pattern(grown), "growth keeps the contents");
    if (grown == nullptr) {
        platform::release_pages(block, mib);
        return nullptr;
    }
    grown[grown_size - 1] = 1; // the new pages are there
    return grown;
}

// ---- backtraces -------------------------------------------------------------------------

struct Traces {
    platform::StackTrace plain;
    platform::StackTrace skipping_one;
};

// Each call is followed by more work, so that neither is a tail call and this frame stays.
[[gnu::noinline]] inline Traces innermost_frame() {
    Traces traces;
    traces.plain = platform::capture_stack_trace();
    asm volatile("" ::: "memory");
    traces.skipping_one = platform::capture_stack_trace(1);
    asm volatile("" ::: "memory");
    return traces;
}

[[gnu::noinline]] inline Traces outer_frame() {
    Traces traces = innermost_frame();
    asm volatile("" ::: "memory");
    return traces;
}

inline std::string name_at(const platform::StackTrace& trace, std::uint32_t index) {
    return index < trace.size ? platform::describe_frame(trace.frames[index]).name : std::string();
}

/** The frames of `outer_frame()` called from `caller`: innermost first, from `first` on where
 *  the system leaves out that many innermost frames, and a skip that drops one more. */
inline void check_frames(const Traces& traces, const std::string& caller, std::uint32_t first) {
    const platform::StackTrace& trace = traces.plain;
    check(trace.size > 3, "frames captured: " + std::to_string(trace.size));
    if (first == 0) {
        check(name_at(trace, 0) == "lumdex_check::innermost_frame()",
              "frame 0 is the caller: " + name_at(trace, 0));
    }
    check(name_at(trace, 1 - first) == "lumdex_check::outer_frame()",
          "then its caller: " + name_at(trace, 1 - first));
    check(name_at(trace, 2 - first) == caller, "then its caller: " + name_at(trace, 2 - first));
    check(traces.skipping_one.size + 1 == trace.size &&
              traces.skipping_one.frames[0] == trace.frames[1] &&
              traces.skipping_one.frames[1] == trace.frames[2],
          "skip 1 leaves out one frame more");
}

/** The full text has `own_text` and the system's frames (in `system_object`), the brief one
 *  our frames only; both are shown when any check since `failed_before` failed. */
inline void check_backtrace_texts(const platform::StackTrace& trace, const std::string& own_text,
                                  const std::string& system_object, int failed_before) {
    const std::string full = lumdex::failure::full_backtrace_text(trace);
    const std::string brief = lumdex::failure::brief_backtrace_text(trace);
    check(full.find(own_text) != std::string::npos, "full text names our frame");
    check(full.find(system_object) != std::string::npos, "full text has the system's frames");
    check(brief.find("outer_frame()") != std::string::npos &&
              brief.find(system_object) == std::string::npos,
          "brief text has own frames only");
    if (failed != failed_before) {
        std::printf("%s%s", full.c_str(), brief.c_str());
    }
}

// ---- the abrupt end ---------------------------------------------------------------------

/** What a child does to show the end abrupt: stdout must stay empty, neither the buffered
 *  line nor the exit handler's reaching it. */
[[noreturn]] inline void end_with_output_pending() {
    std::atexit([] { std::fputs("exit handler ran\n", stdout); });
    std::fputs("buffered, never flushed\n", stdout);
    platform::abort_process();
}

} // namespace lumdex_check
