#!/usr/bin/env python3
"""Write src/text/unicode_tables.cpp, the code point classes that quoted texts escape.

Run with Python 3.13 (its unicodedata is Unicode 15.1.0):

    python3.13 tools/gen_unicode_tables.py            # rewrite the file
    python3.13 tools/gen_unicode_tables.py --check    # exit 1 if the file is stale

Only the standard library is used. The output is emitted already formatted for the
repository's .clang-format, so no formatter is needed to regenerate it.
"""

import argparse
import pathlib
import sys
import unicodedata

UNICODE_VERSION = "15.1.0"

REPO = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = REPO / "src" / "text" / "unicode_tables.cpp"

MAX_CODE_POINT = 0x10FFFF

NOT_PRINTABLE_CATEGORIES = frozenset({"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"})

# Other_Grapheme_Extend as listed in PropList.txt of Unicode 15.1.0 (127 code points).
# unicodedata does not expose it. The names are checked against unicodedata to catch typos.
OTHER_GRAPHEME_EXTEND = [
    (0x09BE, 0x09BE, "BENGALI VOWEL SIGN AA"),
    (0x09D7, 0x09D7, "BENGALI AU LENGTH MARK"),
    (0x0B3E, 0x0B3E, "ORIYA VOWEL SIGN AA"),
    (0x0B57, 0x0B57, "ORIYA AU LENGTH MARK"),
    (0x0BBE, 0x0BBE, "TAMIL VOWEL SIGN AA"),
    (0x0BD7, 0x0BD7, "TAMIL AU LENGTH MARK"),
    (0x0CC2, 0x0CC2, "KANNADA VOWEL SIGN UU"),
    (0x0CD5, 0x0CD6, "KANNADA LENGTH MARK..KANNADA AI LENGTH MARK"),
    (0x0D3E, 0x0D3E, "MALAYALAM VOWEL SIGN AA"),
    (0x0D57, 0x0D57, "MALAYALAM AU LENGTH MARK"),
    (0x0DCF, 0x0DCF, "SINHALA VOWEL SIGN AELA-PILLA"),
    (0x0DDF, 0x0DDF, "SINHALA VOWEL SIGN GAYANUKITTA"),
    (0x1B35, 0x1B35, "BALINESE VOWEL SIGN TEDUNG"),
    (0x200C, 0x200C, "ZERO WIDTH NON-JOINER"),
    (0x302E, 0x302F, "HANGUL SINGLE DOT TONE MARK..HANGUL DOUBLE DOT TONE MARK"),
    (
        0xFF9E,
        0xFF9F,
        "HALFWIDTH KATAKANA VOICED SOUND MARK..HALFWIDTH KATAKANA SEMI-VOICED SOUND MARK",
    ),
    (0x1133E, 0x1133E, "GRANTHA VOWEL SIGN AA"),
    (0x11357, 0x11357, "GRANTHA AU LENGTH MARK"),
    (0x114B0, 0x114B0, "TIRHUTA VOWEL SIGN AA"),
    (0x114BD, 0x114BD, "TIRHUTA VOWEL SIGN SHORT O"),
    (0x115AF, 0x115AF, "SIDDHAM VOWEL SIGN AA"),
    (0x11930, 0x11930, "DIVES AKURU VOWEL SIGN AA"),
    (0x1D165, 0x1D165, "MUSICAL SYMBOL COMBINING STEM"),
    (0x1D16E, 0x1D172, "MUSICAL SYMBOL COMBINING FLAG-1..MUSICAL SYMBOL COMBINING FLAG-5"),
    (0xE0020, 0xE007F, "TAG SPACE..CANCEL TAG"),
]
OTHER_GRAPHEME_EXTEND_COUNT = 127

RANGES_PER_LINE = 4


def fail(message):
    sys.exit(f"gen_unicode_tables: {message}")


def category(cp):
    return unicodedata.category(chr(cp))


def printable(cp):
    return cp == 0x20 or category(cp) not in NOT_PRINTABLE_CATEGORIES


def latin1_fast_path(cp):
    """The shortcut written into is_printable below; must agree with printable()."""
    if cp < 0x80:
        return 0x20 <= cp < 0x7F
    return cp > 0xA0 and cp != 0xAD


def other_grapheme_extend():
    points = set()
    for first, last, names in OTHER_GRAPHEME_EXTEND:
        expected = names.split("..") if first != last else [names]
        actual = [unicodedata.name(chr(cp), "?") for cp in sorted({first, last})]
        if actual != expected:
            fail(f"Other_Grapheme_Extend entry {first:04X}..{last:04X} is {actual}, not {expected}")
        for cp in range(first, last + 1):
            # An Mn or Me entry would be redundant, so it would point at a typo.
            if category(cp) in ("Mn", "Me", "Cn"):
                fail(f"Other_Grapheme_Extend U+{cp:04X} has category {category(cp)}")
            points.add(cp)
    if len(points) != OTHER_GRAPHEME_EXTEND_COUNT:
        fail(f"Other_Grapheme_Extend holds {len(points)} code points")
    return points


