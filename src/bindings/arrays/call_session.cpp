#include "bindings/arrays/call_session.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace lumdex::arrays {

namespace {

// The retry policy is a plain function: it finds its call through the thread.
thread_local CallSession* current_session = nullptr;

} // namespace

CallSession::CallSession() noexcept : outer_(current_session) { current_session = this; }

CallSession::~CallSession() { current_session = outer_; }

CallSession* CallSession::current() noexcept { return current_session; }

bool CallSession::run_signal_handlers() noexcept {
    if (released_ == nullptr) {
        // Asked with the lock held (nothing the package does, but cheap to allow).
        if (python_code([] { return PyErr_CheckSignals(); }) == 0) {
            return true;
        }
        keep_raised();
        return false;
    }
    return with_lock([] { return python_code([] { return PyErr_CheckSignals(); }) == 0; });
}

void CallSession::take_lock(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // The interpreter is ending (see `python_code`); nothing else leaves
        // PyEval_RestoreThread by an exception.
        park_thread();
    }
}

void park_thread() noexcept {
    // From the handler of a forced unwind, which carries no C++ object to bind, hence no typed
    // handler: ending the handler would abort too.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void CallSession::keep_raised() noexcept {
    // The first exception ends the call; a later one is a consequence of the same end.
    PyRef raised(PyErr_GetRaisedException());
    if (!raised_ && raised) {
        raised_ = std::move(raised);
    }
}

bool retry_unless_handler_raised() noexcept {
    CallSession* const session = CallSession::current();
    return session == nullptr || session->run_signal_handlers();
}

} // namespace lumdex::arrays
