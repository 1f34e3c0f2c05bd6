// The Windows platform layer against the live system: opening and its refusals, reads at the
// buffer's seams, the error kinds and texts, the standard streams (pipe, none, closed pipe,
// console), the environment, the thread id, page storage, backtraces and the fail-fast end.
// System texts are compared with what FormatMessageW says here, never with fixed English, as
// they differ between systems and languages.
// Usage: check_platform            (the child modes below are for its own use)

#include "platform_checks.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace lumdex_check;

// Conversion by the system's own function, so that the layer's converter is not its own
// oracle.
std::string utf8(std::wstring_view text) {
    // WideCharToMultiByte fails when told that the source has no characters, so the empty string
    // is answered before it is called.
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

// Wine's ntdll exports wine_get_version and that of Windows does not. Besides the note that main
// prints, the answer decides which frames check_backtrace expects.
bool running_on_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Sole owner of a kernel handle, with null standing for none. Copying is deleted because two
// owners would close the same value twice, and the second close could hit an unrelated handle that
// had been given that value since.
class Handle {
public:
    // CreateFileW and CreateNamedPipeW report failure as INVALID_HANDLE_VALUE, other calls as
    // null. Both are folded into null here, so the bool test and reset need to know only one empty
    // value.
    explicit Handle(HANDLE handle = nullptr) noexcept
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    // Clearing the member makes a second call, or the destructor after an early reset, do nothing.
    // The pipe checks rely on this, as they close the writing end halfway through.
    void reset() noexcept {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

private:
    HANDLE handle_;
};

// A folder of its own under the temporary folder, removed at the end.
class Scratch {
public:
    Scratch() {
        wchar_t temp[MAX_PATH + 1];
        const DWORD size = ::GetTempPathW(MAX_PATH + 1, temp);
        // GetTempPathW returns a path that ends in a backslash, so the folder name follows
        // directly. In process 1234 it is lumdex-check-1234, which no other running process picks.
        root_ =
            std::wstring(temp, size) + L"lumdex-check-" + std::to_wstring(::GetCurrentProcessId());
        remove_tree(L"\\\\?\\" + root_);
        ::CreateDirectoryW(root_.c_str(), nullptr);
    }
    ~Scratch() { remove_tree(L"\\\\?\\" + root_); }
    const std::wstring& root() const { return root_; }
    std::wstring path(std::wstring_view name) const { return root_ + L"\\" + std::wstring(name); }

    static void write(const std::wstring& path, std::string_view bytes) {
        const Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

private:
    // Works depth first, because RemoveDirectoryW removes only an empty folder. A path that does
    // not exist yields no search handle and a removal that fails quietly, which is the usual case
    // when the constructor calls this.
    static void remove_tree(const std::wstring& path) {
        WIN32_FIND_DATAW found{};
        const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                // The listing includes the folder itself and its parent. Following either would
                // recurse without end or delete outside the tree. In a do-while loop, continue
                // still evaluates the condition, so the search moves on to the next entry.
                if (name == L"." || name == L"..") {
                    continue;
                }
                const std::wstring inner = path + L"\\" + name;
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    remove_tree(inner);
                } else {
                    ::DeleteFileW(inner.c_str());
                }
            } while (::FindNextFileW(search, &found) != 0);
            ::FindClose(search);
        }
        ::RemoveDirectoryW(path.c_str());
    }

    std::wstring root_;
};

// ---- opening ----------------------------------------------------------------------------

void check_open_refusals(const Scratch& scratch) {
    // This file must exist for the row with a NUL in the path: a layer that cut the path at the
    // NUL would open present.txt and succeed instead of refusing.
    Scratch::write(scratch.path(L"present.txt"), "x");
    const std::wstring root = scratch.root();
    // Each row fixes both the exact error and its kind, so a right kind with a wrong code still
    // fails. The length 17 is needed because the string constructor would otherwise stop at the
    // NUL: 12 units for \present.txt, 1 for the NUL and 4 for .txt.
    const OpenRefusal<std::wstring> refusals[] = {
        {"a missing file", root + L"\\missing.txt", IoError::os(2), IoErrorKind::NotFound},
        {"a missing folder", root + L"\\no folder\\present.txt", IoError::os(3),
         IoErrorKind::NotFound},
        {"a folder", root, IoError::os(5), IoErrorKind::PermissionDenied},
        {"an invalid name", root + L"\\bad<name>.txt", IoError::os(123),
         IoErrorKind::InvalidFilename},
        {"a NUL in the path", root + std::wstring(L"\\present.txt\0.txt", 17),
         platform::nul_in_path_error, IoErrorKind::InvalidInput},
        {"a NUL alone", std::wstring(1, L'\0'), platform::nul_in_path_error,
         IoErrorKind::InvalidInput},
    };
    for (const auto& refusal : refusals) {
        check_refused(refusal);
    }
}

