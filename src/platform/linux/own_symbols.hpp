#pragma once
// The function symbols of one loaded ELF object, read from its file's symbol table. The module
// is built with hidden visibility, so its own functions are missing from the dynamic symbol
// table that `dladdr` searches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumdex::platform {

class OwnSymbols {
public:
    /** Reads the symbol table of the ELF file at `path`, loaded with bias `load_bias`: nothing
     *  when the file cannot be opened or mapped; an empty table when it is no ELF file or has
     *  no symbol table (stripped). */
    static std::optional<OwnSymbols> read(const char* path, std::uintptr_t load_bias);

    /** The raw (mangled) name of the function holding `address`, empty when none does. */
    std::string_view function_at(std::uintptr_t address) const noexcept;

private:
    struct Entry {
        std::uintptr_t start;
        std::uintptr_t size;
        std::uint32_t name; // offset into names_
    };
    std::vector<Entry> entries_; // sorted by start
    std::string names_;
};

} // namespace lumdex::platform
