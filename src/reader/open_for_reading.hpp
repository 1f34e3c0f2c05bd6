#pragma once

#include "platform/platform.hpp"
#include "reader/io_error.hpp"

#include <string_view>

namespace lumdex::reader {

struct OpenedFile {
    platform::File file;
    IoError error = IoError::os(0);
    bool ok = false;
    explicit operator bool() const noexcept { return ok; }
};

/** Opens an existing file for reading. A path holding U+0000 is refused before the system is
 *  asked; every refusal of the system gives the os form with the system's code. */
OpenedFile open_for_reading(std::string_view path);

} // namespace lumdex::reader
