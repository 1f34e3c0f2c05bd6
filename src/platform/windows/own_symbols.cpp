/*
 * Builds a table that maps addresses in a PE file's code sections to function names, and looks
 * addresses up in it. `read` maps the file, checks the headers, then walks the symbol records,
 * adding an entry for each boundary in a code section and copying names into one string. Sorting
 * and removing duplicates at the end is what makes the binary search in `function_at` valid. Names
 * are copied out because the mapping goes when `read` returns, while the table lives on.
 */
#include "platform/windows/own_symbols.hpp"

#include "platform/windows/owned_handle.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace lumdex::platform {

namespace {

// A read-only view of a whole file. The PE format packs its records without alignment, so
// every record is copied out, and every offset taken from the file is checked against it.
class MappedFile {
public:
    // Each failure returns early with `data_` still null, which `mapped` reports. An empty file
    // counts as a failure, since a mapping of zero bytes cannot be made.
    explicit MappedFile(const std::wstring& path) {
        const OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
        LARGE_INTEGER size{};
        if (!file || ::GetFileSizeEx(file.get(), &size) == 0 || size.QuadPart <= 0) {
            return;
        }
        const OwnedHandle mapping(
            ::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (!mapping) {
            return;
        }
        // The view keeps the file mapped after both handles are closed.
        data_ = static_cast<const unsigned char*>(
            ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
        size_ = data_ != nullptr ? static_cast<std::size_t>(size.QuadPart) : 0;
    }
    // A copy would unmap the same view twice.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_ != nullptr) {
            ::UnmapViewOfFile(data_);
        }
    }

    bool mapped() const noexcept { return data_ != nullptr; }
    std::size_t size() const noexcept { return size_; }

    // Written as a subtraction because offset + bytes could wrap around. With a size of 100,
    // offset 96 and 8 bytes fail, as only 4 are left.
    bool holds(std::uint64_t offset, std::uint64_t bytes) const noexcept {
        return offset <= size_ && bytes <= size_ - offset;
    }

    // `out` is left as it was when the record does not fit.
    template <class T>
    bool copy(std::uint64_t offset, T& out) const noexcept {
        if (!holds(offset, sizeof(T))) {
            return false;
        }
        std::memcpy(&out, data_ + offset, sizeof(T));
        return true;
    }

