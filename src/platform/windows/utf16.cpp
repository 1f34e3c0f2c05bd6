/*
 * Walks text from the front one character at a time: a decoder returns a code point, the length it
 * took and whether it was well-formed, an encoder writes the code point out, and the caller drops
 * that length from its view. Both decoders index the first element, so each loop tests for empty
 * first. Each length is at least 1, so the loops end on ill-formed input too.
 */
#include "platform/windows/utf16.hpp"

#include <cstdint>

namespace lumdex::platform {

namespace {

constexpr char32_t replacement = 0xFFFD;

struct Decoded {
    char32_t code_point; // replacement when not well-formed
    std::size_t length;  // of the character, or of the maximal ill-formed part
    bool well_formed;
};

// One character from the front of a non-empty text, by the table of well-formed sequences
// of the Unicode standard: the second byte's range depends on the first, which excludes
// overlong forms, surrogates and code points above U+10FFFF.
Decoded decode_utf8(std::string_view text) noexcept {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t trailing = 0;
    char32_t value = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so they fall to the last branch with stray
    // trailing bytes and 0xF5 upwards.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        value = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        value = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return {replacement, 1, false};
    }
    for (std::size_t i = 1; i <= trailing; ++i) {
        // The text ends inside the sequence: the i bytes seen so far form one ill-formed part.
        if (i >= text.size()) {
            return {replacement, i, false};
        }
        const auto next = static_cast<unsigned char>(text[i]);
        // The offending byte is left out of the length because it may start a character itself: E2
        // 82 41 gives one replacement for the first two bytes, then 'A'.
        if (next < low || next > high) {
            return {replacement, i, false};
        }
        value = (value << 6) | (next & 0x3Fu);
        // Only the second byte has a narrowed range; the later ones take any value from 0x80 to
        // 0xBF.
        low = 0x80;
        high = 0xBF;
    }
    return {value, trailing + 1, true};
}

bool is_high_surrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One code point from the front of a non-empty UTF-16 text.
Decoded decode_utf16(std::wstring_view text) noexcept {
    const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(text[0]));
    // A high surrogate at the end of the text, or without a low one after it, falls through and is
    // replaced alone, so the next unit is decoded afresh.
    if (is_high_surrogate(unit) && text.size() > 1) {
        const auto next = static_cast<char32_t>(static_cast<std::uint16_t>(text[1]));
        if (is_low_surrogate(next)) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            return {0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), 2, true};
        }
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
        return {replacement, 1, false};
    }
    return {unit, 1, true};
}

// Writes one or two units, so `out` needs room for two unless the code point is known to be below
// 0x10000.
std::size_t put_utf16(char32_t code_point, wchar_t* out) noexcept {
    if (code_point < 0x10000) {
        out[0] = static_cast<wchar_t>(code_point);
        return 1;
    }
    out[0] = static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
    out[1] = static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    return 2;
}

void put_utf8(char32_t code_point, std::string& out) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

} // namespace

std::wstring to_utf16(std::string_view text) {
    std::wstring out;
    // Enough for the whole result: sequences of one to three bytes give one unit, those of four
    // give two, and an ill-formed part gives one.
    out.reserve(text.size());
    wchar_t units[2];
    while (!text.empty()) {
        const Decoded decoded = decode_utf8(text);
        out.append(units, put_utf16(decoded.code_point, units));
        text.remove_prefix(decoded.length);
    }
    return out;
}

std::string to_utf8(std::wstring_view text) {
    std::string out;
    // Only a lower bound, since one unit can become three bytes; the string grows beyond it when
    // needed.
    out.reserve(text.size());
    while (!text.empty()) {
        const Decoded decoded = decode_utf16(text);
        put_utf8(decoded.code_point, out);
        text.remove_prefix(decoded.length);
    }
    return out;
}

bool is_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const Decoded decoded = decode_utf8(text);
        if (!decoded.well_formed) {
            return false;
        }
        text.remove_prefix(decoded.length);
    }
    return true;
}

bool is_utf16(std::wstring_view text) noexcept {
    while (!text.empty()) {
        const Decoded decoded = decode_utf16(text);
        if (!decoded.well_formed) {
            return false;
        }
        text.remove_prefix(decoded.length);
    }
    return true;
}

std::size_t utf16_piece(std::string_view& text, wchar_t* out, std::size_t room) noexcept {
    std::size_t used = 0;
    // Asking for two free units before decoding means a pair is never split, though the last unit
    // may stay unused. It also keeps `used` from passing `room`, so the unsigned difference cannot
    // wrap. With less than two units of room nothing is taken from `text`.
    while (!text.empty() && room - used >= 2) {
        const Decoded decoded = decode_utf8(text);
        used += put_utf16(decoded.code_point, out + used);
        text.remove_prefix(decoded.length);
    }
    return used;
}

} // namespace lumdex::platform