def ranges(predicate):
    result = []
    for cp in range(MAX_CODE_POINT + 1):
        if predicate(cp):
            if result and result[-1][1] == cp - 1:
                result[-1][1] = cp
            else:
                result.append([cp, cp])
    return result


def table_lines(name, table):
    lines = [f"constexpr cp_range {name}[] = {{"]
    for start in range(0, len(table), RANGES_PER_LINE):
        row = table[start : start + RANGES_PER_LINE]
        lines.append("    " + " ".join(f"{{0x{a:06X}, 0x{b:06X}}}," for a, b in row))
    lines.append("};")
    return lines


def render():
    if unicodedata.unidata_version != UNICODE_VERSION:
        fail(
            f"unicodedata is Unicode {unicodedata.unidata_version}, the tables are tied to "
            f"{UNICODE_VERSION}; run with Python 3.13"
        )
    for cp in range(0x100):
        if latin1_fast_path(cp) != printable(cp):
            fail(f"the Latin-1 shortcut is wrong for U+{cp:04X}")

    extra = other_grapheme_extend()
    grapheme_extend = ranges(lambda cp: cp in extra or category(cp) in ("Mn", "Me"))
    if grapheme_extend[0][0] < 0x100:
        fail("a Grapheme_Extend code point lies in Latin-1")

    # Both classes partition the same code space, so keep the one with fewer ranges.
    printable_ranges = ranges(printable)
    not_printable_ranges = ranges(lambda cp: not printable(cp))
    if len(printable_ranges) <= len(not_printable_ranges):
        printable_table, printable_name, negate = printable_ranges, "printable_ranges", ""
    else:
        printable_table, printable_name, negate = not_printable_ranges, "not_printable_ranges", "!"

    lines = [
        f"// Generated by tools/gen_unicode_tables.py from Unicode {UNICODE_VERSION}"
        " — do not edit.",
        "",
        '#include "text/unicode_tables.hpp"',
        "",
        "#include <algorithm>",
        "#include <cstdint>",
        "#include <iterator>",
        "#include <span>",
        "",
        "namespace lumdex::text {",
        "",
        "namespace {",
        "",
        "struct cp_range {",
        "    std::uint32_t first;",
        "    std::uint32_t last;",
        "};",
        "",
        "constexpr char32_t max_code_point = 0x10FFFF;",
        "",
        f"// {len(printable_table)} ranges.",
        *table_lines(printable_name, printable_table),
        "",
        f"// {len(grapheme_extend)} ranges: Mn, Me and Other_Grapheme_Extend.",
        *table_lines("grapheme_extend_ranges", grapheme_extend),
        "",
        "bool in_table(std::span<const cp_range> table, char32_t cp) noexcept {",
        "    // Only the last range that starts at or before cp can hold it.",
        "    const auto after = std::upper_bound(table.begin(), table.end(), cp,",
        " " * 40 + "[](char32_t c, const cp_range& r) { return c < r.first; });",
        "    return after != table.begin() && cp <= std::prev(after)->last;",
        "}",
        "",
        "} // namespace",
        "",
        f'const char unicode_tables_version[] = "{UNICODE_VERSION}";',
        "",
        "bool is_printable(char32_t cp) noexcept {",
        "    if (cp < 0x80) {",
        "        return cp >= 0x20 && cp < 0x7F;",
        "    }",
        "    if (cp < 0x100) {",
        "        // C1 controls, no-break space and soft hyphen.",
        "        return cp > 0xA0 && cp != 0xAD;",
        "    }",
        "    if (cp > max_code_point) {",
        "        return false;",
        "    }",
        f"    return {negate}in_table({printable_name}, cp);",
        "}",
        "",
        "bool is_grapheme_extend(char32_t cp) noexcept {",
        "    if (cp < grapheme_extend_ranges[0].first || cp > max_code_point) {",
        "        return false;",
        "    }",
        "    return in_table(grapheme_extend_ranges, cp);",
        "}",
        "",
        "} // namespace lumdex::text",
    ]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail if the file is not up to date")
    parser.add_argument("--output", type=pathlib.Path, default=OUTPUT)
    args = parser.parse_args()

    text = render()
    if args.check:
        current = args.output.read_text(encoding="utf-8") if args.output.exists() else None
        if current != text:
            fail(f"{args.output} is out of date; rerun tools/gen_unicode_tables.py")
        return
    args.output.write_text(text, encoding="utf-8", newline="\n")


if __name__ == "__main__":
    main()