void check_open_forms(const Scratch& scratch) {
    // Non-ASCII names, a relative path, and a path too long for the plain form.
    const std::wstring name = L"\u00e9\u20ac\U0001D11E.txt";
    // The three characters before the dot take 2, 3 and 4 bytes in UTF-8, and the last one needs a
    // surrogate pair in UTF-16.
    Scratch::write(scratch.path(name), "wide name");
    auto opened = platform::File::open(scratch.path(name), platform::retry_at_once);
    check(opened && read_all(opened.value()).bytes == "wide name", "a non-ASCII name");

    // An unpaired surrogate, which NTFS allows in a name, reaches the system as it is, never as
    // U+FFFD, which names another file; a system that cannot keep the name (Wine) refuses the
    // open as it refuses to look the name up.
    const std::wstring replaced = scratch.path(L"lone\xFFFD.txt");
    const std::wstring lone = scratch.path(L"lone\xDC80.txt");
    // Both files exist and hold different bytes, so a layer that turned the surrogate into U+FFFD
    // would read "replaced" and be caught, where a lone file would only show a failed open.
    Scratch::write(replaced, "replaced");
    Scratch::write(lone, "unpaired");
    const DWORD refused =
        ::GetFileAttributesW(lone.c_str()) == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : 0;
    opened = platform::File::open(lone, platform::retry_at_once);
    // Zero means that the system found the file under the unpaired name, so the open has to find
    // it too. Otherwise the open must fail with the very code that the lookup gave.
    if (refused == 0) {
        check(opened && read_all(opened.value()).bytes == "unpaired", "an unpaired surrogate");
    } else {
        check(!opened && same(opened.error(), IoError::os(static_cast<std::int32_t>(refused))),
              "an unpaired surrogate the system refuses (" + std::to_string(refused) +
                  "): " + (opened ? "opened" : describe(opened.error())));
    }
    opened = platform::File::open(replaced, platform::retry_at_once);
    check(opened && read_all(opened.value()).bytes == "replaced", "U+FFFD beside it");

    // The current directory belongs to the whole process, so it is saved and put back after the
    // two relative opens. Left in place, it would also keep the scratch folder from being removed,
    // as Windows holds the current directory open.
    wchar_t previous[MAX_PATH + 1];
    ::GetCurrentDirectoryW(MAX_PATH + 1, previous);
    ::SetCurrentDirectoryW(scratch.root().c_str());
    opened = platform::File::open(name, platform::retry_at_once);
    check(opened && read_all(opened.value()).bytes == "wide name", "a relative path");
    // No folder named sub is made here. The system drops sub\.. from the text of a plain path
    // before it looks anything up, and the layer has to keep that behaviour.
    opened = platform::File::open(L".\\sub\\..\\" + name, platform::retry_at_once);
    check(opened && read_all(opened.value()).bytes == "wide name", "a path with . and ..");
    ::SetCurrentDirectoryW(previous);

    std::wstring deep = scratch.root();
    // CreateDirectoryW makes one level at a time, so each pass adds a folder and creates it. A
    // pass adds 30 units plus the digits of the current length: a root of 60 units grows to 92,
    // 124, 157 and so on, until it is well past the 260 units of MAX_PATH.
    while (deep.size() < 400) {
        deep += L"\\a-folder-name-of-some-length-" + std::to_wstring(deep.size());
        ::CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr);
    }
    const std::wstring long_file = deep + L"\\long.txt";
    Scratch::write(L"\\\\?\\" + long_file, "far down");
    opened = platform::File::open(long_file, platform::retry_at_once);
    check(opened && read_all(opened.value()).bytes == "far down",
          "a path of " + std::to_string(long_file.size()) +
              " units: " + (opened ? "read wrong" : describe(opened.error())));
    // Code 2 rather than 3 shows that the whole chain of folders was resolved and only the last
    // name was missing.
    opened = platform::File::open(deep + L"\\missing.txt", platform::retry_at_once);
    check(!opened && same(opened.error(), IoError::os(2)), "a missing file down a long path");
}

