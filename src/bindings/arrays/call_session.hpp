#pragma once
// One call of the package on the calling thread: the interpreter lock released around native
// work and taken back for Python's own (a progress callback, a stream's read, the signal
// handlers), and the Python exception that ends the call once one is raised there. Native code
// never touches a Python object without the lock; the threads of a read in threads never touch
// one at all.

#include "bindings/py_ref.hpp"

namespace lumdex::arrays {

class CallSession {
public:
    /** With the lock held; the calling thread's session until it ends. */
    CallSession() noexcept;
    ~CallSession();
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;

    /** Runs `work` with the lock released, and takes the lock back however `work` ends. */
    template <class Work>
    decltype(auto) without_lock(Work&& work) {
        const Released released(*this);
        return work();
    }

    /** From work run by `without_lock`: runs `python` with the lock held. It returns false with
     *  a Python exception set, which then ends the call (`take_raised`); so does this. */
    template <class Python>
    bool with_lock(Python&& python) noexcept {
        take_lock(released_);
        const bool went_on = python();
        if (!went_on) {
            keep_raised();
        }
        released_ = PyEval_SaveThread();
        return went_on;
    }

    /** Runs the interpreter's signal handlers (from work without the lock); false when one
     *  raised. */
    bool run_signal_handlers() noexcept;

    /** Whether Python code raised the exception that ends the call. */
    [[nodiscard]] bool raised() const noexcept { return raised_ != nullptr; }
    /** That exception, with the lock held. */
    PyRef take_raised() noexcept { return std::move(raised_); }

    /** The calling thread's session, or null outside a call. */
    static CallSession* current() noexcept;

private:
    class Released {
    public:
        explicit Released(CallSession& session) noexcept : session_(session) {
            session_.released_ = PyEval_SaveThread();
        }
        ~Released() {
            take_lock(session_.released_);
            session_.released_ = nullptr;
        }
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        CallSession& session_;
    };

    void keep_raised() noexcept;
    /** Takes the lock back; on an interpreter that ends meanwhile, never returns (see there). */
    static void take_lock(PyThreadState* state) noexcept;

    PyThreadState* released_ = nullptr;
    PyRef raised_;
    CallSession* outer_;
};

/** Never returns: the thread waits for the process to end (see `python_code`). */
[[noreturn]] void park_thread() noexcept;

/** Runs `call`, a call into Python code with the lock held, and gives what it returns. Such code
 *  may let go of the lock; should the interpreter end meanwhile, Python 3.13 ends a daemon
 *  thread that takes the lock back by unwinding it (pthread_exit's forced unwind), which would
 *  abort the process at the first frame that must not throw, and would run destructors without
 *  the lock. It is caught here, before any of ours runs, and the thread parked instead, as later
 *  Pythons park such threads themselves. */
template <class Call>
decltype(auto) python_code(Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        park_thread();
    }
}

/** The retry policy of the package's opens and reads: an interrupted call is tried again unless
 *  a signal handler raised (PEP 475). */
bool retry_unless_handler_raised() noexcept;

} // namespace lumdex::arrays
