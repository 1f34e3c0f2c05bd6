#pragma once
// Where a call's failures become Python exceptions: the one place of the package that turns
// the reader's failures, refused memory and the exceptions of Python code the call ran into the
// exception the call ends with. Nothing is written to standard error or output.

#include "bindings/arrays/call_session.hpp"
#include "bindings/arrays/sources.hpp"
#include "bindings/py_ref.hpp"
#include "failure/failure_report.hpp"
#include "failure/read_failure.hpp"
#include "reader/thread_team.hpp"

#include <cstddef>
#include <new>
#include <optional>
#include <string>

namespace lumdex::arrays {

/** What the conversion needs to know of a call. */
struct FailureContext {
    /** `(message, line, timestep, parameter, errno, strerror, kind) -> exception`, borrowed;
     *  `kind` names a `FailureKind` member. */
    PyObject* make_error = nullptr;
    StreamSource* stream = nullptr; // the call's stream, if it reads one
    bool opening = false;           // the failure is the file's open (errno and strerror apply)
    std::string note;               // added to the exception with `add_note`, when not empty
};

/** Sets the exception for a failure of the reader: the one that Python code raised during the
 *  call, if any, as it is; else the package's error made by `make_error`, its `__cause__` the
 *  stream's exception when a stream's read failed. */
void raise_read_failure(CallSession& session, FailureContext& context,
                        const failure::ReadFailure& failure) noexcept;

/** The exception `raise_read_failure` would set, not raised; null with an exception set when
 *  it cannot be made (or Python code raised during the call). */
PyRef read_failure_error(CallSession& session, FailureContext& context,
                         const failure::ReadFailure& failure) noexcept;

/** The message of an open that failed in Python code (a source opened to be decompressed or
 *  fetched): with the system's `code`, the one the reader's own open gives; without, `kind` (an
 *  I/O error kind's name) and `text` in the message form. Throws std::bad_alloc. */
std::string open_failure_message(std::optional<int> code, std::string kind, std::string text);

/** Sets `MemoryError("memory allocation of N bytes failed")` (or the exception Python code
 *  raised first). */
void raise_refused_memory(CallSession& session, std::optional<std::size_t> bytes) noexcept;

/** Sets the `RuntimeError` of a read in threads in a child forked during it (the exception
 *  Python code raised first is its context). */
void raise_threads_lost(CallSession& session) noexcept;

/** Runs a call's body, which returns a new reference or null with an exception set, and turns
 *  the failures it throws into exceptions. Nothing else may escape a body. */
template <class Body>
PyObject* converting_failures(CallSession& session, FailureContext& context, Body&& body) noexcept {
    try {
        try {
            return body();
        } catch (const failure::ReadFailure& failure) {
            raise_read_failure(session, context, failure);
        } catch (const failure::AllocationFailure& refused) {
            raise_refused_memory(session, refused.bytes);
        } catch (const std::bad_alloc&) {
            raise_refused_memory(session, std::nullopt);
        } catch (const reader::ThreadsLost&) {
            raise_threads_lost(session);
        }
    } catch (...) {
        failure::abort_on_foreign_exception();
    }
    return nullptr;
}

} // namespace lumdex::arrays
