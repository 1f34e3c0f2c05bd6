// The text rules against the plain reference models, exhaustively:
//   utf8        every 1-, 2- and 3-byte sequence and every 4-byte sequence led by 0xF0..0xF4,
//               alone and with ASCII before and after it (the validator takes ASCII eight bytes
//               at a time), checked against a strict decoder; the decoded character too; and
//               the length of the ASCII prefix of short texts, at every place of a high byte;
//   whitespace  every code point, alone and between two letters, through the white-space test,
//               trimming and splitting.
// Usage: check_text [--threads N]

#include "reader/whitespace.hpp"
#include "reference_text.hpp"
#include "text/utf8.hpp"
#include "work_split.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using lumdex_check::Failures;

// Sequence number i: its length, then its bytes big-endian in the low bits.
std::string sequence(std::uint64_t i) {
    std::string bytes;
    std::uint64_t length = 0;
    std::uint64_t value = 0;
    if (i < 0x100) {
        length = 1;
        value = i;
    } else if (i < 0x100 + 0x1'0000) {
        length = 2;
        value = i - 0x100;
    } else if (i < 0x100 + 0x1'0000 + 0x100'0000) {
        length = 3;
        value = i - 0x100 - 0x1'0000;
    } else {
        length = 4;
        value = (0xF0ULL << 24) + (i - 0x100 - 0x1'0000 - 0x100'0000);
    }
    for (std::uint64_t k = length; k-- > 0;) {
        bytes.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
    }
    return bytes;
}

constexpr std::uint64_t sequence_count = 0x100 + 0x1'0000 + 0x100'0000 + 5 * 0x100'0000ULL;

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    char buffer[4];
    for (const char c : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(c));
        out += buffer;
    }
    return out;
}

void check_utf8(std::uint64_t begin, std::uint64_t end, Failures& failures) {
    std::string framed;
    for (std::uint64_t i = begin; i < end; ++i) {
        const std::string bytes = sequence(i);
        const bool want = lumdex_check::ref_valid_utf8(bytes);
        for (int frame = 0; frame < 3; ++frame) {
            framed.assign(frame == 1 ? "abcdefg" : "");
            framed += bytes;
            framed.append(frame == 2 ? "abcdefgh" : "");
            if (lumdex::text::is_valid_utf8(framed) != want) {
                failures.add(hex_bytes(framed) + "validity", !want, want);
            }
        }
        const lumdex_check::RefChar c = lumdex_check::ref_decode(bytes);
        if (want && c.length == bytes.size()) {
            const auto first = lumdex::text::decode_first(bytes);
            const auto last = lumdex::text::decode_last("x" + bytes);
            if (first.code_point != c.code_point || first.length != c.length ||
                last.code_point != c.code_point || last.length != c.length) {
                failures.add(hex_bytes(bytes) + "decoded", first.code_point, c.code_point);
            }
        }
    }
}

// Texts of 0 to 80 bytes, plain ASCII or with one byte from 0x80 up at each place (the ASCII
// prefix is taken in words, the last few bytes as one overlapping word).
void check_ascii_prefix(std::uint64_t begin, std::uint64_t end, Failures& failures) {
    for (std::uint64_t size = begin; size < end; ++size) {
        for (std::uint64_t at = 0; at <= size; ++at) {
            for (const unsigned char high : {0x80, 0xC3, 0xFF}) {
                std::string text(size, 'a');
                if (at < size) {
                    text[at] = static_cast<char>(high);
                }
                const std::size_t got = lumdex::text::ascii_prefix_length(text);
                if (got != at) {
                    failures.add(hex_bytes(text) + "ASCII prefix", static_cast<std::uint32_t>(got),
                                 static_cast<std::uint32_t>(at));
                }
            }
        }
    }
}

std::string encode(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x1'0000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

void check_whitespace(std::uint64_t begin, std::uint64_t end, Failures& failures) {
    for (std::uint64_t i = begin; i < end; ++i) {
        const auto cp = static_cast<char32_t>(i);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        const bool want = lumdex_check::ref_is_whitespace(cp);
        const std::string c = encode(cp);
        const std::string around = c + c + "1.5" + c;
        const std::string between = "ab" + c + "cd";
        const auto trimmed = lumdex::reader::trim_whitespace(around);
        const auto tokens = lumdex::reader::split_tokens(between);
        const bool trimmed_right = want ? trimmed == "1.5" : trimmed == around;
        const bool split_right = want ? tokens.size() == 2 && tokens[0] == "ab" && tokens[1] == "cd"
                                      : tokens.size() == 1 && tokens[0] == between;
        if (lumdex::reader::is_whitespace(cp) != want || !trimmed_right || !split_right) {
            char name[16];
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
            failures.add(name, static_cast<std::uint32_t>(!want), static_cast<std::uint32_t>(want));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t threads = lumdex_check::available_cores();
    lumdex_check::read_options(argc, argv, {{"--threads", &threads}});
    threads = threads == 0 ? 1 : threads;
    std::uint64_t failed = lumdex_check::run_split("utf8: " + std::to_string(sequence_count) +
                                                       " sequences, 3 framings each",
                                                   sequence_count, threads, check_utf8);
    failed += lumdex_check::run_split("ASCII prefix: texts of 0 to 80 bytes", 81, threads,
                                      check_ascii_prefix);
    failed += lumdex_check::run_split("whitespace: every code point", 0x11'0000, threads,
                                      check_whitespace);
    std::printf("%s\n", failed == 0 ? "all text rules agree" : "TEXT RULES DISAGREE");
    return failed == 0 ? 0 : 1;
}
