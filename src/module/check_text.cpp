/*
 * Builds the message for a slice of UTF-8 text that failed its check. The slice must really have
 * failed: once bounds and order are ruled out, the code takes it that start or end lies inside a
 * character.
 */
#include "module/check_text.hpp"

#include "module/io_error_text.hpp"
#include "reader/utf8.hpp"

namespace lumdex::binding {

namespace {

constexpr std::size_t shown_text_limit = 256;

// The text as a message shows it: whole up to 256 bytes, else cut at a character boundary at
// or before byte 256 and followed by "[...]".
void append_shown_text(std::string& out, std::string_view text) {
    out.push_back('`');
    if (text.size() <= shown_text_limit) {
        out.append(text);
        out.push_back('`');
        return;
    }
    std::size_t cut = shown_text_limit;
    // If a two-byte character occupies bytes 255 and 256, index 256 is inside it, so the cut moves
    // back to 255 and the whole character is left out.
    while (!reader::is_char_boundary(text, cut)) {
        --cut;
    }
    out.append(text.substr(0, cut));
    out.append("`[...]");
}

} // namespace

std::string slice_failure_text(std::string_view text, std::uint64_t start, std::uint64_t end) {
    std::string out;
    const std::uint64_t size = text.size();
    // An index equal to the size is in bounds, since a slice may end there. When both are too
    // large, start is the one named.
    if (start > size || end > size) {
        out.append("byte index ");
        out.append(std::to_string(start > size ? start : end));
        out.append(" is out of bounds of ");
        append_shown_text(out, text);
        return out;
    }
    if (start > end) {
        out.append("begin <= end (");
        out.append(std::to_string(start));
        out.append(" <= ");
        out.append(std::to_string(end));
        out.append(") when slicing ");
        append_shown_text(out, text);
        return out;
    }
    // When both indexes are inside characters, only start is reported. For a one-byte character
    // followed by a two-byte one, the slice 0 to 2 gives inside 2; the walk back stops at 1, and
    // the message shows bytes 1..3.
    const std::uint64_t inside = !reader::is_char_boundary(text, start) ? start : end;
    std::size_t first = static_cast<std::size_t>(inside);
    while (!reader::is_char_boundary(text, first)) {
        --first;
    }
    const reader::DecodedChar c = reader::decode_first(text.substr(first));
    out.append("byte index ");
    out.append(std::to_string(inside));
    out.append(" is not a char boundary; it is inside ");
    append_quoted_char(out, text.substr(first, c.length));
    out.append(" (bytes ");
    out.append(std::to_string(first));
    out.append("..");
    out.append(std::to_string(first + c.length));
    out.append(") of ");
    append_shown_text(out, text);
    return out;
}

} // namespace lumdex::binding
