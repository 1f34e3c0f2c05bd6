/*
 * Formats a failure's header and message, then writes them to standard error under a process-wide
 * lock, with a hint after the first report only.
 */
#include "module/failure_report.hpp"

#include "platform/platform.hpp"

#include <atomic>
#include <mutex>
#include <string>

namespace lumdex::binding {

namespace {

std::mutex report_lock;
std::atomic<bool> note_pending{true};

constexpr std::string_view note_line =
    "note: run with `LUMDEX_BACKTRACE=1` to display a backtrace\n";

} // namespace

void write_failure_report(std::string_view message, const std::source_location& where) {
    std::string first_part = "\nthread '<unnamed>' (";
    first_part.append(std::to_string(platform::thread_id()));
    first_part.append(") panicked at ");
    first_part.append(where.file_name());
    first_part.push_back(':');
    first_part.append(std::to_string(where.line()));
    first_part.push_back(':');
    first_part.append(std::to_string(where.column()));
    first_part.append(":\n");
    first_part.append(message);
    first_part.push_back('\n');

    // The text is built before locking, so the lock covers only the writes and keeps the hint
    // directly behind its own report.
    const std::lock_guard<std::mutex> guard(report_lock);
    platform::write_stderr(first_part);
    // exchange returns the old value, so the first caller gets true and later ones false.
    if (note_pending.exchange(false)) {
        platform::write_stderr(note_line);
    }
}

} // namespace lumdex::binding
