#include "reader/open_for_reading.hpp"

namespace lumdex::reader {

OpenedFile open_for_reading(std::string_view path) {
    // The system would see the path end at the NUL and open some other file.
    if (path.find('\0') != std::string_view::npos) {
        return {platform::File{}, nul_in_path_error, false};
    }
    platform::OpenResult opened = platform::File::open(path);
    if (!opened) {
        return {platform::File{}, IoError::os(opened.error), false};
    }
    return {std::move(opened.file), IoError::os(0), true};
}

} // namespace lumdex::reader
