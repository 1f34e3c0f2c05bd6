#include "reader/thread_team.hpp"

#include <new>
#include <utility>

namespace lumdex::reader {

ThreadTeam::ThreadTeam(unsigned threads) noexcept : sync_(new(std::nothrow) Sync) {
    if (!sync_) {
        return; // no room even for that: no threads
    }
    try {
        // Made whole before any thread starts, so that none sees them move.
        starts_.resize(threads);
        threads_.reserve(threads);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (unsigned i = 0; i < threads && start_thread(); ++i) {
    }
}

bool ThreadTeam::start_thread() noexcept {
    const std::size_t number = threads_.size();
    Start& start = starts_[number];
    start.team = this;
    start.thread = number;
    start.system = {[](void* argument) noexcept {
                        const auto& what = *static_cast<const Start*>(argument);
                        what.team->work(what.thread);
                    },
                    &start};
    auto thread = platform::Thread::start(start.system, stack_bytes);
    if (!thread) {
        // The system refused a thread, or its stack: the team is those started.
        return false;
    }
    threads_.push_back(std::move(*thread)); // in the room reserved: cannot throw
    return true;
}

ThreadTeam::~ThreadTeam() {
    if (!sync_) {
        return;
    }
    if (platform::process_id() != process_) {
        // A condition variable that the parent's threads wait on cannot be destroyed here.
        for (platform::Thread& thread : threads_) {
            thread.detach();
        }
        [[maybe_unused]] const auto* const left = sync_.release();
        return;
    }
    {
        const std::lock_guard lock(sync_->mutex);
        quit_ = true;
    }
    sync_->work_ready.notify_all();
    threads_.clear(); // joins
}

void ThreadTeam::advance(std::uint64_t bytes) noexcept {
    const std::uint64_t now = done_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // Only the task that passes the mark wakes the caller, which then sets the next one.
    if (now >= due_.load(std::memory_order_relaxed) &&
        due_.exchange(UINT64_MAX, std::memory_order_relaxed) != UINT64_MAX) {
        const std::lock_guard lock(sync_->mutex);
        report_due_ = true;
        sync_->work_done.notify_one();
    }
}

bool ThreadTeam::run_tasks(std::size_t tasks, TaskRef task, ReadWatch& watch) noexcept {
    if (platform::process_id() != process_) {
        lost_ = true;
        return false;
    }
    {
        const std::lock_guard lock(sync_->mutex);
        task_ = task;
        tasks_ = tasks;
        next_.store(0, std::memory_order_relaxed);
        stopping_.store(false, std::memory_order_relaxed);
        running_ = threads_.size();
        report_due_ = false;
        ++generation_;
    }
    due_.store(watch.report_due(), std::memory_order_relaxed);
    sync_->work_ready.notify_all();
    bool went_on = true;
    std::unique_lock lock(sync_->mutex);
    while (running_ != 0) {
        sync_->work_done.wait_for(lock, longest_wait,
                                  [this] { return running_ == 0 || report_due_; });
        report_due_ = false;
        lock.unlock();
        if (went_on && !watch.check(done())) {
            went_on = false;
            stopping_.store(true, std::memory_order_relaxed);
        }
        // The watch runs Python code, which may fork: the child waits for no thread.
        if (platform::process_id() != process_) {
            lost_ = true;
            return false;
        }
        due_.store(went_on ? watch.report_due() : UINT64_MAX, std::memory_order_relaxed);
        lock.lock();
    }
    return went_on;
}

void ThreadTeam::work(std::size_t thread) noexcept {
    std::uint64_t seen = 0;
    std::unique_lock lock(sync_->mutex);
    for (;;) {
        sync_->work_ready.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) {
            return;
        }
        seen = generation_;
        const TaskRef task = task_;
        const std::size_t tasks = tasks_;
        lock.unlock();
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks || stopping()) {
                break;
            }
            task.call(task.self, i, thread);
        }
        lock.lock();
        // Under the lock: what the tasks wrote is the caller's once it sees the run end.
        if (--running_ == 0) {
            sync_->work_done.notify_one();
        }
    }
}

} // namespace lumdex::reader
