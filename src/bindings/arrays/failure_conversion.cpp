/*
 * Turns a failed call into the Python exception it ends with. An exception that Python code raised
 * during the call comes first. Otherwise the failure is reduced to a message, a place, a kind and
 * perhaps a system code, and `made_error` passes these to the package's `make_error` callback. The
 * message has to be built while the stream still holds its exception, which then moves out to
 * become `__cause__`. The functions that make or set exceptions need the interpreter lock, while
 * `open_failure_message` only builds text and touches no Python object.
 */
#include "bindings/arrays/failure_conversion.hpp"

#include "failure/failure_message.hpp"
#include "platform/platform.hpp"
#include "text/quoted_text.hpp"

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace lumdex::arrays {

namespace {

// A failure of Python code that has no system error code, shown in the message form of an I/O
// error.
class StreamFailureCause final : public failure::ExternalCause {
public:
    // `message_of` relies on the default kind; `open_failure_message` passes the kind its caller
    // named.
    explicit StreamFailureCause(std::string text, std::string kind = "Other")
        : text_(std::move(text)), kind_(std::move(kind)) {}
    std::string describe() const override {
        // With the default kind this gives `Error { kind: Other, message: `, then the text as
        // `append_quoted_text` writes it, then ` }`.
        std::string out = "Error { kind: ";
        out.append(kind_).append(", message: ");
        text::append_quoted_text(out, text_);
        out.append(" }");
        return out;
    }

private:
    std::string text_;
    std::string kind_;
};

// Whether the failure is the one a stream's failed read without a code handed the reader: only
// the cause the reader got from that read stands for the stream's exception. Every other cause
// (a field, the text, a stream that never failed) is the reader's own, as it is for a path.
bool from_uncoded_stream_failure(const failure::ReadFailure::ContextWithCause& content,
                                 const FailureContext& context) {
    // A stream error that has a system code needs no substitute: the message then keeps the cause
    // the reader holds.
    if (context.stream == nullptr || !context.stream->failed() ||
        context.stream->error_has_code()) {
        return false;
    }
    // The pointer is null for a cause of another type, such as a number that did not parse. An
    // `IoError` without a system code is turned down too, so text that is not UTF-8 keeps its own
    // message even on a stream that failed.
    const auto* error = std::get_if<platform::IoError>(&content.cause);
    return error != nullptr && error->is_os();
}

// The failure's message; for a stream's failure without a code, with that failure as its cause
// in place of the code the reader was handed.
std::string message_of(const failure::ReadFailure& failure, const FailureContext& context) {
    if (const auto* content =
            std::get_if<failure::ReadFailure::ContextWithCause>(&failure.content());
        content != nullptr && from_uncoded_stream_failure(*content, context)) {
        // Text, source location and place are carried over, so only the cause differs. The
        // caller's failure stays as it was, and `kind_of` still sees the original cause.
        const failure::ReadFailure replaced(
            failure::ReadFailure::ContextWithCause{
                content->text,
                std::make_shared<const StreamFailureCause>(context.stream->error_text())},
            failure.where(), failure.place());
        return failure::failure_message(replaced);
    }
    return failure::failure_message(failure);
}

// The system error code of a failed open, when the system gave one.
std::optional<int> open_error_code(const failure::ReadFailure& failure) {
    const auto* content = std::get_if<failure::ReadFailure::ContextWithCause>(&failure.content());
    if (content == nullptr) {
        return std::nullopt;
    }
    const auto* error = std::get_if<platform::IoError>(&content->cause);
    // A path with a NUL in it fails without a system code: errno and strerror become None, and
    // `kind_of_cause` tells the case apart as NUL_IN_PATH.
    if (error == nullptr || !error->is_os()) {
        return std::nullopt;
    }
    return error->code();
}

// The failure's kind, the name of a `FailureKind` member: from its form, its cause and the
// fixed texts the reader gives each kind.
const char* kind_of_cause(const failure::ReadFailure::Cause& cause, bool opening) {
    if (const auto* error = std::get_if<platform::IoError>(&cause)) {
        if (opening) {
            return error->is_os() ? "OPEN" : "NUL_IN_PATH";
        }
        // Invalid data counts as NOT_UTF8 only without a system code. An error the system reported
        // while reading is READ_ERROR whatever its code.
        return !error->is_os() && error->message_kind() == platform::IoErrorKind::InvalidData
                   ? "NOT_UTF8"
                   : "READ_ERROR";
    }
    if (const auto* parse = std::get_if<failure::ParseFloatError>(&cause)) {
        return *parse == failure::ParseFloatError::Empty ? "EMPTY_FIELD" : "BAD_NUMBER";
    }
    return "READ_ERROR"; // a stream's exception
}

const char* kind_of(const failure::ReadFailure& failure, bool opening) {
    const auto starts = [](std::string_view text, std::string_view start) {
        return text.substr(0, start.size()) == start;
    };
    const char* kind = "READ_ERROR";
    std::visit(failure::EachForm{
                   [&](const failure::ReadFailure::Context& content) {
                       // The texts are compared whole and must stay equal to the reader's. One
                       // that matches neither is taken for MISSING_LINE without any warning.
                       if (content.text == "Failed ot read line!") {
                           kind = "EMPTY";
                       } else if (content.text == "Error reading line") {
                           kind = "SHORT_FILE";
                       } else {
                           kind = "MISSING_LINE";
                       }
                   },
                   [&](const failure::ReadFailure::ContextWithCause& content) {
                       kind = kind_of_cause(content.cause, opening);
                   },
                   [&](const failure::ReadFailure::CompleteText& content) {
                       // Only the start is compared, so the rest of the sentence may vary. A
                       // complete text with neither start ends up as WIDTH_UNKNOWN.
                       if (starts(content.text, "The first line should end")) {
                           kind = "BAD_COUNT";
                       } else if (starts(content.text, "The plot file declares no")) {
                           kind = "NO_PARAMETERS";
                       } else {
                           kind = "WIDTH_UNKNOWN";
                       }
                   },
                   [&](const failure::ReadFailure::SliceCheck& content) {
                       // A slice ending at 30 in a text of 24 bytes is SHORT_LINE. One ending at
                       // 20 lies within the text, so it was refused for where it cuts:
                       // CHAR_BOUNDARY.
                       kind = content.end > content.text.size() ? "SHORT_LINE" : "CHAR_BOUNDARY";
                   },
                   [&](const failure::ReadFailure::CapacityCheck&) { kind = "CAPACITY"; },
                   [&](const failure::ReadFailure::PrintCheck&) { kind = "READ_ERROR"; },
               },
               failure.content());
    return kind;
}

PyRef number_or_none(const auto& part) {
    // Tests whether there is a number, not its value: timestep 0 becomes the int 0, not None.
    if (!part) {
        return PyRef(Py_NewRef(Py_None));
    }
    return PyRef(PyLong_FromUnsignedLongLong(*part));
}

PyRef text_object(const std::string& text) {
    // Bytes that are not UTF-8 become replacement characters, so that a decoding error does not
    // take the place of the failure being reported.
    return PyRef(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The package's exception for a failure, made by `make_error`; null with an exception set.
PyRef made_error(const FailureContext& context, const std::string& message,
                 const failure::FailurePlace& place, std::optional<int> code,
                 const std::string& code_text, const char* kind, PyRef cause) {
    // The order is that of `make_error`'s positional parameters. The array owns the references
    // until the function returns, which keeps the borrowed pointers in `raw` valid during the
    // call.
    PyRef arguments[7] = {
        text_object(message),
        number_or_none(place.line),
        number_or_none(place.timestep),
        number_or_none(place.parameter),
        code ? PyRef(PyLong_FromLong(*code)) : PyRef(Py_NewRef(Py_None)),
        code ? text_object(code_text) : PyRef(Py_NewRef(Py_None)),
        PyRef(PyUnicode_FromString(kind)),
    };
    PyObject* raw[7];
    for (int i = 0; i < 7; ++i) {
        // A null here is an object that could not be made; its exception is already set and
        // becomes the call's.
        if (!arguments[i]) {
            return nullptr;
        }
        raw[i] = arguments[i].get();
    }
    PyRef error(
        python_code([&] { return PyObject_Vectorcall(context.make_error, raw, 7, nullptr); }));
    if (!error) {
        return nullptr;
    }
    // Checked before anything is attached: setting a cause and raising both need a real exception
    // instance, and the callback may return any object.
    if (!PyExceptionInstance_Check(error.get())) {
        PyErr_Format(PyExc_TypeError, "make_error returned %.200s, not an exception",
                     Py_TYPE(error.get())->tp_name);
        return nullptr;
    }
    if (cause) {
        // `PyException_SetCause` takes over the reference, hence `release`.
        PyException_SetCause(error.get(), cause.release());
    }
    if (!context.note.empty()) {
        PyRef note = text_object(context.note);
        // When the note's text could not be made, the call is skipped and that exception stands.
        // If adding the note fails, the finished error is dropped in favour of the new exception.
        PyRef added(note ? PyObject_CallMethod(error.get(), "add_note", "O", note.get()) : nullptr);
        if (!added) {
            return nullptr;
        }
    }
    return error;
}

} // namespace

PyRef read_failure_error(CallSession& session, FailureContext& context,
                         const failure::ReadFailure& failure) noexcept {
    // Python's own exception wins over the reader's failure, which may only be its consequence.
    // Null tells the caller that the exception is already set.
    if (session.raised()) {
        PyErr_SetRaisedException(session.take_raised().release());
        return nullptr;
    }
    try {
        // Before the stream's exception is taken: the message asks whether its read failed.
        const std::string message = message_of(failure, context);
        PyRef cause = context.stream != nullptr ? context.stream->take_error() : nullptr;
        // Outside an open the code stays empty even for a system error, so errno and strerror are
        // None for a failed read.
        const std::optional<int> code =
            context.opening ? open_error_code(failure) : std::optional<int>();
        const std::string code_text = code ? platform::system_message(*code) : std::string();
        return made_error(context, message, failure.place(), code, code_text,
                          kind_of(failure, context.opening), std::move(cause));
    } catch (const std::bad_alloc&) {
        // Building the strings can run out of memory, and nothing may leave a `noexcept` function.
        // The size refused is not known here.
        raise_refused_memory(session, std::nullopt);
        return nullptr;
    }
}

std::string open_failure_message(std::optional<int> code, std::string kind, std::string text) {
    constexpr std::string_view context = "Plot file not found!";
    // A code takes precedence: `kind` and `text` are then ignored.
    if (code) {
        return failure::failure_message(failure::ReadFailure(
            failure::ReadFailure::ContextWithCause{context, platform::IoError::os(*code)},
            std::source_location::current()));
    }
    return failure::failure_message(failure::ReadFailure(
        failure::ReadFailure::ContextWithCause{
            context, std::make_shared<const StreamFailureCause>(std::move(text), std::move(kind))},
        std::source_location::current()));
}

void raise_read_failure(CallSession& session, FailureContext& context,
                        const failure::ReadFailure& failure) noexcept {
    // A null result needs no action, since `read_failure_error` has then set an exception itself.
    if (PyRef error = read_failure_error(session, context, failure)) {
        PyErr_SetRaisedException(error.release());
    }
}

void raise_refused_memory(CallSession& session, std::optional<std::size_t> bytes) noexcept {
    if (session.raised()) {
        PyErr_SetRaisedException(session.take_raised().release());
        return;
    }
    PyErr_SetString(PyExc_MemoryError, failure::refused_memory_text(bytes).text);
}

void raise_threads_lost(CallSession& session) noexcept {
    // Taken out before the new error is set. Here the earlier exception does not win: it becomes
    // the context of the RuntimeError.
    PyRef raised = session.raised() ? session.take_raised() : PyRef();
    PyErr_SetString(PyExc_RuntimeError,
                    "the process was forked during a read in threads, whose threads are not in "
                    "this child: read the file again here");
    if (raised) {
        // Fetching the error clears the indicator and gives the instance, which is needed to
        // attach the context; it is then set again.
        PyRef error(PyErr_GetRaisedException());
        PyException_SetContext(error.get(), raised.release());
        PyErr_SetRaisedException(error.release());
    }
}

} // namespace lumdex::arrays
