#pragma once
// How the records of failed operations read in failure messages.

#include "reader/io_error.hpp"

#include <string>
#include <string_view>

namespace lumdex::binding {

/** The name of a kind, spelled as messages show it. */
std::string_view kind_name(reader::IoErrorKind kind) noexcept;

/** The kind of an os-form error code (the system's error numbers). */
reader::IoErrorKind kind_from_os_code(int code) noexcept;

/** The text between double quotes with backslash, quote, tab, CR, LF and NUL escaped, and every
 *  other unprintable or combining character written as \u{hex}. */
void append_quoted_text(std::string& out, std::string_view text);

/** One character between single quotes, escaped like a quoted text except that the single
 *  quote is escaped and the double quote is not. */
void append_quoted_char(std::string& out, std::string_view character);

/** "Os { code: .., kind: .., message: ".." }" or "Error { kind: .., message: ".." }". */
std::string describe_io_error(const reader::IoError& error);

/** The short form used after "failed printing to ..": the text, and for the os form the code. */
std::string display_io_error(const reader::IoError& error);

} // namespace lumdex::binding
