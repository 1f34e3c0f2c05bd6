/*
 * Each read or write here becomes one NtReadFile or NtWriteFile call, which returns a status and
 * fills a status block on the stack. The status first goes through `settled`, which waits out a
 * pending request; only then is a negative one turned into a Windows error code, or the block's
 * byte count returned. Both reads share `read_settled`, which also turns the end of a file and a
 * closed pipe into 0 bytes, while a write reports its errors as they are. Nothing loops to fill
 * the size, so a caller must expect short counts.
 */
#include "platform/windows/native_io.hpp"

#include <cstdint>
#include <limits>

// Exported by ntdll but not declared by the user-mode headers.
extern "C" {
NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
                          PIO_STATUS_BLOCK io_status, PVOID buffer, ULONG length,
                          PLARGE_INTEGER byte_offset, PULONG key);
NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine,
                           PVOID apc_context, PIO_STATUS_BLOCK io_status, PVOID buffer,
                           ULONG length, PLARGE_INTEGER byte_offset, PULONG key);
}

namespace lumdex::platform {

namespace {

constexpr auto status_pending = static_cast<NTSTATUS>(0x00000103);
constexpr auto status_end_of_file = static_cast<NTSTATUS>(0xC0000011);
constexpr int error_broken_pipe = 109;
constexpr int error_no_data = 232; // the pipe is being closed

// The native calls take a 32-bit length. A larger size is cut to 4294967295 and ends as a short
// transfer; a plain cast would wrap, so that 4294967296 would ask for 0 bytes.
ULONG request_length(std::size_t size) noexcept {
    constexpr std::size_t largest = std::numeric_limits<ULONG>::max();
    return static_cast<ULONG>(size < largest ? size : largest);
}

// A handle opened for synchronous I/O completes before the call returns; one that was not
// may leave the request pending, and then its status block tells the outcome.
NTSTATUS settled(HANDLE handle, NTSTATUS status, const IO_STATUS_BLOCK& io_status) noexcept {
    // Pending is a positive status: passed on, it would count as success below, with a byte count
    // not yet filled in.
    if (status == status_pending) {
        ::WaitForSingleObject(handle, INFINITE);
        status = io_status.Status;
    }
    return status;
}

// A read at `offset`, or at the current position when it is null.
Result<std::size_t, int> read_settled(HANDLE handle, char* buffer, std::size_t size,
                                      PLARGE_INTEGER offset) noexcept {
    IO_STATUS_BLOCK io_status{};
    const NTSTATUS status = settled(handle,
                                    ::NtReadFile(handle, nullptr, nullptr, nullptr, &io_status,
                                                 buffer, request_length(size), offset, nullptr),
                                    io_status);
    // As an NTSTATUS this value is negative, so it has to be picked out before the failure test.
    if (status == status_end_of_file) {
        return std::size_t{0};
    }
    if (status < 0) {
        const auto code = static_cast<int>(::RtlNtStatusToDosError(status));
        if (code == error_broken_pipe || code == error_no_data) {
            return std::size_t{0};
        }
        return failed(code);
    }
    return static_cast<std::size_t>(io_status.Information);
}

} // namespace

Result<std::size_t, int> read_native(HANDLE handle, char* buffer, std::size_t size) noexcept {
    return read_settled(handle, buffer, size, nullptr);
}

Result<std::size_t, int> read_native_at(HANDLE handle, char* buffer, std::size_t size,
                                        std::uint64_t offset) noexcept {
    // A larger offset would turn negative in the signed LARGE_INTEGER. No file reaches that far,
    // so the answer is that of a read past the end.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
        return std::size_t{0};
    }
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return read_settled(handle, buffer, size, &at);
}

Result<std::size_t, int> write_native(HANDLE handle, const char* bytes, std::size_t size) noexcept {
    IO_STATUS_BLOCK io_status{};
    const NTSTATUS status =
        settled(handle,
                ::NtWriteFile(handle, nullptr, nullptr, nullptr, &io_status,
                              const_cast<char*>(bytes), request_length(size), nullptr, nullptr),
                io_status);
    if (status < 0) {
        return failed(static_cast<int>(::RtlNtStatusToDosError(status)));
    }
    return static_cast<std::size_t>(io_status.Information);
}

} // namespace lumdex::platform