void check_sharing(const Scratch& scratch) {
    const std::wstring path = scratch.path(L"shared.txt");
    Scratch::write(path, "shared bytes");
    {
        // A writer that lets others read and write: the open shares with it.
        const Handle writer(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        // Sharing is checked in both directions: the writer already holds write access, so this
        // open succeeds only if it in turn allows others to write.
        auto opened = platform::File::open(path, platform::retry_at_once);
        check(writer && opened && read_all(opened.value()).bytes == "shared bytes",
              "open beside a writer that shares");
    }
    {
        // One that shares nothing refuses everyone else: a sharing violation.
        const Handle owner(
            ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        // The owner allows no other access at all, so whatever the layer shares, the system
        // answers 32, a sharing violation. That code has no kind of its own, which is checked as
        // well.
        const auto opened = platform::File::open(path, platform::retry_at_once);
        check(owner && !opened && same(opened.error(), IoError::os(32)),
              "open beside an owner that shares nothing: " +
                  (opened ? std::string("opened") : describe(opened.error())));
        check(platform::error_kind(32) == IoErrorKind::Uncategorized, "kind of 32");
    }
    {
        // Ours shares reading, writing and deleting with those who come after.
        auto opened = platform::File::open(path, platform::retry_at_once);
        const Handle writer(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
        check(opened && writer, "a writer opens beside ours");
    }
    {
        const std::wstring doomed = scratch.path(L"doomed.txt");
        const std::string bytes = pattern(20000);
        Scratch::write(doomed, bytes);
        // The delete needs the open handle to share deleting. The handle must then go on reading
        // all 20000 bytes, although the file has been marked for deletion.
        auto opened = platform::File::open(doomed, platform::retry_at_once);
        const bool deleted = ::DeleteFileW(doomed.c_str()) != 0;
        // The code is fetched before the message is put together, since building strings may call
        // into the system and overwrite it.
        const DWORD delete_error = deleted ? 0 : ::GetLastError();
        check(opened && deleted,
              "delete while open: " + std::string(opened ? "" : "open failed, ") +
                  (deleted ? "" : "DeleteFileW error " + std::to_string(delete_error)));
        if (opened) {
            const ReadOutcome outcome = read_all(opened.value());
            check(!outcome.error && outcome.bytes == bytes, "read after the delete");
            // Assigning an empty File gives up the handle. Where a deleted name lingers until its
            // last handle is closed, the lookup below would still find the file without this step.
            opened.value() = platform::File{};
        }
        check(::GetFileAttributesW(doomed.c_str()) == INVALID_FILE_ATTRIBUTES, "gone once closed");
    }
}

// ---- reading ----------------------------------------------------------------------------

void check_read_seams(const Scratch& scratch) {
    // One below, at and one above 8192 and 16384 are the places where an off-by-one in the
    // buffering shows. The empty file must end at once, and 100000 bytes make 12 full blocks of
    // 8192 and a rest of 1696.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
          std::size_t{16383}, std::size_t{16384}, std::size_t{16385}, std::size_t{100000}}) {
        const std::wstring path = scratch.path(L"seam-" + std::to_wstring(size));
        const std::string bytes = pattern(size);
        Scratch::write(path, bytes);
        auto opened = platform::File::open(path, platform::retry_at_once);
        // There is no value to read from after a failed open, so this size is given up as a
        // failure and the remaining sizes still run.
        if (!opened) {
            check(false, "seam file of " + std::to_string(size) + " bytes: open failed");
            continue;
        }
        check_reads_to_end(opened.value(), bytes);
        // A null buffer is allowed as long as the size is 0, and the result is a success of 0
        // bytes, not an error.
        const auto none = opened.value().read(nullptr, 0, platform::retry_at_once);
        check(none && none.value() == 0, "a read of no bytes after the end");
    }
}

void check_pipe_reads() {
    // A named pipe opens by its path; its writer going away reads as the end of the data.
    const std::wstring name =
        L"\\\\.\\pipe\\lumdex-check-" + std::to_wstring(::GetCurrentProcessId());
    // The server end has to exist before the open, as the name is gone without it. It is outbound,
    // so the layer's side can only read, and its buffer takes the 16 bytes below without waiting
    // for a reader.
    Handle server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 65536,
                                     65536, 0, nullptr));
    auto opened = platform::File::open(name, platform::retry_at_once);
    check(server && opened,
          "open a pipe by its name: " + (opened ? std::string("ok") : describe(opened.error())));
    // With the client already connected, the ConnectNamedPipe call below returns at once and
    // reports ERROR_PIPE_CONNECTED. That is the expected state, so its result is not looked at.
    if (!server || !opened) {
        return;
    }
    ::ConnectNamedPipe(server.get(), nullptr);
    DWORD written = 0;
    ::WriteFile(server.get(), "through the pipe", 16, &written, nullptr);
    // Closed without a disconnect, which would drop the bytes not yet read.
    server.reset();
    // For ReadFile a vanished writer is a failure with ERROR_BROKEN_PIPE. The layer has to turn
    // that into a last read of 0 bytes, after all that was written has been delivered.
    const ReadOutcome outcome = read_all(opened.value());
    check(!outcome.error && outcome.bytes == "through the pipe" && outcome.sizes.back() == 0,
          "the writer's end reads as 0 bytes, not as an error" +
              (outcome.error ? ": error " + std::to_string(*outcome.error) : std::string()));
}

