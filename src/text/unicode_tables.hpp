#pragma once
namespace lumdex::text {
/** True when the code point is printable for quoting: not of general category Cc, Cf, Cs, Co, Cn,
 *  Zl, Zp or Zs, except that U+0020 (space) is printable. Does not allocate. */
bool is_printable(char32_t cp) noexcept;
/** True when the code point has the Unicode property Grapheme_Extend (Me, Mn and
 *  Other_Grapheme_Extend). Does not allocate. */
bool is_grapheme_extend(char32_t cp) noexcept;
/** The Unicode version the tables reflect, e.g. "15.1.0". */
extern const char unicode_tables_version[];
} // namespace lumdex::text
