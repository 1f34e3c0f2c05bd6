/*
 * Appends texts to a caller's string in quoted form, leaving what the string already holds. Both
 * public functions write their own quote marks around one shared loop, which decodes a character
 * at a time and picks a short escape, a hex escape or the original bytes.
 */
#include "text/quoted_text.hpp"

#include "text/unicode_tables.hpp"
#include "text/utf8.hpp"

#include <array>

namespace lumdex::text {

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
        const DecodedChar c = decode_first(text.substr(position));
        const std::string_view bytes = text.substr(position, c.length);
        position += c.length;
        // Here `continue` resumes the while loop, so an escaped character skips the test below.
        switch (c.code_point) {
        case U'\\': out.append("\\\\"); continue;
        case U'\t': out.append("\\t"); continue;
        case U'\r': out.append("\\r"); continue;
        case U'\n': out.append("\\n"); continue;
        case U'\0': out.append("\\0"); continue;
        case U'"': out.append(in_char ? "\"" : "\\\""); continue;
        case U'\'': out.append(in_char ? "\\'" : "'"); continue;
        default: break;
        }
        // Combining marks such as U+0301 pass is_printable, yet would attach to the character or
        // quote before them.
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

} // namespace lumdex::text