void check_reader(const Scratch& scratch) {
    // CRLF lines.
    const std::wstring path = scratch.path(L"plot.txt");
    Scratch::write(path,
                   "title 2\r\np0\r\np1\r\nblock 1\r\n   1.5  -2.5\r\nblock 2\r\n   3e1  4.25\r\n");
    check_reader_on_top(utf8(path), utf8(scratch.path(L"missing.plot")),
                        platform::system_message(2));
}

// ---- error codes ------------------------------------------------------------------------

std::string live_message(DWORD code, DWORD flags, const void* source, DWORD& error) {
    wchar_t buffer[2048];
    ::SetLastError(0);
    const DWORD units = ::FormatMessageW(flags, source, code, 0, buffer, 2048, nullptr);
    // Read straight after the call, before the string below allocates. Together with the
    // SetLastError(0) above, this makes the code belong to this FormatMessageW call alone.
    error = ::GetLastError();
    std::wstring text(buffer, units);
    // System texts usually end in a line break, which the layer's own texts must not have, so
    // "Text.\r\n" is compared as "Text.".
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n' ||
                             text.back() == L'\t')) {
        text.pop_back();
    }
    // An empty result means that there is no text for the code, and error then says why. The
    // callers use it to build the fallback text that they expect.
    return units == 0 ? std::string() : utf8(text);
}

void check_system_messages() {
    // Some system texts contain inserts such as %1. Without IGNORE_INSERTS FormatMessageW would
    // look for arguments, and none are passed.
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    for (const int code : {2, 3, 5, 32, 87, 109, 123, 232}) {
        DWORD error = 0;
        const std::string want = live_message(static_cast<DWORD>(code), flags, nullptr, error);
        const std::string got = platform::system_message(code);
        check(!want.empty() && got == want, "system_message(" + std::to_string(code) + "): \"" +
                                                got + "\" against \"" + want + "\"");
    }
    // Codes the system has no text for.
    for (const int code : {0x3FFFFFF, 0x2000FFFF, static_cast<int>(0x8FFFFFFFu)}) {
        DWORD error = 0;
        const std::string live = live_message(static_cast<DWORD>(code), flags, nullptr, error);
        // The code is printed as a signed number: 0x8FFFFFFF appears as -1879048193. None of these
        // three has the bit 0x10000000 set, so they stay clear of the ntdll lookup tested further
        // down.
        const std::string want = "OS Error " + std::to_string(code) +
                                 " (FormatMessageW() returned error " + std::to_string(error) + ")";
        const std::string got = platform::system_message(code);
        check(live.empty() && got == want, "system_message(" + std::to_string(code) + "): \"" +
                                               got + "\" against \"" + want + "\"");
    }
    // The NT facility bit: an NTSTATUS text from ntdll, or its fallback with the bit cleared.
    const HMODULE ntdll = ::GetModuleHandleW(L"NTDLL.DLL");
    for (const std::uint32_t status :
         {0xC0000034u, 0xC0000022u, 0x00000103u, 0xC0FFFFFFu, 0xFFFFFFFEu}) {
        // Setting the bit marks the code as an NTSTATUS: 0xC0000034 becomes 0xD0000034. The
        // cleared value is worked out from the result and not taken from the list, because
        // 0xFFFFFFFE already has the bit and clears to 0xEFFFFFFE.
        const auto code = static_cast<int>(status | 0x10000000u);
        const std::uint32_t cleared = static_cast<std::uint32_t>(code) & ~0x10000000u;
        DWORD error = 0;
        // With both source flags set, FormatMessageW searches the module's table first and then
        // the system's, so a text may come from either.
        std::string want = live_message(cleared, flags | FORMAT_MESSAGE_FROM_HMODULE, ntdll, error);
        if (want.empty()) {
            // The fallback names the code with the bit cleared, again as a signed number:
            // 0xC0FFFFFF reads -1056964609.
            want = "OS Error " + std::to_string(static_cast<std::int32_t>(cleared)) +
                   " (FormatMessageW() returned error " + std::to_string(error) + ")";
        }
        const std::string got = platform::system_message(code);
        check(got == want, "system_message(" + std::to_string(code) + "): \"" + got +
                               "\" against \"" + want + "\"");
    }
    const std::string text = platform::system_message(2);
    // The test for an empty text is needed: there find_last_not_of returns npos, which equals
    // size() - 1 when the size is 0, and the comparison would pass.
    check(!text.empty() && text.find_last_not_of(" \t\r\n") == text.size() - 1,
          "no trailing white space: \"" + text + "\"");
}

