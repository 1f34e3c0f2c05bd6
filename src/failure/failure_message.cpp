// The one text of each failure: the exception's argument and the report's message line. The
// texts are fixed to the character (typos included): callers match on them.

#include "failure/failure_message.hpp"

#include "platform/platform.hpp"
#include "text/quoted_text.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

// A switch that leaves out an enumerator fails every build, not only those with -Werror.
#pragma GCC diagnostic error "-Wswitch"

namespace lumdex::failure {

namespace {

// The name of a kind, spelled as messages show it.
std::string_view kind_name(platform::IoErrorKind kind) noexcept {
    switch (kind) {
    case platform::IoErrorKind::NotFound: return "NotFound";
    case platform::IoErrorKind::PermissionDenied: return "PermissionDenied";
    case platform::IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case platform::IoErrorKind::ConnectionReset: return "ConnectionReset";
    case platform::IoErrorKind::HostUnreachable: return "HostUnreachable";
    case platform::IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case platform::IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case platform::IoErrorKind::NotConnected: return "NotConnected";
    case platform::IoErrorKind::AddrInUse: return "AddrInUse";
    case platform::IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case platform::IoErrorKind::NetworkDown: return "NetworkDown";
    case platform::IoErrorKind::BrokenPipe: return "BrokenPipe";
    case platform::IoErrorKind::AlreadyExists: return "AlreadyExists";
    case platform::IoErrorKind::WouldBlock: return "WouldBlock";
    case platform::IoErrorKind::NotADirectory: return "NotADirectory";
    case platform::IoErrorKind::IsADirectory: return "IsADirectory";
    case platform::IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case platform::IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case platform::IoErrorKind::FilesystemLoop: return "FilesystemLoop";
    case platform::IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case platform::IoErrorKind::InvalidInput: return "InvalidInput";
    case platform::IoErrorKind::InvalidData: return "InvalidData";
    case platform::IoErrorKind::TimedOut: return "TimedOut";
    case platform::IoErrorKind::WriteZero: return "WriteZero";
    case platform::IoErrorKind::StorageFull: return "StorageFull";
    case platform::IoErrorKind::NotSeekable: return "NotSeekable";
    case platform::IoErrorKind::QuotaExceeded: return "QuotaExceeded";
    case platform::IoErrorKind::FileTooLarge: return "FileTooLarge";
    case platform::IoErrorKind::ResourceBusy: return "ResourceBusy";
    case platform::IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case platform::IoErrorKind::Deadlock: return "Deadlock";
    case platform::IoErrorKind::CrossesDevices: return "CrossesDevices";
    case platform::IoErrorKind::TooManyLinks: return "TooManyLinks";
    case platform::IoErrorKind::InvalidFilename: return "InvalidFilename";
    case platform::IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case platform::IoErrorKind::Interrupted: return "Interrupted";
    case platform::IoErrorKind::Unsupported: return "Unsupported";
    case platform::IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case platform::IoErrorKind::OutOfMemory: return "OutOfMemory";
    case platform::IoErrorKind::InProgress: return "InProgress";
    case platform::IoErrorKind::Other: return "Other";
    case platform::IoErrorKind::Uncategorized: return "Uncategorized";
    }
    // Only a value outside the enumerators gets here, since the switch above must name each of
    // them to build.
    return "Uncategorized";
}

// "Os { code: .., kind: .., message: ".." }" or "Error { kind: .., message: ".." }".
std::string describe_io_error(const platform::IoError& error) {
    std::string out;
    // An os error is described from its code alone: kind and message are both looked up here. Any
    // other error brings its own kind and text.
    if (error.is_os()) {
        out.append("Os { code: ");
        out.append(std::to_string(error.code()));
        out.append(", kind: ");
        out.append(kind_name(platform::error_kind(error.code())));
        out.append(", message: ");
        text::append_quoted_text(out, platform::system_message(error.code()));
        out.append(" }");
    } else {
        out.append("Error { kind: ");
        out.append(kind_name(error.message_kind()));
        out.append(", message: ");
        text::append_quoted_text(out, error.text());
        out.append(" }");
    }
    return out;
}

// The short form used after "failed printing to ..": the text, and for the os form the code.
std::string display_io_error(const platform::IoError& error) {
    // Unlike describe_io_error(), this neither quotes the text nor names the kind. An os error
    // with code 32 ends in " (os error 32)"; any other error is its bare text.
    if (!error.is_os()) {
        return std::string(error.text());
    }
    return platform::system_message(error.code()) + " (os error " + std::to_string(error.code()) +
           ")";
}

// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t shown_text_limit = 256;

// The text as a message shows it: whole up to 256 bytes, else cut at a character boundary at
// or before byte 256 and followed by "[...]".
void append_shown_text(std::string& out, std::string_view text) {
    out.push_back('`');
    // A text of exactly 256 bytes is still shown whole; one of 257 is cut.
    if (text.size() <= shown_text_limit) {
        out.append(text);
        out.push_back('`');
        return;
    }
    // The text is longer than the limit here, so `cut` starts inside it. In UTF-8 a character has
    // at most four bytes, so the loop steps back three at most. With a three-byte character at
    // bytes 255 to 257, byte 256 is inside it and the cut moves to 255.
    std::size_t cut = shown_text_limit;
    while (!text::is_char_boundary(text, cut)) {
        --cut;
    }
    out.append(text.substr(0, cut));
    // The closing backtick comes before the mark, which shows that "[...]" is not part of the
    // text.
    out.append("`[...]");
}

// Why slicing `text` from `start` to `end` fails: out of bounds, reversed, or an end inside a
// character (tested in that order), with the text shown as the message shows it.
std::string slice_failure_text(std::string_view text, std::uint64_t start, std::uint64_t end) {
    std::string out;
    const std::uint64_t size = text.size();
    // An index equal to the size is in bounds, as it names the end of the text. This test must
    // come first, because the boundary search below indexes into the text.
    if (start > size || end > size) {
        out.append("byte index ");
        // When both indexes are too large, start is the one named: for 10 bytes, 12..15 reports
        // 12, while 4..11 reports 11.
        out.append(std::to_string(start > size ? start : end));
        out.append(" is out of bounds of ");
        append_shown_text(out, text);
        return out;
    }
    // Equal indexes are an empty slice and not reversed, so they pass on to the boundary test. A
    // slice 5..3 reads "begin <= end (5 <= 3) when slicing ..".
    if (start > end) {
        out.append("begin <= end (");
        out.append(std::to_string(start));
        out.append(" <= ");
        out.append(std::to_string(end));
        out.append(") when slicing ");
        append_shown_text(out, text);
        return out;
    }
    // Both indexes are now in bounds and in order, and the caller has found that the slice fails.
    // So if start is on a boundary, end must be the index inside a character; it is not tested
    // again. Start is named when both are inside one.
    const std::uint64_t inside = !text::is_char_boundary(text, start) ? start : end;
    std::size_t first = static_cast<std::size_t>(inside);
    // Steps back to the first byte of the character that holds the index. In a text of "a", a
    // two-byte character and "b", index 2 is inside the character: `first` goes from 2 to 1, the
    // decoded length is 2, and the message says "bytes 1..3", with the end exclusive.
    while (!text::is_char_boundary(text, first)) {
        --first;
    }
    const text::DecodedChar c = text::decode_first(text.substr(first));
    out.append("byte index ");
    out.append(std::to_string(inside));
    out.append(" is not a char boundary; it is inside ");
    text::append_quoted_char(out, text.substr(first, c.length));
    out.append(" (bytes ");
    out.append(std::to_string(first));
    out.append("..");
    out.append(std::to_string(first + c.length));
    out.append(") of ");
    append_shown_text(out, text);
    return out;
}

std::string parse_error_text(ParseFloatError error) {
    switch (error) {
    case ParseFloatError::Empty: return "ParseFloatError { kind: Empty }";
    case ParseFloatError::Invalid: return "ParseFloatError { kind: Invalid }";
    }
    // Only a value outside the enumerators comes here.
    return "ParseFloatError { kind: Invalid }";
}

// A new form of cause needs a handler here, or the visit does not compile. An external cause may
// run foreign code: PythonExceptionCause calls repr() on Python objects, so the interpreter lock
// must be held whenever such a cause may be present.
std::string describe_cause(const ReadFailure::Cause& cause) {
    return std::visit(EachForm{
                          [](const platform::IoError& error) { return describe_io_error(error); },
                          [](const ParseFloatError& error) { return parse_error_text(error); },
                          [](const std::shared_ptr<const ExternalCause>& external) {
                              return external->describe();
                          },
                      },
                      cause);
}

} // namespace

// Composes the text anew on each call from what the failure holds, and allocates while doing so.
// It can therefore throw std::bad_alloc, which convert_failure() catches to raise a MemoryError
// instead. A failure with a Python cause also needs the interpreter lock here, through
// describe_cause().
std::string failure_message(const ReadFailure& failure) {
    return std::visit(
        EachForm{
            [](const ReadFailure::Context& content) { return std::string(content.text); },
            [](const ReadFailure::ContextWithCause& content) {
                // The separator is added whatever the text ends with: "Failed to initialize new
                // exception type." with a Python cause reads "Failed to initialize new exception
                // type.: PyErr { ..".
                std::string out(content.text);
                out.append(": ");
                out.append(describe_cause(content.cause));
                return out;
            },
            [](const ReadFailure::CompleteText& content) { return content.text; },
            [](const ReadFailure::SliceCheck& content) {
                return slice_failure_text(content.text, content.start, content.end);
            },
            [](const ReadFailure::CapacityCheck&) { return std::string("capacity overflow"); },
            [](const ReadFailure::PrintCheck& content) {
                // Uses the short form of the error, so a failed write to "stderr" with os code 32
                // reads "failed printing to stderr: ", the system's message, then " (os error
                // 32)".
                std::string out = "failed printing to ";
                out.append(content.stream);
                out.append(": ");
                out.append(display_io_error(content.error));
                return out;
            },
        },
        failure.content());
}

// Runs after a memory request was refused, so it builds the text in the fixed array inside the
// result and takes nothing from the heap. That is also what lets it be noexcept.
RefusedMemoryText refused_memory_text(std::optional<std::size_t> bytes) noexcept {
    RefusedMemoryText out;
    constexpr std::string_view unknown = "memory allocation failed";
    if (!bytes) {
        out.size = std::copy(unknown.begin(), unknown.end(), out.text) - out.text;
    } else {
        constexpr std::string_view before = "memory allocation of ";
        constexpr std::string_view after = " bytes failed";
        char* end = std::copy(before.begin(), before.end(), out.text);
        // The limit given to the conversion keeps back room for the 13 characters of `after` and
        // the terminator, so neither the copy below nor the final write can pass the end of the
        // array. For 1024 the parts are 21, 4 and 13 characters, which makes a size of 38.
        end = std::to_chars(end, out.text + sizeof out.text - after.size() - 1, *bytes).ptr;
        end = std::copy(after.begin(), after.end(), end);
        out.size = static_cast<std::size_t>(end - out.text);
    }
    // The terminator is not counted in `size`, so the text can be used both as a C string and by
    // length.
    out.text[out.size] = '\0';
    return out;
}

} // namespace lumdex::failure
