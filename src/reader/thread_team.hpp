#pragma once
// The threads of one read, and what the calling thread does meanwhile.
//
// A read in threads hands its work out as numbered tasks to threads of its own, started with
// the team and ended with it, so none outlives the read. Each thread has a number of its own,
// which its tasks are told, so that they can work in memory made for that thread before the
// team started: a thread that allocates nothing takes none of the address space that the
// allocator would reserve for it. The calling thread takes no task: it
// waits, and between waits lets the binding report progress and run its signal handlers (a
// `ReadWatch`), which may end the read early.

#include "failure/read_failure.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace lumdex::reader {

/** What the calling thread does while threads read: report progress, run signal handlers. */
class ReadWatch {
public:
    ReadWatch() = default;
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    /** From the calling thread, often: `done` is how far the read has got, in bytes of the
     *  file. False ends the read. */
    virtual bool check(std::uint64_t done) noexcept = 0;

    /** The `done` at which `check` has something to report (UINT64_MAX: none), so that the
     *  calling thread is woken for it. */
    [[nodiscard]] virtual std::uint64_t report_due() const noexcept = 0;

protected:
    ~ReadWatch() = default;
};

/** A watch with nothing to do. */
class NoWatch final : public ReadWatch {
public:
    bool check(std::uint64_t /*done*/) noexcept override { return true; }
    [[nodiscard]] std::uint64_t report_due() const noexcept override { return UINT64_MAX; }
};

/** Thrown by a read in threads in a process forked from the one that started its threads,
 *  which stayed there. */
struct ThreadsLost {};

class ThreadTeam {
public:
    /** The calling thread checks its watch at least this often. */
    static constexpr std::chrono::milliseconds longest_wait{10};
    /** A thread's stack: tasks are plain loops, and a failure's record is made on the heap. */
    static constexpr std::size_t stack_bytes = std::size_t{1} << 20;

    /** Starts up to `threads` threads, numbered from 0: fewer, or none, when the system
     *  refuses more. */
    explicit ThreadTeam(unsigned threads) noexcept;
    /** Ends and joins every thread; in a forked child, lets go of them (they are the
     *  parent's). */
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    [[nodiscard]] std::size_t size() const noexcept { return threads_.size(); }

    /** Runs `task(i, thread)` for each i from 0 to `tasks` - 1, once each, on the team's
     *  threads (at least one), which take them in order as they come free; `thread` is the
     *  number of the thread that runs it, below `size()`. Meanwhile the calling thread
     *  calls `watch.check(done())` at least every `longest_wait` and soon after `done()`
     *  reaches `watch.report_due()`; once it says to end, `stopping()` is true and no task is
     *  started any more. True when every task has run, false when the watch ended the run
     *  (after its tasks have returned), or at once when the process turns out to be a child
     *  forked meanwhile (`lost`). A task must not throw. */
    template <class Task>
    bool run(std::size_t tasks, Task& task, ReadWatch& watch) noexcept {
        return run_tasks(
            tasks,
            {&task, [](void* self, std::size_t i,
                       std::size_t thread) noexcept { (*static_cast<Task*>(self))(i, thread); }},
            watch);
    }

    /** Whether a run ended because the process was forked during it. */
    [[nodiscard]] bool lost() const noexcept { return lost_; }

    /** From a task: `bytes` more of the read are done (summed over the team's runs). */
    void advance(std::uint64_t bytes) noexcept;
    [[nodiscard]] std::uint64_t done() const noexcept {
        return done_.load(std::memory_order_relaxed);
    }

    /** From a task: the watch has ended the run, so the task should end soon. */
    [[nodiscard]] bool stopping() const noexcept {
        return stopping_.load(std::memory_order_relaxed);
    }

private:
    struct TaskRef {
        void* self = nullptr;
        void (*call)(void*, std::size_t, std::size_t) noexcept = nullptr;
    };

    bool start_thread() noexcept;
    bool run_tasks(std::size_t tasks, TaskRef task, ReadWatch& watch) noexcept;
    void work(std::size_t thread) noexcept;

    struct Sync {
        std::mutex mutex;
        std::condition_variable work_ready; // to the threads: a run began, or the team ends
        std::condition_variable work_done;  // to the caller: a run ended, or a report is due
    };
    std::unique_ptr<Sync> sync_;   // on the heap, to be left as it is in a forked child
    std::uint64_t generation_ = 0; // runs begun
    bool quit_ = false;
    std::size_t running_ = 0; // threads still in the current run
    bool report_due_ = false;
    TaskRef task_;
    std::size_t tasks_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> due_{UINT64_MAX};
    // What each thread starts with: its number, read once started.
    struct Start {
        ThreadTeam* team = nullptr;
        std::size_t thread = 0;
        platform::Thread::Start system{};
    };
    std::vector<Start> starts_;
    std::vector<platform::Thread> threads_;
    // Where the threads run: a child forked during a run (from a progress callback) has none of
    // them, and any lock they held stays held there.
    std::uint64_t process_ = platform::process_id();
    bool lost_ = false;
};

/** Up to `threads` of what `make()` returns, one for each thread of a team that is to work in
 *  them, made before it starts: fewer when memory for more is refused (none when even the
 *  list's is). The team then takes as many threads as there are. */
template <class T, class Make>
std::vector<T> made_for_threads(unsigned threads, Make make) noexcept {
    std::vector<T> made;
    try {
        made.reserve(threads);
    } catch (const std::bad_alloc&) {
        return made;
    }
    while (made.size() < threads) {
        try {
            made.push_back(make()); // in the room reserved
        } catch (const failure::AllocationFailure&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    return made;
}

} // namespace lumdex::reader