void check_kinds() {
    // The first and last code of each row of the table, and codes it does not list.
    struct Row {
        IoErrorKind kind;
        // These are two entries of a list, not the bounds of a range: 5 lies between 2 and 67 and
        // yet belongs to PermissionDenied. A row with a single code names it twice.
        int first;
        int last;
    };
    using K = IoErrorKind;
    const Row rows[] = {
        {K::NotFound, 2, 67},
        {K::PermissionDenied, 5, 10013},
        {K::ConnectionRefused, 10061, 10061},
        {K::ConnectionReset, 10054, 10054},
        {K::HostUnreachable, 1232, 10065},
        {K::NetworkUnreachable, 1231, 10051},
        {K::ConnectionAborted, 10053, 10053},
        {K::NotConnected, 10057, 10057},
        {K::AddrInUse, 10048, 10048},
        {K::AddrNotAvailable, 10049, 10049},
        {K::NetworkDown, 10050, 10050},
        {K::BrokenPipe, 109, 232},
        {K::AlreadyExists, 80, 183},
        {K::WouldBlock, 10035, 10035},
        {K::NotADirectory, 267, 267},
        {K::IsADirectory, 336, 336},
        {K::DirectoryNotEmpty, 145, 145},
        {K::ReadOnlyFilesystem, 19, 19},
        {K::FilesystemLoop, 1921, 1921},
        {K::InvalidInput, 87, 10022},
        {K::TimedOut, 121, 15403},
        {K::StorageFull, 39, 112},
        {K::NotSeekable, 132, 132},
        {K::QuotaExceeded, 1295, 10069},
        {K::FileTooLarge, 223, 223},
        {K::ResourceBusy, 170, 170},
        {K::Deadlock, 1131, 1131},
        {K::CrossesDevices, 17, 17},
        {K::TooManyLinks, 1142, 1142},
        {K::InvalidFilename, 123, 206},
        {K::Unsupported, 120, 120},
        {K::OutOfMemory, 8, 14},
    };
    for (const Row& row : rows) {
        for (const int code : {row.first, row.last}) {
            check(platform::error_kind(code) == row.kind, "kind of " + std::to_string(code));
        }
    }
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, and the
    // list needs elements of one type. 32 is a real system error without a kind, and 15404 lies
    // just past the last code of the TimedOut row.
    for (const int code : {0, 1, 4, 32, 317, 15404, -1, -2147483647 - 1, 0x7FFFFFFF}) {
        check(platform::error_kind(code) == K::Uncategorized, "kind of " + std::to_string(code));
    }
}

// ---- standard streams -------------------------------------------------------------------

// Swaps one standard handle for the life of the object.
class StdHandleSwap {
public:
    // The previous handle is saved in the initializer list, before the body replaces it. The new
    // handle is only borrowed: its owner must outlive this object, or the slot would name a closed
    // handle.
    StdHandleSwap(DWORD which, HANDLE handle) : which_(which), saved_(::GetStdHandle(which)) {
        ::SetStdHandle(which, handle);
    }
    StdHandleSwap(const StdHandleSwap&) = delete;
    StdHandleSwap& operator=(const StdHandleSwap&) = delete;
    // Nested swaps of the same slot must end in reverse order, as scopes do, so that the first
    // saved handle is the one left in place.
    ~StdHandleSwap() { ::SetStdHandle(which_, saved_); }

private:
    DWORD which_;
    HANDLE saved_;
};

// Ties a writer to the standard handle that it writes to. If the two did not match, the swap would
// redirect a different stream and the checks would look at the wrong one.
struct StreamCase {
    const char* name;
    DWORD which;
    Writer write;
};

void check_stream_to_pipe(const StreamCase& stream) {
    // Bytes as they are, not UTF-8 ones too; a megabyte drained by another thread.
    const std::string big = pattern(1 << 20);
    for (const std::string& bytes : {std::string("line\n\xff\xfe\x80 bytes\r\n"), big}) {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        ::CreatePipe(&read_end, &write_end, nullptr, 4096);
        Handle reader(read_end);
        Handle writer(write_end);
        std::string got;
        // The reader has to run before the write starts. The pipe is asked to hold about 4096
        // bytes, so writing 1048576 of them blocks until someone takes them out. Until the join
        // only this thread touches got.
        std::thread drain([&] {
            char buffer[65536];
            DWORD size = 0;
            // The loop ends when ReadFile fails because no writing end is left, or when it
            // delivers nothing.
            while (::ReadFile(reader.get(), buffer, sizeof buffer, &size, nullptr) != 0 &&
                   size > 0) {
                got.append(buffer, size);
            }
        });
        bool written = false;
        {
            // The swap ends with this block, so the standard handle is back in place before the
            // pipe's end is closed.
            const StdHandleSwap swap(stream.which, writer.get());
            written = static_cast<bool>(stream.write(bytes));
        }
        // Closing the last writing end is what ends the reader's loop. Joining first would wait
        // forever. After the join, got can be read here without a race.
        writer.reset();
        drain.join();
        check(written && got == bytes,
              std::string(stream.name) + " to a pipe, " + std::to_string(bytes.size()) + " bytes");
    }
}

