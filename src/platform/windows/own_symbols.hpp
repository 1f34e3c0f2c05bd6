#pragma once
// The function symbols of this module, read from the COFF symbol table that the linker leaves
// in its PE file (outside every section, so never loaded): the module's functions are not
// exported, and nothing else names them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumdex::platform {

class OwnSymbols {
public:
    /** Reads the symbol table of the PE file at `path`: nothing when the file cannot be
     *  opened or mapped; an empty table when it is no PE file or has no symbol table
     *  (stripped). */
    static std::optional<OwnSymbols> read(const std::wstring& path);

    /** The raw (mangled, undecorated) name of the function holding the address `rva` bytes
     *  past the module's base, empty when no function symbol does. */
    std::string_view function_at(std::uintptr_t rva) const noexcept;

private:
    // COFF function symbols have no size: each reaches to the next symbol of its section, or
    // to the section's end, where an entry without a name stands.
    struct Entry {
        std::uintptr_t start; // relative to the module's base
        std::uint32_t name;   // offset into names_, or no_name
    };
    static constexpr std::uint32_t no_name = 0xFFFFFFFF;
    std::vector<Entry> entries_; // sorted by start, one per start
    std::string names_;
};

} // namespace lumdex::platform
