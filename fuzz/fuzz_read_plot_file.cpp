// The whole reading procedure on arbitrary bytes as a file, with an arbitrary field width.
// Input: a byte below 0xF0 is the width itself (modulo 64); 0xF0 and above is followed by the
// width as 4 little-endian bytes. The rest is the file.
//
// The file is a memory file opened by path, so the reader runs exactly as it does for a caller:
// open, read, close. Every outcome is compared with the plain model of the procedure, every
// failure's message is composed (and must be UTF-8, as it becomes a Python string) and its place
// (line, timestep, parameter) matches the model's, and no call may leave a descriptor open.

#include "failure/failure_message.hpp"
#include "failure/read_failure.hpp"
#include "reader/read_plot_file.hpp"
#include "reference_procedure.hpp"
#include "reference_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int memory_file = -1;
std::string memory_path;

struct Outcome {
    std::optional<lumdex::reader::PlotData> data;
    std::optional<lumdex::failure::ReadFailure> failure;
};

template <class Read>
Outcome run(Read&& read) {
    Outcome outcome;
    try {
        outcome.data = read();
    } catch (const lumdex::failure::ReadFailure& failure) {
        outcome.failure = failure;
    }
    return outcome;
}

bool same_column(const lumdex::reader::Column& a, const lumdex::reader::Column& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool same_data(const lumdex::reader::PlotData& a, const lumdex::reader::PlotData& b) {
    if (!same_column(a.first_column, b.first_column) ||
        a.other_columns.size() != b.other_columns.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.other_columns.size(); ++i) {
        if (!same_column(a.other_columns[i], b.other_columns[i])) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void report(const char* what, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "%s\n  reader: %s\n  model:  %s\n", what, got.c_str(), want.c_str());
    std::abort();
}

std::string describe_part(const char* name, const auto& part) {
    return part ? std::string(" ") + name + " " + std::to_string(*part) : std::string();
}

std::string describe(const Outcome& outcome) {
    if (outcome.failure) {
        const lumdex::failure::FailurePlace& place = outcome.failure->place();
        return "failure: " + lumdex::failure::failure_message(*outcome.failure) + " (at" +
               describe_part("line", place.line) + describe_part("timestep", place.timestep) +
               describe_part("parameter", place.parameter) + ")";
    }
    return "success: " + std::to_string(outcome.data->first_column.size()) + " steps, " +
           std::to_string(outcome.data->other_columns.size() + 1) + " parameters";
}

void write_file(std::string_view bytes) {
    if (::ftruncate(memory_file, 0) != 0) {
        std::abort();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(memory_file, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(done));
        if (n <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

int lowest_free_descriptor() {
    const int probe = ::dup(0);
    ::close(probe);
    return probe;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The header failure prints a line to standard output; keep it out of the fuzzer's log.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    memory_file = ::memfd_create("plot", MFD_CLOEXEC);
    if (memory_file < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    memory_path = "/proc/self/fd/" + std::to_string(memory_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::uint32_t width = data[0] & 0x3F;
    std::size_t skip = 1;
    if (data[0] >= 0xF0) {
        if (size < 5) {
            return 0;
        }
        width = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                static_cast<std::uint32_t>(data[3]) << 16 |
                static_cast<std::uint32_t>(data[4]) << 24;
        skip = 5;
    }
    const std::string_view file(reinterpret_cast<const char*>(data) + skip, size - skip);
    write_file(file);

    const int free_descriptor_before = lowest_free_descriptor();
    const Outcome got = run([&] { return lumdex::reader::read_plot_file(memory_path, width); });
    if (lowest_free_descriptor() != free_descriptor_before) {
        report("a descriptor was left open", describe(got), "");
    }
    const Outcome want = run([&] { return lumdex_check::ref_read_plot(file, width); });

    if (got.failure.has_value() != want.failure.has_value()) {
        report("outcomes differ", describe(got), describe(want));
    }
    if (got.failure) {
        const std::string message = lumdex::failure::failure_message(*got.failure);
        if (message.empty() || !lumdex_check::ref_valid_utf8(message)) {
            report("message is empty or not UTF-8", message, "");
        }
        const lumdex::failure::FailurePlace& at = got.failure->place();
        const lumdex::failure::FailurePlace& model_at = want.failure->place();
        if (got.failure->content().index() != want.failure->content().index() ||
            message != lumdex::failure::failure_message(*want.failure) ||
            at.line != model_at.line || at.timestep != model_at.timestep ||
            at.parameter != model_at.parameter) {
            report("failures differ", describe(got), describe(want));
        }
    } else if (!same_data(*got.data, *want.data)) {
        report("values differ", describe(got), describe(want));
    }
    return 0;
}