void check_stream_without_handle(const StreamCase& stream) {
    // GetStdHandle returns null when the process has no such stream and INVALID_HANDLE_VALUE when
    // it fails. Output is dropped in both cases, and the write still counts as a success.
    for (const HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        const StdHandleSwap swap(stream.which, none);
        check(static_cast<bool>(stream.write("dropped\n")),
              std::string(stream.name) + " without a handle is no error");
    }
    // A handle value that was closed is no stream either.
    const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ::CloseHandle(event);
    const StdHandleSwap swap(stream.which, event);
    check(static_cast<bool>(stream.write("dropped\n")),
          std::string(stream.name) + " with a closed handle is no error");
}

void check_stream_to_closed_pipe(const StreamCase& stream) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ::CreatePipe(&read_end, &write_end, nullptr, 0);
    Handle writer(write_end);
    ::CloseHandle(read_end);
    const StdHandleSwap swap(stream.which, writer.get());
    const auto written = stream.write("nobody reads this\n");
    // This writer is told apart by its address because it has the opposite rule: it reports
    // success even though the bytes went nowhere.
    if (stream.write == &write_stderr_ignoring) {
        check(static_cast<bool>(written), "stderr to a closed pipe: the failure is ignored");
        return;
    }
    // The kind is compared rather than the code, since a pipe without a reader may answer 109 or
    // 232, and both map to BrokenPipe.
    check(!written && written.error().is_os() &&
              platform::error_kind(written.error().code()) == IoErrorKind::BrokenPipe,
          std::string(stream.name) + " to a closed pipe: " +
              (written ? std::string("written") : describe(written.error())));
}

// A screen buffer of the process's console, or of a new one: text there arrives as
// characters. Wine gives a working console only to a process started on a terminal.
void check_console() {
    // Remembered so that only a console allocated here is freed at the end. One that was already
    // there belongs to whoever started the process.
    const bool had_console = ::GetConsoleWindow() != nullptr;
    if (!had_console && ::AllocConsole() == 0) {
        std::printf("console: skipped, AllocConsole failed with error %lu\n", ::GetLastError());
        return;
    }
    // Writing to a separate buffer keeps the test text off the visible screen. Read access is
    // needed as well, because the checks read the characters back from it.
    const Handle screen(::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    CONSOLE_TEXTMODE_BUFFER, nullptr));
    if (!screen) {
        std::printf("console: skipped, no screen buffer (error %lu)\n", ::GetLastError());
        if (!had_console) {
            ::FreeConsole();
        }
        return;
    }
    // The output code page belongs to the console and not to this process, so a changed one would
    // stay behind for the other programs that use it.
    const UINT saved_page = ::GetConsoleOutputCP();
    // Reads cells from the start of a row. The texts used here take one cell per UTF-16 unit, so a
    // length in units is also a number of cells. The result is cut to what was really read, and a
    // short read then fails the comparison.
    const auto shown = [&](short row, std::size_t length) {
        std::wstring text(length, L'\0');
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(screen.get(), text.data(), static_cast<DWORD>(length),
                                      COORD{0, row}, &read);
        text.resize(read);
        return text;
    };
    group("console", [&] {
        const StdHandleSwap swap(STD_OUTPUT_HANDLE, screen.get());
        const StdHandleSwap swap_error(STD_ERROR_HANDLE, screen.get());
        // The same 8 characters twice, as 11 bytes of UTF-8 for the writer and as 8 UTF-16 units
        // for the comparison.
        const std::string text = "caf\xc3\xa9 \xe2\x82\xac 1";
        const std::wstring want = L"caf\u00e9 \u20ac 1";
        struct Page {
            UINT code_page;
            short row;
        };
        // Code page 437 has no euro sign, so the text can come out right there only if it reaches
        // the console as characters, not as bytes of the code page. Each page has its own row, so
        // what the first one left cannot satisfy the second.
        for (const Page page : {Page{437, 0}, Page{65001, 1}}) {
            if (::SetConsoleOutputCP(page.code_page) == 0) {
                check(false, "SetConsoleOutputCP(" + std::to_string(page.code_page) + "): error " +
                                 std::to_string(::GetLastError()));
                continue;
            }
            ::SetConsoleCursorPosition(screen.get(), COORD{0, page.row});
            const auto written = platform::write_stdout(text);
            const std::wstring got = shown(page.row, want.size());
            check(written && got == want,
                  "stdout to a console, code page " + std::to_string(page.code_page) + ": \"" +
                      utf8(got) + "\"" + (written ? "" : ", " + describe(written.error())));
        }
        ::SetConsoleOutputCP(437);
        ::SetConsoleCursorPosition(screen.get(), COORD{0, 2});
        // The byte 0xFF never occurs in UTF-8. Row 2 is still blank from the buffer's creation, so
        // four spaces there prove that not even the valid start "bad " was written before the
        // refusal.
        const auto refused = platform::write_stdout("bad \xff byte");
        check(!refused && same(refused.error(), platform::console_not_utf8_error) &&
                  shown(2, 4) == L"    ",
              "stdout to a console refuses bytes that are not UTF-8, writing nothing");
        // The refused write left the cursor at the start of row 2, so this text lands there
        // without moving it again. One bad byte becomes one U+FFFD, which makes 10 units in all.
        const auto lenient = platform::write_stderr_checked("bad \xff byte");
        check(lenient && shown(2, 10) == L"bad \uFFFD byte", "stderr to a console shows U+FFFD");
    });
    ::SetConsoleOutputCP(saved_page);
    if (!had_console) {
        ::FreeConsole();
    }
}

