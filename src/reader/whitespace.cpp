/*
 * Decides which code points are Unicode whitespace and uses that one test to trim UTF-8 text and
 * to split it into tokens. The classifier reads a table built at compile time, and both text
 * functions step through the bytes by the lengths the decoder reports, so a multi-byte space is
 * removed or skipped whole.
 */
#include "reader/whitespace.hpp"

#include "text/utf8.hpp"

#include <array>
#include <cstdint>

namespace lumdex::reader {

namespace {

// Bit 0 answers for U+0080..U+00FF, bit 1 for U+2000..U+20FF, indexed by the low byte.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table[0x85] |= 1;
    table[0xA0] |= 1;
    for (int low = 0x00; low <= 0x0A; ++low) {
        table[low] |= 2;
    }
    table[0x28] |= 2;
    table[0x29] |= 2;
    table[0x2F] |= 2;
    table[0x5F] |= 2;
    return table;
}

constexpr std::array<std::uint8_t, 256> high_table = make_table();

bool is_ascii_whitespace(unsigned char byte) {
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

} // namespace

bool is_whitespace(char32_t cp) noexcept {
    // ASCII must be answered here: bit 0 is set for no low byte under 0x80, so a space would fail
    // the next lookup.
    if (cp < 0x80) {
        return is_ascii_whitespace(static_cast<unsigned char>(cp));
    }
    if (cp <= 0xFF) {
        return (high_table[cp] & 1) != 0;
    }
    if (cp >= 0x2000 && cp <= 0x20FF) {
        // U+2028 has low byte 0x28, where bit 1 is set, so it matches; U+2085 finds only bit 0 at
        // 0x85 and does not.
        return (high_table[cp & 0xFF] & 2) != 0;
    }
    return cp == 0x1680 || cp == 0x3000;
}

// The result views the caller's bytes and is empty when all of them are whitespace. ASCII bytes
// skip the decoder.
std::string_view trim_whitespace(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const auto byte = static_cast<unsigned char>(text[begin]);
        if (byte < 0x80) {
            if (!is_ascii_whitespace(byte)) {
                break;
            }
            ++begin;
            continue;
        }
        const text::DecodedChar c = text::decode_first(text.substr(begin, end - begin));
        if (!is_whitespace(c.code_point)) {
            break;
        }
        begin += c.length;
    }
    while (end > begin) {
        const auto byte = static_cast<unsigned char>(text[end - 1]);
        if (byte < 0x80) {
            if (!is_ascii_whitespace(byte)) {
                break;
            }
            --end;
            continue;
        }
        // Starting the view at `begin` keeps the backward decode out of the bytes already trimmed.
        const text::DecodedChar c = text::decode_last(text.substr(begin, end - begin));
        if (!is_whitespace(c.code_point)) {
            break;
        }
        end -= c.length;
    }
    return text.substr(begin, end - begin);
}

TokenList split_tokens(std::string_view text) {
    TokenList tokens;
    std::size_t position = 0;
    std::size_t token_start = 0;
    bool in_token = false;
    while (position < text.size()) {
        const text::DecodedChar c = text::decode_first(text.substr(position));
        if (is_whitespace(c.code_point)) {
            if (in_token) {
                // `position` is still at the whitespace, so the token excludes it; runs of
                // whitespace give no empty tokens.
                tokens.push_back(text.substr(token_start, position - token_start));
                in_token = false;
            }
        } else if (!in_token) {
            token_start = position;
            in_token = true;
        }
        position += c.length;
    }
    // A token that reaches the end of the text has no whitespace after it to close it.
    if (in_token) {
        tokens.push_back(text.substr(token_start));
    }
    return tokens;
}

} // namespace lumdex::reader
