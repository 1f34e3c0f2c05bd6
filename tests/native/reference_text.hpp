/*
 * Character work rests on ref_decode, which reads one character from the front of a view and
 * reports how many bytes it took. Validation steps through a text by those lengths and stops at
 * length 0, while ref_chars cuts the text into views that trimming and tokenizing test for
 * whitespace. Non-empty views handed back point into the caller's buffer, so they last only as
 * long as it does. Count parsing and the boundary test look at bytes alone.
 */
#pragma once
// Plain reference models of the text rules, written from the definitions and not from the
// reader's code, so that native checks and fuzzers can compare the two. Slow on purpose: no
// tables, no word-at-a-time tricks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumdex_check {

/** One decoded character; `length` 0 means the bytes at that point are ill-formed. */
struct RefChar {
    char32_t code_point = 0;
    std::size_t length = 0;
};

/** Decodes by the bit patterns of the lead and continuation bytes, then rejects what the
 *  standard calls ill-formed: overlong forms, surrogates, code points above U+10FFFF. */
inline RefChar ref_decode(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    char32_t code_point = 0;
    // Lowest code point that needs this many bytes: C0 80 decodes to 0, below 0x80, so it is
    // rejected as overlong.
    char32_t smallest = 0;
    if ((lead & 0x80) == 0x00) {
        return {lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code_point = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code_point = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code_point = lead & 0x07;
        smallest = 0x10000;
    } else {
        return {};
    }
    // Must come before the loop, which reads bytes[1] to bytes[length - 1]; a character cut off by
    // the end of the text is ill-formed.
    if (bytes.size() < length) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < smallest || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return {};
    }
    return {code_point, length};
}

inline bool ref_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const RefChar c = ref_decode(bytes);
        if (c.length == 0) {
            return false;
        }
        bytes.remove_prefix(c.length);
    }
    return true;
}

// The code points with the Unicode White_Space property; U+200B and U+FEFF are not among them. The
// size must match the list, as a spare element would be 0 and make NUL whitespace.
inline constexpr std::array<char32_t, 25> ref_whitespace_set = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

inline bool ref_is_whitespace(char32_t code_point) {
    for (const char32_t w : ref_whitespace_set) {
        if (w == code_point) {
            return true;
        }
    }
    return false;
}

/** Splits well-formed UTF-8 into its characters, as views. */
inline std::vector<std::string_view> ref_chars(std::string_view text) {
    std::vector<std::string_view> chars;
    while (!text.empty()) {
        const RefChar c = ref_decode(text);
        // An ill-formed byte becomes a view of its own, since a step of 0 would never end the
        // loop.
        const std::size_t length = c.length == 0 ? 1 : c.length;
        chars.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return chars;
}

// An ill-formed byte decodes to code point 0, which is not in the set, so it counts as text.
inline bool ref_is_whitespace_char(std::string_view character) {
    return ref_is_whitespace(ref_decode(character).code_point);
}

inline std::string_view ref_trim(std::string_view text) {
    const std::vector<std::string_view> chars = ref_chars(text);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && ref_is_whitespace_char(chars[first])) {
        ++first;
    }
    while (last > first && ref_is_whitespace_char(chars[last - 1])) {
        --last;
    }
    // With nothing left, chars[first] would be past the end.
    if (first == last) {
        return {};
    }
    const char* begin = chars[first].data();
    const char* end = chars[last - 1].data() + chars[last - 1].size();
    return {begin, static_cast<std::size_t>(end - begin)};
}

// A null `start` means no token is open; `end` follows the last non-whitespace character, so runs
// of whitespace yield no empty tokens.
inline std::vector<std::string_view> ref_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    const char* start = nullptr;
    const char* end = nullptr;
    for (const std::string_view c : ref_chars(text)) {
        if (ref_is_whitespace_char(c)) {
            if (start != nullptr) {
                tokens.emplace_back(start, static_cast<std::size_t>(end - start));
                start = nullptr;
            }
        } else {
            if (start == nullptr) {
                start = c.data();
            }
            end = c.data() + c.size();
        }
    }
    // Text that ends without whitespace still has its last token open.
    if (start != nullptr) {
        tokens.emplace_back(start, static_cast<std::size_t>(end - start));
    }
    return tokens;
}

/** An optional "+", then ASCII digits only, at most 2^32 - 1. */
inline bool ref_count(std::string_view text, std::uint32_t& out) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so `value` stays below 2^36 and cannot wrap however long the
        // text is; leading zeros are accepted.
        if (value > 0xFFFF'FFFFULL) {
            return false;
        }
    }
    // Written only on success; a rejected text leaves `out` untouched.
    out = static_cast<std::uint32_t>(value);
    return true;
}

inline bool ref_is_boundary(std::string_view text, std::uint64_t index) {
    if (index > text.size()) {
        return false;
    }
    // The end is a boundary, even at index 0 of an empty text, and has no byte to inspect. In C3
    // A9, 0 and 2 are boundaries and 1 is not.
    if (index == text.size()) {
        return true;
    }
    return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

} // namespace lumdex_check