void check_streams() {
    const StreamCase streams[] = {
        {"stdout", STD_OUTPUT_HANDLE, &platform::write_stdout},
        {"stderr (checked)", STD_ERROR_HANDLE, &platform::write_stderr_checked},
        {"stderr", STD_ERROR_HANDLE, &write_stderr_ignoring},
    };
    for (const StreamCase& stream : streams) {
        check_stream_to_pipe(stream);
        check_stream_without_handle(stream);
        check_stream_to_closed_pipe(stream);
    }
}

// ---- the process ------------------------------------------------------------------------

std::uint64_t system_thread_id() { return ::GetCurrentThreadId(); }

void check_environment() {
    struct Case {
        const wchar_t* value; // null: not set
        std::optional<std::string> want;
    };
    // The table keeps only a pointer to this string's characters, so the string has to outlive the
    // loop.
    const std::wstring long_value(5000, L'v');
    const wchar_t unpaired[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    // A variable that is unset and one that is empty must stay distinct, although
    // GetEnvironmentVariableW returns 0 for both and only the last error tells them apart. The
    // last literal is split because \xbdb would be read as a single escape.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {L"", std::string()},
        {L"full", std::string("full")},
        {L"\u00e9\u20ac\U0001D11E", std::string("\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e")},
        {long_value.c_str(), std::string(5000, 'v')},
        {unpaired, std::string("a\xef\xbf\xbd"
                               "b")},
    };
    for (const Case& c : cases) {
        ::SetEnvironmentVariableW(L"LUMDEX_CHECK_VARIABLE", c.value);
        // For the first case, setting a null value has removed the variable, even if the process
        // inherited one.
        const std::optional<std::string> got =
            platform::environment_variable("LUMDEX_CHECK_VARIABLE");
        // Only the first 20 bytes of a value go into the message, which keeps the value of 5000
        // out of it. The comparison itself covers the whole value.
        check(got == c.want, "environment value " +
                                 (c.want ? "\"" + c.want->substr(0, 20) + "\"" : "unset") +
                                 ": got " + (got ? "\"" + got->substr(0, 20) + "\"" : "unset"));
    }
    ::SetEnvironmentVariableW(L"LUMDEX_CHECK_\u00c9", L"yes");
    check(platform::environment_variable("LUMDEX_CHECK_\xc3\x89") == "yes", "a non-ASCII name");
    ::SetEnvironmentVariableW(L"LUMDEX_CHECK_VARIABLE", nullptr);
}

void check_pages() {
    unsigned char* const grown = check_page_growth(4096, 8 * mib);
    if (grown != nullptr) {
        // The block that check_page_growth hands back is released here with its grown size. After
        // this the pointer serves only as an address to ask about and must not be read through.
        platform::release_pages(grown, 8 * mib);
        MEMORY_BASIC_INFORMATION info{};
        ::VirtualQuery(grown, &info, sizeof info);
        // MEM_FREE means that the address range itself was given back. Pages that were merely
        // decommitted would show as MEM_RESERVE.
        check(info.State == MEM_FREE, "released pages are free");
    }
}

// ---- backtraces -------------------------------------------------------------------------

