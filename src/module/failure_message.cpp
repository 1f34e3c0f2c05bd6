/*
 * Turns the content of a failure into one line of text by visiting its variant. Content with a
 * cause goes on to describe_cause, slice checks get their text from slice_failure_text, and the
 * other kinds are put together here. The result is an owned string, so it does not depend on the
 * failure's lifetime.
 */
#include "module/failure_message.hpp"

#include "module/check_text.hpp"
#include "module/io_error_text.hpp"

#include <type_traits>

namespace lumdex::binding {

namespace {

using reader::ReadFailure;

std::string describe_cause(const ReadFailure::Cause& cause) {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, reader::IoError>) {
                return describe_io_error(c);
            } else if constexpr (std::is_same_v<T, reader::ParseFloatError>) {
                return c == reader::ParseFloatError::Empty ? "ParseFloatError { kind: Empty }"
                                                           : "ParseFloatError { kind: Invalid }";
            } else {
                // The remaining causes are held through a pointer and describe themselves, so a
                // new kind of cause must offer describe() or get its own branch above.
                return c->describe();
            }
        },
        cause);
}

} // namespace

std::string failure_message(const ReadFailure& failure) {
    return std::visit(
        [](const auto& content) -> std::string {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, ReadFailure::Context>) {
                return std::string(content.text);
            } else if constexpr (std::is_same_v<T, ReadFailure::ContextWithCause>) {
                // A context "bad value" with an invalid float gives "bad value: ParseFloatError {
                // kind: Invalid }".
                std::string out(content.text);
                out.append(": ");
                out.append(describe_cause(content.cause));
                return out;
            } else if constexpr (std::is_same_v<T, ReadFailure::CompleteText>) {
                return content.text;
            } else if constexpr (std::is_same_v<T, ReadFailure::SliceCheck>) {
                return slice_failure_text(content.text, content.start, content.end);
            } else if constexpr (std::is_same_v<T, ReadFailure::CapacityCheck>) {
                return std::string(capacity_overflow_text);
            } else {
                // This last branch takes whatever the tests above leave, so a new content type
                // without stream and error members stops the build here.
                std::string out = "failed printing to ";
                out.append(content.stream);
                out.append(": ");
                out.append(display_io_error(content.error));
                return out;
            }
        },
        failure.content());
}

} // namespace lumdex::binding
