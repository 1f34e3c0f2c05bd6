/*
 * Builds the text that describes a failed I/O operation, either as a structured record or as a
 * short phrase. Both forms first ask whether the error is a bare system code. If so, the message
 * is fetched from the platform by number, and the structured form derives the kind from that
 * number too; otherwise the error's own text and kind are used. Quoted pieces pass through one
 * escaping loop that appends to the caller's string, so a message grows in a single buffer.
 */
#include "module/io_error_text.hpp"

#include "module/unicode_tables.hpp"
#include "platform/platform.hpp"
#include "reader/utf8.hpp"

#include <array>

namespace lumdex::binding {

using reader::IoErrorKind;

// Each result views a string literal, so it stays valid for the whole run. The switch has no
// default, which lets a compiler warn when an enumerator has no name here.
std::string_view kind_name(IoErrorKind kind) noexcept {
    switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkDown: return "NetworkDown";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
    case IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::NotSeekable: return "NotSeekable";
    case IoErrorKind::QuotaExceeded: return "QuotaExceeded";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoErrorKind::Deadlock: return "Deadlock";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::TooManyLinks: return "TooManyLinks";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::InProgress: return "InProgress";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
    }
    // Reached only by a value that matches no case, such as an integer cast to the enum.
    return "Uncategorized";
}

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, char32_t cp) {
    out.append("\\u{");
    std::array<char, 8> digits{};
    std::size_t count = 0;
    do {
        digits[count++] = hex_digits[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    while (count > 0) {
        out.push_back(digits[--count]);
    }
    out.push_back('}');
}

// The escapes shared by quoted texts and quoted characters; quotes are the caller's choice.
void append_escaped(std::string& out, std::string_view text, bool in_char) {
    std::size_t position = 0;
    while (position < text.size()) {
        // The loop advances only by the decoded length, so it ends only if decode_first reports at
        // least one byte for non-empty text.
        const reader::DecodedChar c = reader::decode_first(text.substr(position));
        const std::string_view bytes = text.substr(position, c.length);
        position += c.length;
        switch (c.code_point) {
        // Here continue moves on to the next character of the while loop, so these cases skip the
        // printability test below.
        case U'\\': out.append("\\\\"); continue;
        case U'\t': out.append("\\t"); continue;
        case U'\r': out.append("\\r"); continue;
        case U'\n': out.append("\\n"); continue;
        case U'\0': out.append("\\0"); continue;
        case U'"': out.append(in_char ? "\"" : "\\\""); continue;
        case U'\'': out.append(in_char ? "\\'" : "'"); continue;
        default: break;
        }
        if (is_grapheme_extend(c.code_point) || !is_printable(c.code_point)) {
            append_code_point_escape(out, c.code_point);
        } else {
            out.append(bytes);
        }
    }
}

} // namespace

void append_quoted_text(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, false);
    out.push_back('"');
}

void append_quoted_char(std::string& out, std::string_view character) {
    out.push_back('\'');
    append_escaped(out, character, true);
    out.push_back('\'');
}

// On Linux, code 2 is ENOENT and gives a record starting "Os { code: 2, kind: NotFound, message:
// ".
std::string describe_io_error(const reader::IoError& error) {
    std::string out;
    if (error.is_os()) {
        out.append("Os { code: ");
        out.append(std::to_string(error.code()));
        out.append(", kind: ");
        out.append(kind_name(kind_from_os_code(error.code())));
        out.append(", message: ");
        append_quoted_text(out, platform::system_message(error.code()));
        out.append(" }");
    } else {
        out.append("Error { kind: ");
        out.append(kind_name(error.message_kind()));
        out.append(", message: ");
        append_quoted_text(out, error.text());
        out.append(" }");
    }
    return out;
}

// Unlike the structured form, the text is neither quoted nor escaped, so line breaks in it pass
// through. For system code 2 the result ends in " (os error 2)".
std::string display_io_error(const reader::IoError& error) {
    if (!error.is_os()) {
        return std::string(error.text());
    }
    return platform::system_message(error.code()) + " (os error " + std::to_string(error.code()) +
           ")";
}

} // namespace lumdex::binding