void check_backtrace() {
    // Taken before the first check here and passed on to check_backtrace_texts, which can thus
    // tell failures of this group from earlier ones.
    const int failed_before = failed;
    const Traces traces = outer_frame();
    const platform::StackTrace& trace = traces.plain;
    // 32-bit Wine leaves out the innermost frame; the outer ones are all there.
    const bool drops_innermost = sizeof(void*) == 4 && running_on_wine();
    // The number of the frame that is stored at index 0. Frame n is found at n - first, so frame 1
    // is at index 1 normally and at index 0 when the innermost one is left out.
    const std::uint32_t first = drops_innermost ? 1 : 0;
    check_frames(traces, "(anonymous namespace)::check_backtrace()", first);

    const platform::FrameDescription own = platform::describe_frame(trace.frames[1 - first]);
    wchar_t exe[MAX_PATH];
    const DWORD exe_size = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The module handle of the program is its load address. Subtracting it makes the offset
    // independent of where the program was loaded: 0x140001234 with a base of 0x140000000 gives
    // 0x1234.
    const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
    check(own.own && own.object == utf8(std::wstring_view(exe, exe_size)) &&
              own.offset == reinterpret_cast<std::uintptr_t>(trace.frames[1 - first]) - base,
          "an own frame: object " + own.object + ", offset " + std::to_string(own.offset));
    // The outermost frames are the system's thread start.
    const platform::FrameDescription outermost =
        platform::describe_frame(trace.frames[trace.size - 1]);
    check(!outermost.own && !outermost.object.empty(),
          "the outermost frame lies in " + outermost.object);

    // The frame and its module.
    check_backtrace_texts(trace, "outer_frame()\n             at " + own.object + " + 0x",
                          outermost.object, failed_before);
}

// ---- the fail-fast end ------------------------------------------------------------------

void check_abort() {
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The quotes keep a program path with spaces in one piece. The command is a string of its own
    // because CreateProcessW may write into the buffer that it is given.
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --child-abort";
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // The child can use the writing end only if it inherits it, so the pipe is created
    // inheritable. The reading end is then taken out again, which leaves the child with no reader
    // of its own output.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ::CreatePipe(&read_end, &write_end, &inherit, 0);
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    Handle reader(read_end);
    Handle writer(write_end);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The handles set below count only with this flag, and they reach the child because
    // CreateProcessW is told to inherit handles.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer.get();
    startup.hStdError = writer.get();
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &process) == 0) {
        check(false, "the child started");
        return;
    }
    Handle child(process.hProcess);
    Handle thread(process.hThread);
    // The parent's copy of the writing end has to go before the loop. The pipe reads as ended only
    // when no writer is left, so the loop would otherwise wait forever.
    writer.reset();
    std::string output;
    char buffer[4096];
    DWORD size = 0;
    // The output is drained before the wait for the exit. In the other order, a child that wrote
    // more than the pipe holds would block, and both processes would wait for each other.
    while (::ReadFile(reader.get(), buffer, sizeof buffer, &size, nullptr) != 0 && size > 0) {
        output.append(buffer, size);
    }
    ::WaitForSingleObject(child.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(child.get(), &code);
    std::printf("abort: exit code 0x%08lX\n", code);
    // The child ends with output still pending, so an empty pipe shows that nothing was flushed on
    // the way out, and the exit code must not be 0.
    check(code != 0 && output.empty(),
          "ends at once: exit code " + std::to_string(code) + ", output \"" + output + "\"");
}

} // namespace

int main(int argc, char** argv) {
    // Tested before anything else, as check_abort wants no output from the child: even the line
    // about Wine below would fail it.
    if (argc > 1 && std::strcmp(argv[1], "--child-abort") == 0) {
        end_with_output_pending();
    }
    if (running_on_wine()) {
        std::printf("running on Wine\n");
    }
    {
        // The block limits the life of the folder to the groups that use it. They run one after
        // another and have closed their files by its end, so the destructor can remove everything.
        const Scratch scratch;
        group("open refusals", [&] { check_open_refusals(scratch); });
        group("open forms", [&] { check_open_forms(scratch); });
        group("sharing", [&] { check_sharing(scratch); });
        group("read seams", [&] { check_read_seams(scratch); });
        group("pipe reads", [] { check_pipe_reads(); });
        group("reader", [&] { check_reader(scratch); });
    }
    group("system messages", [] { check_system_messages(); });
    group("kinds", [] { check_kinds(); });
    group("streams", [] { check_streams(); });
    // Called outside group because it may have to skip. It opens a group of its own once a screen
    // buffer is at hand.
    check_console();
    group("thread ids", [] {
        check_thread_ids(::GetCurrentThreadId(), "thread id of the main thread", &system_thread_id);
    });
    group("environment", [] { check_environment(); });
    group("pages", [] { check_pages(); });
    group("backtrace", [] { check_backtrace(); });
    group("abort", [] { check_abort(); });
    return verdict();
}
