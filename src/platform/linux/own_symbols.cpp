/*
 * Builds a table of function names from the symbol table sections of an ELF file and finds the
 * function that covers an address. `read` maps the file, walks its section headers and copies
 * names and address ranges into the table, so nothing refers to the mapping once it returns. The
 * load bias is added to the stored starts, so `function_at` takes run-time addresses as they are.
 */
#include "platform/linux/own_symbols.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumdex::platform {

namespace {

// A read-only view of a whole file; every offset taken from the file is checked against it.
class MappedFile {
public:
    explicit MappedFile(const char* path) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        struct stat info {};
        // An empty file stays unmapped, since mmap refuses a length of zero. The mapping outlives
        // the descriptor, which is closed either way.
        if (::fstat(fd, &info) == 0 && info.st_size > 0) {
            void* data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ,
                                MAP_PRIVATE, fd, 0);
            if (data != MAP_FAILED) {
                data_ = static_cast<const unsigned char*>(data);
                size_ = static_cast<std::size_t>(info.st_size);
            }
        }
        ::close(fd);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_ != nullptr) {
            ::munmap(const_cast<unsigned char*>(data_), size_);
        }
    }

    bool mapped() const noexcept { return data_ != nullptr; }

    template <class T>
    const T* at(std::uint64_t offset, std::uint64_t count = 1) const noexcept {
        // Dividing the space left, rather than multiplying `count`, keeps a huge count from the
        // file from overflowing: with 100 bytes, offset 40 and a 24-byte T, 60 / 24 allows 2
        // elements and refuses 3. The mapping starts on a page boundary, so an aligned offset
        // gives an aligned pointer.
        if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T) ||
            offset % alignof(T) != 0) {
            return nullptr;
        }
        return reinterpret_cast<const T*>(data_ + offset);
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

std::optional<OwnSymbols> OwnSymbols::read(const char* path, std::uintptr_t load_bias) {
    OwnSymbols table;
    const MappedFile file(path);
    if (!file.mapped()) {
        return std::nullopt;
    }
    const auto* header = file.at<ElfW(Ehdr)>(0);
    if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_shentsize != sizeof(ElfW(Shdr))) {
        return table;
    }
    const auto* sections = file.at<ElfW(Shdr)>(header->e_shoff, header->e_shnum);
    if (sections == nullptr) {
        return table;
    }
    for (std::size_t i = 0; i < header->e_shnum; ++i) {
        const ElfW(Shdr)& section = sections[i];
        // `sh_link` is the index of the string table that holds this section's names, so it must
        // be in range before it is used below.
        if (section.sh_type != SHT_SYMTAB || section.sh_entsize != sizeof(ElfW(Sym)) ||
            section.sh_link >= header->e_shnum) {
            continue;
        }
        const ElfW(Shdr)& strings = sections[section.sh_link];
        const auto* symbols =
            file.at<ElfW(Sym)>(section.sh_offset, section.sh_size / sizeof(ElfW(Sym)));
        const char* names = file.at<char>(strings.sh_offset, strings.sh_size);
        if (symbols == nullptr || names == nullptr || strings.sh_size == 0) {
            continue;
        }
        for (std::size_t j = 0; j < section.sh_size / sizeof(ElfW(Sym)); ++j) {
            const ElfW(Sym)& symbol = symbols[j];
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
                symbol.st_size == 0 || symbol.st_name >= strings.sh_size) {
                continue;
            }
            const char* name = names + symbol.st_name;
            // The length is capped at the end of the string table, so a name without a terminator
            // is not read past it.
            const std::size_t length = strnlen(name, strings.sh_size - symbol.st_name);
            // The offset is taken before the name is appended: "ab" then "c" get offsets 0 and 3,
            // counting the terminator.
            table.entries_.push_back({load_bias + symbol.st_value, symbol.st_size,
                                      static_cast<std::uint32_t>(table.names_.size())});
            table.names_.append(name, length);
            table.names_.push_back('\0');
        }
    }
    std::sort(table.entries_.begin(), table.entries_.end(),
              [](const Entry& a, const Entry& b) { return a.start < b.start; });
    return table;
}

std::string_view OwnSymbols::function_at(std::uintptr_t address) const noexcept {
    // Finds the first entry that starts after `address`; the one before it is the only candidate.
    // With a start of 0x1000 and a size of 0x20, 0x101f is inside and 0x1020 is not.
    const auto after =
        std::upper_bound(entries_.begin(), entries_.end(), address,
                         [](std::uintptr_t a, const Entry& e) { return a < e.start; });
    if (after == entries_.begin()) {
        return {};
    }
    const Entry& entry = *(after - 1);
    if (address - entry.start >= entry.size) {
        return {};
    }
    // The view ends at the stored terminator and points into `names_`, so it must not outlive the
    // table.
    return names_.c_str() + entry.name;
}

} // namespace lumdex::platform
