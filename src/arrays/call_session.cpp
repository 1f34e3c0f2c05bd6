#include "arrays/call_session.hpp"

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
        if (PyErr_CheckSignals() == 0) {
            return true;
        }
        keep_raised();
        return false;
    }
    return with_lock([] { return PyErr_CheckSignals() == 0; });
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
