#pragma once
// Runs a check over a range of indices on several threads and reports what went wrong.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <sched.h>
#endif

namespace lumdex_check {

/** The cores this process may run on (not all the machine's, under a CPU mask). */
inline std::uint64_t available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    const unsigned all = std::thread::hardware_concurrency();
    return all == 0 ? 1 : all;
}

/** The wrong answers of one check: all counted, the first few kept for the report. */
class Failures {
public:
    void add(const std::string& text, std::uint32_t got, std::uint32_t want) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (++count_ <= 10) {
            const std::string shown = text.size() > 120 ? text.substr(0, 120) + "..." : text;
            kept_.push_back(shown + ": got 0x" + hex(got) + ", want 0x" + hex(want));
        }
    }
    std::uint64_t count() const { return count_; }
    const std::vector<std::string>& kept() const { return kept_; }

private:
    static std::string hex(std::uint32_t v) {
        char buffer[9];
        std::snprintf(buffer, sizeof buffer, "%08X", v);
        return buffer;
    }
    std::mutex lock_;
    std::uint64_t count_ = 0;
    std::vector<std::string> kept_;
};

/** A command-line option `NAME VALUE`: a number, or with `text` set, a text. */
struct Option {
    const char* name;
    std::uint64_t* number = nullptr;
    std::string* text = nullptr;
};

/** Reads the options from the command line; exits with a message on anything else. */
inline void read_options(int argc, char** argv, std::initializer_list<Option> options) {
    for (int i = 1; i < argc; ++i) {
        const Option* found = nullptr;
        for (const Option& option : options) {
            found = std::strcmp(argv[i], option.name) == 0 ? &option : found;
        }
        if (found == nullptr || i + 1 >= argc) {
            std::fprintf(stderr, found == nullptr ? "unknown argument %s\n" : "%s needs a value\n",
                         argv[i]);
            std::exit(2);
        }
        ++i;
        if (found->text != nullptr) {
            *found->text = argv[i];
        } else {
            *found->number = std::strtoull(argv[i], nullptr, 10);
        }
    }
}

/** Calls check(begin, end, failures) on blocks of [0, total) from `threads` threads; prints a
 *  line with the name, the count, the failures and the time. Returns the number of failures. */
template <class Check>
std::uint64_t run_split(const std::string& name, std::uint64_t total, std::uint64_t threads,
                        Check check) {
    constexpr std::uint64_t block = 1 << 14;
    std::atomic<std::uint64_t> next{0};
    Failures failures;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (std::uint64_t t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (;;) {
                const std::uint64_t begin = next.fetch_add(block);
                if (begin >= total) {
                    return;
                }
                check(begin, begin + block < total ? begin + block : total, failures);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%s: %llu wrong, %.1f s on %llu threads\n", name.c_str(),
                static_cast<unsigned long long>(failures.count()), took.count(),
                static_cast<unsigned long long>(threads));
    for (const std::string& line : failures.kept()) {
        std::printf("  %s\n", line.c_str());
    }
    std::fflush(stdout);
    return failures.count();
}

} // namespace lumdex_check
