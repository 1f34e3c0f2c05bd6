#pragma once
// The failures that end a call: `ReadFailure` for every problem found on the way, with its
// causes, and `AllocationFailure` for a memory request the system refused. The reader throws
// them where it finds the problem; only a binding's boundary catches them.

#include "failure/backtrace.hpp"
#include "platform/io_error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace lumdex::failure {

/** Why a text is not a value: it was empty, or it is outside the number grammar. */
enum class ParseFloatError : std::uint8_t { Empty, Invalid };

/** A cause that lives outside the reader (a Python exception); it describes itself. */
class ExternalCause {
public:
    virtual ~ExternalCause() = default;
    virtual std::string describe() const = 0;
};

/** Where in the file a failure lies, each part only where it applies. `lumdex` shows none of
 *  it; a binding that shows places reads it here. */
struct FailurePlace {
    std::optional<std::uint64_t> line;      // 1-based; for a missing line, the number it would have
    std::optional<std::uint64_t> timestep;  // 0-based timestep block
    std::optional<std::uint32_t> parameter; // 0-based, in the file's order
};

class ReadFailure {
public:
    using Cause =
        std::variant<platform::IoError, ParseFloatError, std::shared_ptr<const ExternalCause>>;

    /** A fixed context text alone. */
    struct Context {
        std::string_view text;
    };
    /** A fixed context text and the error beneath it. */
    struct ContextWithCause {
        std::string_view text;
        Cause cause;
    };
    /** A text composed in full where the failure was found. */
    struct CompleteText {
        std::string text;
    };
    /** A range sliced out of a text that does not fit it. */
    struct SliceCheck {
        std::string text;
        std::uint64_t start;
        std::uint64_t end;
    };
    /** A sequence that would need more bytes than a sequence may have. */
    struct CapacityCheck {};
    /** A failed write to a standard stream. */
    struct PrintCheck {
        std::string_view stream;
        platform::IoError error;
    };

    using Content = std::variant<Context, ContextWithCause, CompleteText, SliceCheck, CapacityCheck,
                                 PrintCheck>;

    // Inlined so that the trace starts where the failure is made.
    [[gnu::always_inline]] ReadFailure(Content content, std::source_location where,
                                       FailurePlace place = {}) noexcept(false)
        : content_(std::move(content)), where_(where), place_(place), trace_(failure_trace()) {}

    const Content& content() const noexcept { return content_; }
    const std::source_location& where() const noexcept { return where_; }
    const FailurePlace& place() const noexcept { return place_; }
    /** The stack where the failure was made (empty when backtraces are off). */
    const platform::StackTrace& trace() const noexcept { return trace_; }

    /** A failure carried on from Python code has already been shown there: no report. */
    bool resumed() const noexcept { return resumed_; }
    void mark_resumed() noexcept { resumed_ = true; }

private:
    Content content_;
    std::source_location where_;
    FailurePlace place_;
    platform::StackTrace trace_;
    bool resumed_ = false;
};

/** One lambda for each alternative of a content or a cause, as one overload set for
 *  `std::visit`: an alternative without a lambda of its own takes the deleted catch-all (rather
 *  than converting to another's), so a new form fails to compile until it has its text. */
template <class... Ways>
struct EachForm : Ways... {
    using Ways::operator()...;
    template <class Form>
    void operator()(const Form&) const = delete;
};
template <class... Ways>
EachForm(Ways...) -> EachForm<Ways...>;

/** A memory request that the system refused. Not a ReadFailure: the call ends with MemoryError. */
struct AllocationFailure {
    std::size_t bytes;
    platform::StackTrace trace;
};

/** Throws the AllocationFailure of a refused request of `bytes`. Out of line: it is rare, and its
 *  frame marks the place in a trace. */
[[noreturn, gnu::noinline, gnu::cold]] inline void refuse_allocation(std::size_t bytes) {
    throw AllocationFailure{bytes, failure_trace()};
}

[[noreturn]] inline void fail(std::string_view context,
                              std::source_location where = std::source_location::current()) {
    throw ReadFailure(ReadFailure::Context{context}, where);
}

[[noreturn]] inline void fail(std::string_view context, ReadFailure::Cause cause,
                              std::source_location where = std::source_location::current()) {
    throw ReadFailure(ReadFailure::ContextWithCause{context, std::move(cause)}, where);
}

[[noreturn]] inline void
fail_with_text(std::string text, std::source_location where = std::source_location::current()) {
    throw ReadFailure(ReadFailure::CompleteText{std::move(text)}, where);
}

// The same, at a place in the file. Out of line and cold: the reader's loops call them only on
// their way out.
[[noreturn, gnu::noinline, gnu::cold]] inline void
fail_at(const FailurePlace& place, std::string_view context,
        std::source_location where = std::source_location::current()) {
    throw ReadFailure(ReadFailure::Context{context}, where, place);
}

[[noreturn, gnu::noinline, gnu::cold]] inline void
fail_at(const FailurePlace& place, std::string_view context, ReadFailure::Cause cause,
        std::source_location where = std::source_location::current()) {
    throw ReadFailure(ReadFailure::ContextWithCause{context, std::move(cause)}, where, place);
}

[[noreturn, gnu::noinline, gnu::cold]] inline void
fail_with_text_at(const FailurePlace& place, std::string text,
                  std::source_location where = std::source_location::current()) {
    throw ReadFailure(ReadFailure::CompleteText{std::move(text)}, where, place);
}

} // namespace lumdex::failure
