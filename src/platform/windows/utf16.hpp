#pragma once
// UTF-8 and UTF-16, the two encodings that meet at the Windows interface. Every conversion of
// the Windows layer goes through here.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumdex::platform {

/** `text` in UTF-16. Each maximal ill-formed part becomes one U+FFFD, as the Unicode standard
 *  recommends; `is_utf8` tells beforehand whether there is one. */
std::wstring to_utf16(std::string_view text);

/** `text` in UTF-8, each unpaired surrogate becoming U+FFFD; `is_utf16` tells beforehand
 *  whether there is one. */
std::string to_utf8(std::wstring_view text);

/** Whether `text` is well-formed UTF-8. Does not allocate. */
bool is_utf8(std::string_view text) noexcept;

/** Whether `text` holds no unpaired surrogate. Does not allocate. */
bool is_utf16(std::wstring_view text) noexcept;

/** Converts whole characters from the front of `text` into `out` (room for at least two
 *  units), replacing ill-formed parts, while they fit; removes them from `text` and returns
 *  the units written. For writing long texts in pieces without allocating. */
std::size_t utf16_piece(std::string_view& text, wchar_t* out, std::size_t room) noexcept;

} // namespace lumdex::platform
