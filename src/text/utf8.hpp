#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumdex::text {

/** The number of bytes from the start that are ASCII (below 0x80). Does not allocate. */
std::size_t ascii_prefix_length(std::string_view bytes) noexcept;

/** True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
 *  U+10FFFF, no sequence cut short. Does not allocate. */
bool is_valid_utf8(std::string_view bytes) noexcept;

/** True when `index` is 0, the text's end, or a byte that is not a continuation byte. */
inline bool is_char_boundary(std::string_view text, std::uint64_t index) noexcept {
    if (index == 0 || index == text.size()) {
        return true;
    }
    if (index > text.size()) {
        return false;
    }
    const auto byte = static_cast<unsigned char>(text[index]);
    return byte < 0x80 || byte >= 0xC0;
}

/** A decoded character and its length in bytes. */
struct DecodedChar {
    char32_t code_point;
    std::uint32_t length;
};

/** Decodes the character at the start of well-formed UTF-8 `text` (which is not empty). */
DecodedChar decode_first(std::string_view text) noexcept;

/** Decodes the character that ends well-formed UTF-8 `text` (which is not empty). */
DecodedChar decode_last(std::string_view text) noexcept;

} // namespace lumdex::text
