#pragma once
// UTF-8 and UTF-16, the two encodings that meet at the Windows interface. Every conversion of
// the Windows layer goes through here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumdex::platform {

/** What a conversion does with a sequence that encodes no character: an ill-formed UTF-8
 *  sequence, or an unpaired surrogate. Replaced, each maximal ill-formed part becomes one
 *  U+FFFD, as the Unicode standard recommends. */
enum class IllFormed { refuse, replace };

/** `text` in UTF-16; nothing when it is ill-formed and `ill_formed` refuses. */
std::optional<std::wstring> to_utf16(std::string_view text, IllFormed ill_formed);

/** `text` in UTF-8; nothing when it is ill-formed and `ill_formed` refuses. */
std::optional<std::string> to_utf8(std::wstring_view text, IllFormed ill_formed);

/** Whether `text` is well-formed UTF-8. Does not allocate. */
bool is_utf8(std::string_view text) noexcept;

/** Whether `text` holds no unpaired surrogate. Does not allocate. */
bool is_utf16(std::wstring_view text) noexcept;

/** Converts whole characters from the front of `text` into `out` (room for at least two
 *  units), replacing ill-formed parts, while they fit; removes them from `text` and returns
 *  the units written. For writing long texts in pieces without allocating. */
std::size_t utf16_piece(std::string_view& text, wchar_t* out, std::size_t room) noexcept;

} // namespace lumdex::platform
