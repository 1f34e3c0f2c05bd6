#pragma once
// Texts shown inside messages, between quotes, with the characters that would not show escaped.

#include <string>
#include <string_view>

namespace lumdex::text {

/** The text between double quotes with backslash, quote, tab, CR, LF and NUL escaped, and every
 *  other unprintable or combining character written as \u{hex}. `text` is well-formed UTF-8. */
void append_quoted_text(std::string& out, std::string_view text);

/** One character between single quotes, escaped like a quoted text except that the single
 *  quote is escaped and the double quote is not. */
void append_quoted_char(std::string& out, std::string_view character);

} // namespace lumdex::text
