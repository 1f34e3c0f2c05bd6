#pragma once
// The one set of white space that splits the header line and trims fields: the 25 code points
// with the Unicode White_Space property.

#include "reader/storage_allocator.hpp"

#include <string_view>
#include <vector>

namespace lumdex::reader {

/** True for the 25 white-space code points. Does not allocate. */
bool is_whitespace(char32_t code_point) noexcept;

/** The text without its leading and trailing white space (a view into it). `text` is
 *  well-formed UTF-8. Does not allocate. */
std::string_view trim_whitespace(std::string_view text) noexcept;

using TokenList = std::vector<std::string_view, StorageAllocator<std::string_view>>;

/** The maximal runs of non-white-space characters of well-formed UTF-8 `text`, in order, as
 *  views into it; empty when the text is empty or all white space. */
TokenList split_tokens(std::string_view text);

} // namespace lumdex::reader
