// The inner loop of tools/midpoint_decimals.py, which builds and runs it. Reads lines
// "t fhi flo bhi blo" (f: the fraction of a ratio r, b: a bound, both as 0.128 fixed point)
// and prints "line M" for each odd M in [2^t, 2^(t+1)) whose M * r lies within the bound of
// an integer (0 excluded): the candidates, which the driver then checks exactly. M * f is
// kept mod 1 in wrapping 128-bit arithmetic, so its error stays below 2^-100.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using U128 = unsigned __int128;

struct Job {
    int t = 0;
    U128 fraction = 0;
    U128 bound = 0;
};

U128 join(unsigned long long high, unsigned long long low) {
    return (static_cast<U128>(high) << 64) | low;
}

} // namespace

int main() {
    std::vector<Job> jobs;
    int t = 0;
    unsigned long long fh = 0;
    unsigned long long fl = 0;
    unsigned long long bh = 0;
    unsigned long long bl = 0;
    while (std::scanf("%d %llu %llu %llu %llu", &t, &fh, &fl, &bh, &bl) == 5) {
        jobs.push_back({t, join(fh, fl), join(bh, bl)});
    }
    std::mutex out;
    std::vector<std::jthread> threads;
    const unsigned count = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < count; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t j = w; j < jobs.size(); j += count) {
                const Job& job = jobs[j];
                std::uint64_t m = std::uint64_t{1} << job.t;
                const std::uint64_t end = m << 1;
                m += job.t > 0 ? 1 : 0;
                U128 at = static_cast<U128>(m) * job.fraction;
                const U128 step = 2 * job.fraction;
                const U128 half = ~U128{0} >> 1;
                std::vector<std::uint64_t> found;
                for (; m < end; m += 2, at += step) {
                    const U128 distance = at <= half ? at : -at;
                    if (distance != 0 && distance < job.bound) {
                        found.push_back(m);
                    }
                }
                const std::lock_guard lock(out);
                for (const std::uint64_t f : found) {
                    std::printf("%zu %llu\n", j, static_cast<unsigned long long>(f));
                }
            }
        });
    }
}
