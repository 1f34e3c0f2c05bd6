// UTF-8 well-formedness, after the table of well-formed byte sequences in the Unicode standard
// (chapter 3, table 3-7): the second byte's range depends on the first byte, which is what
// excludes overlong forms, surrogates and code points above U+10FFFF.

#include "text/utf8.hpp"

#include <cstring>

namespace lumdex::text {

namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

} // namespace

std::size_t ascii_prefix_length(std::string_view bytes) noexcept {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    const char* const data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    // Four words at a time while nothing is found, which compilers turn into vector code.
    for (; i + 32 <= size; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, data + i, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & high_bits) != 0) {
            break;
        }
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
    }
    // With fewer than eight bytes left, and none found so far, those bytes as one word that
    // overlaps some already seen.
    if (i < size && i + 8 > size && size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + size - 8, sizeof word);
        if ((word & high_bits) == 0) {
            return size;
        }
    }
    while (i < size && static_cast<unsigned char>(data[i]) < 0x80) {
        ++i;
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Plain ASCII is by far the common case.
        p += ascii_prefix_length(
            std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
        if (p == end) {
            break;
        }
        const unsigned char lead = *p;
        const std::ptrdiff_t left = end - p;
        if (in(lead, 0xC2, 0xDF)) {
            if (left < 2 || !in(p[1], 0x80, 0xBF)) {
                return false;
            }
            p += 2;
        } else if (in(lead, 0xE0, 0xEF)) {
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (left < 3 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF)) {
                return false;
            }
            p += 3;
        } else if (in(lead, 0xF0, 0xF4)) {
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (left < 4 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF) ||
                !in(p[3], 0x80, 0xBF)) {
                return false;
            }
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

DecodedChar decode_first(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return {lead, 1};
    }
    if (lead < 0xE0) {
        return {static_cast<char32_t>(((lead & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    }
    if (lead < 0xF0) {
        return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)),
                3};
    }
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
}

DecodedChar decode_last(std::string_view text) noexcept {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return decode_first(text.substr(start));
}

} // namespace lumdex::text