    // Unchecked: the caller must have tested the range with `holds` first.
    const char* chars(std::uint64_t offset) const noexcept {
        return reinterpret_cast<const char*>(data_ + offset);
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// External and static symbols start functions, objects' sections or data; labels (class
// LABEL) lie inside functions and bound nothing.
bool is_boundary(const IMAGE_SYMBOL& symbol) noexcept {
    return symbol.StorageClass == IMAGE_SYM_CLASS_EXTERNAL ||
           symbol.StorageClass == IMAGE_SYM_CLASS_STATIC;
}

// The low four bits of the type hold the base type and the next ones the derived type: 0x20 >> 4
// is 2, a function.
bool is_function(const IMAGE_SYMBOL& symbol) noexcept {
    return is_boundary(symbol) && (symbol.Type >> 4) == IMAGE_SYM_DTYPE_FUNCTION;
}

// A name is held in the record when it fits 8 bytes, else in the string table after the
// symbols. 32-bit x86 names carry a leading underscore and stdcall names a "@size" suffix;
// both go.
std::string_view symbol_name(const MappedFile& file, const IMAGE_SYMBOL& symbol,
                             std::uint64_t strings, std::uint32_t strings_size, bool x86) noexcept {
    // The result points into `symbol` or the mapped file, so it must be copied before either goes.
    std::string_view name;
    if (symbol.N.Name.Short != 0) {
        const auto* short_name = reinterpret_cast<const char*>(symbol.N.ShortName);
        // A name of exactly 8 characters has no terminator, hence the bound.
        name = std::string_view(short_name, strnlen(short_name, sizeof symbol.N.ShortName));
    } else {
        const std::uint32_t offset = symbol.N.Name.Long;
        // Offsets count from the start of the string table, whose first 4 bytes are its own size.
        if (offset < 4 || offset >= strings_size) {
            return {};
        }
        const char* text = file.chars(strings + offset);
        name = std::string_view(text, strnlen(text, strings_size - offset));
    }
    // "_foo@8" becomes "foo", while "__Z3foov" loses one underscore and is then left whole for the
    // demangler. A "@" with no digits after it stays.
    if (x86 && name.starts_with('_')) {
        name.remove_prefix(1);
        if (!name.starts_with("_Z")) {
            const auto at = name.rfind('@');
            if (at != std::string_view::npos && at + 1 < name.size() &&
                name.find_first_not_of("0123456789", at + 1) == std::string_view::npos) {
                name = name.substr(0, at);
            }
        }
    }
    return name;
}

} // namespace

// Only a file that cannot be mapped gives nullopt, which `own_symbols` tries again. A bad header
// gives an empty table, which is kept.
std::optional<OwnSymbols> OwnSymbols::read(const std::wstring& path) {
    const MappedFile file(path);
    if (!file.mapped()) {
        return std::nullopt;
    }
    OwnSymbols table;
    IMAGE_DOS_HEADER dos{};
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    // The order matters: each test relies on the fields read before it. A negative e_lfanew turns
    // into a huge offset, which `copy` refuses.
    if (!file.copy(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !file.copy(static_cast<std::uint64_t>(dos.e_lfanew), signature) ||
        signature != IMAGE_NT_SIGNATURE ||
        !file.copy(static_cast<std::uint64_t>(dos.e_lfanew) + sizeof signature, header)) {
        return table;
    }
    // The optional header differs in size between 32-bit and 64-bit files, so its recorded size is
    // used: 128 + 4 + 20 + 240 puts the table at 392.
    const std::uint64_t section_table = static_cast<std::uint64_t>(dos.e_lfanew) +
                                        sizeof signature + sizeof header +
                                        header.SizeOfOptionalHeader;
    std::vector<IMAGE_SECTION_HEADER> sections(header.NumberOfSections);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!file.copy(section_table + i * sizeof(IMAGE_SECTION_HEADER), sections[i])) {
            return table;
        }
    }
    const std::uint64_t symbols = header.PointerToSymbolTable;
    const std::uint64_t strings =
        symbols + std::uint64_t{header.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL;
    std::uint32_t strings_size = 0;
    // The recorded size includes its own 4 bytes. This check is what lets `symbol_name` read
    // strings without asking again.
    if (symbols == 0 || !file.copy(strings, strings_size) || !file.holds(strings, strings_size)) {
        return table;
    }
    const bool x86 = header.Machine == IMAGE_FILE_MACHINE_I386;
    const auto is_code = [&](std::size_t section) {
        return (sections[section].Characteristics & IMAGE_SCN_CNT_CODE) != 0;
    };
    // These end marks keep the last function of a section from claiming the addresses after it.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (is_code(i)) {
            table.entries_.push_back(
                {sections[i].VirtualAddress + std::uintptr_t{sections[i].Misc.VirtualSize},
                 no_name});
        }
    }
    for (std::uint32_t i = 0; i < header.NumberOfSymbols; ++i) {
        IMAGE_SYMBOL symbol{};
        if (!file.copy(symbols + std::uint64_t{i} * IMAGE_SIZEOF_SYMBOL, symbol)) {
            break;
        }
        const std::size_t number = static_cast<std::size_t>(symbol.SectionNumber);
        // Section numbers start at 1; zero and negative ones mark symbols that belong to no
        // section.
        if (symbol.SectionNumber > 0 && number <= sections.size() && is_code(number - 1) &&
            is_boundary(symbol)) {
            // Each bounds the function before it; only functions are named.
            const std::uintptr_t start =
                sections[number - 1].VirtualAddress + std::uintptr_t{symbol.Value};
            const std::string_view name =
                is_function(symbol) ? symbol_name(file, symbol, strings, strings_size, x86)
                                    : std::string_view{};
            // A function whose name cannot be read still ends the one before it.
            if (name.empty()) {
                table.entries_.push_back({start, no_name});
            } else {
                // The offset is taken before the name is appended, so it points at the name's
                // first character.
                table.entries_.push_back({start, static_cast<std::uint32_t>(table.names_.size())});
                table.names_.append(name);
                table.names_.push_back('\0');
            }
        }
        // Auxiliary records follow their symbol and are counted in NumberOfSymbols; read as
        // symbols they would give false entries.
        i += symbol.NumberOfAuxSymbols;
    }
    // Named entries first among those of one start, then one entry per start.
    std::sort(table.entries_.begin(), table.entries_.end(), [](const Entry& a, const Entry& b) {
        return a.start != b.start ? a.start < b.start : (a.name != no_name && b.name == no_name);
    });
    // `unique` keeps the first entry of each run, so a function's name wins over a section symbol
    // or end mark at the same address.
    table.entries_.erase(
        std::unique(table.entries_.begin(), table.entries_.end(),
                    [](const Entry& a, const Entry& b) { return a.start == b.start; }),
        table.entries_.end());
    return table;
}

std::string_view OwnSymbols::function_at(std::uintptr_t rva) const noexcept {
    // Finds the first entry past `rva`; the one before it covers the address. With starts 0x1000
    // and 0x1040, 0x103F belongs to the first and 0x1040 to the second.
    const auto after =
        std::upper_bound(entries_.begin(), entries_.end(), rva,
                         [](std::uintptr_t a, const Entry& e) { return a < e.start; });
    // The first test also covers an empty table, and must come first, as there is then no entry
    // before `after`.
    if (after == entries_.begin() || (after - 1)->name == no_name) {
        return {};
    }
    // The view ends at the name's terminator and is valid only while this table lives.
    return names_.c_str() + (after - 1)->name;
}

} // namespace lumdex::platform
