// One whole-file read into native columns, no Python objects: what lumdex_arrays.read costs
// at the least. Measured as bench/child.py measures a reader, in a process of its own.
//
// Usage: lumdex_bench_read PLOT_FILE WIDTH    (prints one JSON line)

#include "reader/read_plot_file.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A field of /proc/self/status, in bytes.
long long status_bytes(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long long kilobytes = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kilobytes = std::atoll(line + length + 1);
            break;
        }
    }
    std::fclose(status);
    return kilobytes * 1024;
}

// Writing 5 resets the high-water mark to the current resident size.
bool reset_peak() {
    std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (refs == nullptr) {
        return false;
    }
    const bool written = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && written;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLOT_FILE WIDTH\n", argv[0]);
        return 2;
    }
    const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const long long before = status_bytes("VmRSS");
    const bool exact = reset_peak();
    const std::clock_t cpu_start = std::clock();
    const auto start = std::chrono::steady_clock::now();
    const lumdex::reader::PlotData data = lumdex::reader::read_plot_file(argv[1], width);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const long long peak = status_bytes("VmHWM");
    const std::size_t params = data.other_columns.size() + 1;
    const std::size_t values = data.first_column.size() * params;
    std::printf("{\"reader\": \"native_read\", \"path\": \"%s\", \"seconds\": %.6f, "
                "\"cpu_seconds\": %.6f, \"rss_before\": %lld, \"peak_rss\": %lld, "
                "\"rss_after\": %lld, \"peak_exact\": %s, \"result_bytes\": %zu, "
                "\"result_getsizeof\": %zu, \"values\": %zu, \"params\": %zu}\n",
                argv[1], took.count(), cpu, before, peak, status_bytes("VmRSS"),
                exact ? "true" : "false", values * sizeof(float), values * sizeof(float), values,
                params);
    std::fflush(stdout);
    // The columns' release is no part of the measurement.
    std::_Exit(0);
}
