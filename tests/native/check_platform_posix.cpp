// The POSIX platform layer against the live system: opening and its refusals, reads at the
// buffer's seams and at offsets, calls cut by a signal and tried again (or not), the error kinds
// and texts, the standard streams (pipe, closed descriptor, closed pipe, full device), the
// environment, the thread id, page storage, backtraces and the abrupt end. System texts are
// compared with what strerror says here, never with fixed English.
// Usage: check_platform_posix

#include "failure/backtrace.hpp"
#include "failure/failure_message.hpp"
#include "failure/read_failure.hpp"
#include "platform/platform.hpp"
#include "reader/read_plot_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace platform = lumdex::platform;
using platform::IoError;
using platform::IoErrorKind;

int failed = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failed;
        std::printf("  FAILED: %s\n", what.c_str());
    }
}

void group(const char* name, const std::function<void()>& body) {
    const int before = failed;
    body();
    std::printf("%s: %s\n", name, failed == before ? "ok" : "FAILED");
    std::fflush(stdout);
}

std::string describe(const IoError& error) {
    if (error.is_os()) {
        return "os error " + std::to_string(error.code());
    }
    return "message \"" + std::string(error.text()) + "\"";
}

bool same(const IoError& a, const IoError& b) {
    return a.is_os() == b.is_os() &&
           (a.is_os() ? a.code() == b.code()
                      : a.message_kind() == b.message_kind() && a.text() == b.text());
}

// The C library's own text, trailing white space removed as the layer promises.
std::string live_message(int code) {
    std::string text = std::strerror(code);
    while (!text.empty() && std::strchr(" \t\n\v\f\r", text.back()) != nullptr) {
        text.pop_back();
    }
    return text;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// A folder of its own under the temporary folder, removed at the end.
class Scratch {
public:
    Scratch() {
        const char* temp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/lumdex-check-XXXXXX";
        char resolved[PATH_MAX];
        // Resolved, so that paths compare with the targets of /proc/self/fd.
        if (::mkdtemp(pattern.data()) != nullptr &&
            ::realpath(pattern.c_str(), resolved) != nullptr) {
            root_ = resolved;
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (!root_.empty()) {
            const std::string command = "rm -rf '" + root_ + "'";
            if (std::system(command.c_str()) != 0) {
                std::printf("could not remove %s\n", root_.c_str());
            }
        }
    }
    explicit operator bool() const noexcept { return !root_.empty(); }
    const std::string& root() const { return root_; }
    std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

    static void write(const std::string& path, std::string_view bytes) {
        const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        std::size_t done = 0;
        while (file.get() >= 0 && done < bytes.size()) {
            const ssize_t put = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (put <= 0) {
                break;
            }
            done += static_cast<std::size_t>(put);
        }
    }

private:
    std::string root_;
};

// What the file holds, read through the layer in whole-buffer requests.
struct ReadOutcome {
    std::string bytes;
    std::vector<std::size_t> sizes; // of every read, the final 0 included
    std::optional<int> error;
};

ReadOutcome read_all(platform::File& file, platform::RetryPolicy retry = platform::retry_at_once,
                     std::size_t request = 8192) {
    ReadOutcome outcome;
    std::vector<char> buffer(request);
    for (int reads = 0; reads < 100000; ++reads) {
        const auto got = file.read(buffer.data(), buffer.size(), retry);
        if (!got) {
            outcome.error = got.error();
            break;
        }
        outcome.sizes.push_back(got.value());
        if (got.value() == 0) {
            break;
        }
        outcome.bytes.append(buffer.data(), got.value());
    }
    return outcome;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

// The descriptors the process holds, by their targets.
std::vector<int> descriptors_of(const std::string& path) {
    std::vector<int> found;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[PATH_MAX + 1];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t size = ::readlink(link.c_str(), target, PATH_MAX);
        if (size > 0 && std::string_view(target, static_cast<std::size_t>(size)) == path) {
            found.push_back(fd);
        }
    }
    return found;
}

// ---- opening ----------------------------------------------------------------------------

void check_open_refusals(const Scratch& scratch) {
    Scratch::write(scratch.path("present.txt"), "x");
    ::mkdir(scratch.path("folder").c_str(), 0755);
    ::symlink("loop-b", scratch.path("loop-a").c_str());
    ::symlink("loop-a", scratch.path("loop-b").c_str());
    struct Case {
        const char* what;
        std::string path;
        IoError want;
        IoErrorKind kind;
    };
    const Case cases[] = {
        {"a missing file", scratch.path("missing.txt"), IoError::os(ENOENT), IoErrorKind::NotFound},
        {"a missing folder", scratch.path("no folder/present.txt"), IoError::os(ENOENT),
         IoErrorKind::NotFound},
        {"a file as a folder", scratch.path("present.txt/inner"), IoError::os(ENOTDIR),
         IoErrorKind::NotADirectory},
        {"a folder", scratch.path("folder"), IoError::os(EISDIR), IoErrorKind::IsADirectory},
        {"a folder, with a slash", scratch.path("folder/"), IoError::os(EISDIR),
         IoErrorKind::IsADirectory},
        {"a loop of links", scratch.path("loop-a"), IoError::os(ELOOP),
         IoErrorKind::FilesystemLoop},
        {"a name too long", scratch.path(std::string(300, 'n')), IoError::os(ENAMETOOLONG),
         IoErrorKind::InvalidFilename},
        {"the empty path", "", IoError::os(ENOENT), IoErrorKind::NotFound},
        // The system would see the path end at the NUL and open present.txt.
        {"a NUL in the path", scratch.path("present.txt") + std::string("\0.txt", 5),
         platform::nul_in_path_error, IoErrorKind::InvalidInput},
        {"a NUL alone", std::string(1, '\0'), platform::nul_in_path_error,
         IoErrorKind::InvalidInput},
    };
    for (const Case& c : cases) {
        const auto opened = platform::File::open(c.path, platform::retry_at_once);
        if (opened) {
            check(false, std::string(c.what) + ": opened");
            continue;
        }
        check(same(opened.error(), c.want), std::string(c.what) + ": got " +
                                                describe(opened.error()) + ", want " +
                                                describe(c.want));
        const IoErrorKind kind = opened.error().is_os()
                                     ? platform::error_kind(opened.error().code())
                                     : opened.error().message_kind();
        check(kind == c.kind,
              std::string(c.what) + ": kind " + std::to_string(static_cast<int>(kind)));
    }
    check(descriptors_of(scratch.path("folder")).empty(), "a refused folder leaves no descriptor");

    // Permission bits bind everyone but root.
    const std::string locked = scratch.path("locked.txt");
    Scratch::write(locked, "secret");
    ::chmod(locked.c_str(), 0);
    const auto opened = platform::File::open(locked, platform::retry_at_once);
    if (::geteuid() == 0) {
        std::printf("  (an unreadable file: skipped, running as root)\n");
    } else {
        check(!opened && same(opened.error(), IoError::os(EACCES)) &&
                  platform::error_kind(EACCES) == IoErrorKind::PermissionDenied,
              "an unreadable file");
    }
}

void check_open_forms(const Scratch& scratch) {
    const std::string name = "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e.txt";
    Scratch::write(scratch.path(name), "wide name");
    auto opened = platform::File::open(scratch.path(name), platform::retry_at_once);
    check(opened && read_all(opened.value()).bytes == "wide name", "a non-ASCII name");
    // Names are bytes: one that is not UTF-8 opens too.
    Scratch::write(scratch.path("bad\xff.txt"), "byte name");
    opened = platform::File::open(scratch.path("bad\xff.txt"), platform::retry_at_once);
    check(opened && read_all(opened.value()).bytes == "byte name", "a name that is not UTF-8");

    char previous[PATH_MAX];
    const bool moved =
        ::getcwd(previous, sizeof previous) != nullptr && ::chdir(scratch.root().c_str()) == 0;
    opened = platform::File::open(name, platform::retry_at_once);
    check(moved && opened && read_all(opened.value()).bytes == "wide name", "a relative path");
    if (moved && ::chdir(previous) != 0) {
        check(false, "back to the first folder");
    }

    // Not inherited across exec, and closed by its owner.
    const std::string path = scratch.path("owned.txt");
    Scratch::write(path, "owned");
    {
        auto file = platform::File::open(path, platform::retry_at_once);
        const std::vector<int> held = descriptors_of(path);
        check(file && held.size() == 1, "one descriptor while open");
        if (held.size() == 1) {
            const int flags = ::fcntl(held[0], F_GETFD);
            check(flags >= 0 && (flags & FD_CLOEXEC) != 0, "the descriptor closes on exec");
        }
        platform::File moved_to = std::move(file.value());
        check(descriptors_of(path).size() == 1, "a move keeps one descriptor");
        moved_to = platform::File{};
        check(descriptors_of(path).empty(), "assigning over a file closes it");
    }
}

// ---- reading ----------------------------------------------------------------------------

void check_read_seams(const Scratch& scratch) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
          std::size_t{16384}, std::size_t{100000}}) {
        const std::string path = scratch.path("seam-" + std::to_string(size));
        const std::string bytes = pattern(size);
        Scratch::write(path, bytes);
        auto opened = platform::File::open(path, platform::retry_at_once);
        if (!opened) {
            check(false, "seam file of " + std::to_string(size) + " bytes: open failed");
            continue;
        }
        check(opened.value().regular_size() == size, "the size of a regular file");
        const ReadOutcome outcome = read_all(opened.value());
        std::vector<std::size_t> want(size / 8192, 8192);
        if (size % 8192 != 0) {
            want.push_back(size % 8192);
        }
        want.push_back(0);
        check(!outcome.error && outcome.bytes == bytes && outcome.sizes == want,
              "reads of a " + std::to_string(size) + "-byte file");
        char one = 0;
        const auto after = opened.value().read(&one, 1, platform::retry_at_once);
        check(after && after.value() == 0, "a read after the end gives 0 again");
    }
}

void check_read_at(const Scratch& scratch) {
    const std::string path = scratch.path("offsets.bin");
    const std::string bytes = pattern(1 << 20);
    Scratch::write(path, bytes);
    auto opened = platform::File::open(path, platform::retry_at_once);
    if (!opened) {
        check(false, "open for reads at offsets");
        return;
    }
    const platform::File& file = opened.value();
    // Eight threads at once, each over its own stripes.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> buffer(4099);
            for (std::uint64_t at = t * 4099; at < bytes.size(); at += 8 * 4099) {
                const auto got = file.read_at(buffer.data(), buffer.size(), at);
                const std::size_t want = std::min<std::size_t>(4099, bytes.size() - at);
                if (!got || got.value() != want ||
                    std::string_view(buffer.data(), want) !=
                        std::string_view(bytes).substr(at, want)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    check(wrong == 0,
          "reads at offsets from 8 threads: " + std::to_string(wrong.load()) + " wrong");
    char buffer[16];
    for (const std::uint64_t past : {std::uint64_t{1} << 20, std::uint64_t{1} << 40, UINT64_MAX}) {
        const auto got = file.read_at(buffer, sizeof buffer, past);
        check(got && got.value() == 0, "a read at " + std::to_string(past) + " gives 0");
    }
    // Reads at offsets leave the position where it was.
    const ReadOutcome outcome = read_all(opened.value());
    check(!outcome.error && outcome.bytes == bytes, "then read from the start");

    auto null_device = platform::File::open("/dev/null", platform::retry_at_once);
    check(null_device && !null_device.value().regular_size(), "a device has no regular size");
}

// ---- calls cut by a signal --------------------------------------------------------------

std::atomic<int> alarms{0};
std::atomic<int> retries{0};

void on_alarm(int) { ++alarms; }

bool count_and_retry() noexcept {
    ++retries;
    return true;
}

bool never_retry() noexcept {
    ++retries;
    return false;
}

// A timer whose signal cuts blocking calls short (no SA_RESTART), for the life of the object;
// only the thread that makes it takes the signal.
class Ticking {
public:
    Ticking() {
        struct sigaction action {};
        action.sa_handler = on_alarm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &saved_);
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every_ms, nullptr);
    }
    Ticking(const Ticking&) = delete;
    Ticking& operator=(const Ticking&) = delete;
    ~Ticking() {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &saved_, nullptr);
    }

private:
    struct sigaction saved_ {};
};

// A thread that does not take SIGALRM, so that the signal reaches the one that waits.
std::thread without_alarms(std::function<void()> body) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &alarm, &before);
    std::thread thread(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

void check_interrupted_calls(const Scratch& scratch) {
    const std::string fifo = scratch.path("late.fifo");
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        check(false, "mkfifo");
        return;
    }
    {
        // A writer that comes 100 ms late and writes 100 ms after that: the open and the read
        // are cut many times, and each is tried again.
        std::thread writer = without_alarms([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const Descriptor out(::open(fifo.c_str(), O_WRONLY));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::write(out.get(), "came late", 9) != 9) {
                std::printf("  the FIFO's writer failed\n");
            }
        });
        std::optional<ReadOutcome> outcome;
        int open_retries = 0;
        {
            const Ticking ticking;
            retries = 0;
            auto opened = platform::File::open(fifo, &count_and_retry);
            open_retries = retries.exchange(0);
            if (opened) {
                check(!opened.value().regular_size(), "a FIFO has no regular size");
                outcome = read_all(opened.value(), &count_and_retry);
            }
        }
        writer.join();
        check(open_retries > 0 && retries > 0, "interrupted and tried again: open " +
                                                   std::to_string(open_retries) + " times, read " +
                                                   std::to_string(retries.load()) + " times (" +
                                                   std::to_string(alarms.load()) + " signals)");
        check(outcome && !outcome->error && outcome->bytes == "came late",
              "the FIFO's bytes after the retries");
    }
    // Both cases below: a writer comes after 2 s anyway, so that a call tried again against the
    // policy ends and is told, rather than waiting for ever.
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(2); };
    {
        // A policy that says no: the open ends with the interruption, at the first signal.
        std::atomic<bool> done{false};
        std::thread rescuer = without_alarms([&, until = deadline()] {
            while (!done && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const Descriptor out(done ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        });
        {
            const Ticking ticking;
            retries = 0;
            auto opened = platform::File::open(fifo, &never_retry);
            done = true;
            check(!opened && same(opened.error(), IoError::os(EINTR)) && retries == 1 &&
                      platform::error_kind(EINTR) == IoErrorKind::Interrupted,
                  "open not tried again: " +
                      (opened ? std::string("opened") : describe(opened.error())));
        }
        rescuer.join();
    }
    {
        // And a read, once the writer is there but silent.
        std::atomic<bool> done{false};
        std::thread writer = without_alarms([&, until = deadline()] {
            const Descriptor out(::open(fifo.c_str(), O_WRONLY));
            while (!done && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!done && ::write(out.get(), "rescue", 6) != 6) {
                std::printf("  the FIFO's writer failed\n");
            }
        });
        auto opened = platform::File::open(fifo, platform::retry_at_once);
        std::optional<int> error;
        if (opened) {
            const Ticking ticking;
            retries = 0;
            char buffer[16];
            const auto got = opened.value().read(buffer, sizeof buffer, &never_retry);
            error = got ? std::nullopt : std::optional<int>(got.error());
        }
        done = true;
        writer.join();
        check(error == EINTR && retries == 1, "read not tried again");
    }
}

// ---- error codes ------------------------------------------------------------------------

void check_system_messages() {
    for (const int code : {ENOENT, EACCES, EISDIR, ENOTDIR, ELOOP, EINTR, EPIPE, ENOSPC, EBADF,
                           ENAMETOOLONG, 0, 4242, -1, INT_MAX}) {
        const std::string got = platform::system_message(code);
        const std::string want = live_message(code);
        check(!got.empty() && got == want, "system_message(" + std::to_string(code) + "): \"" +
                                               got + "\" against \"" + want + "\"");
    }
}

void check_kinds() {
    using K = IoErrorKind;
    const std::pair<int, IoErrorKind> table[] = {
        {ENOENT, K::NotFound},
        {EACCES, K::PermissionDenied},
        {EPERM, K::PermissionDenied},
        {ECONNREFUSED, K::ConnectionRefused},
        {ECONNRESET, K::ConnectionReset},
        {EHOSTUNREACH, K::HostUnreachable},
        {ENETUNREACH, K::NetworkUnreachable},
        {ECONNABORTED, K::ConnectionAborted},
        {ENOTCONN, K::NotConnected},
        {EADDRINUSE, K::AddrInUse},
        {EADDRNOTAVAIL, K::AddrNotAvailable},
        {ENETDOWN, K::NetworkDown},
        {EPIPE, K::BrokenPipe},
        {EEXIST, K::AlreadyExists},
        {EAGAIN, K::WouldBlock},
        {EWOULDBLOCK, K::WouldBlock},
        {ENOTDIR, K::NotADirectory},
        {EISDIR, K::IsADirectory},
        {ENOTEMPTY, K::DirectoryNotEmpty},
        {EROFS, K::ReadOnlyFilesystem},
        {ELOOP, K::FilesystemLoop},
        {ESTALE, K::StaleNetworkFileHandle},
        {EINVAL, K::InvalidInput},
        {ETIMEDOUT, K::TimedOut},
        {ENOSPC, K::StorageFull},
        {ESPIPE, K::NotSeekable},
        {EDQUOT, K::QuotaExceeded},
        {EFBIG, K::FileTooLarge},
        {EBUSY, K::ResourceBusy},
        {ETXTBSY, K::ExecutableFileBusy},
        {EDEADLK, K::Deadlock},
        {EXDEV, K::CrossesDevices},
        {EMLINK, K::TooManyLinks},
        {ENAMETOOLONG, K::InvalidFilename},
        {E2BIG, K::ArgumentListTooLong},
        {EINTR, K::Interrupted},
        {ENOSYS, K::Unsupported},
        {ENOMEM, K::OutOfMemory},
        {EINPROGRESS, K::InProgress},
        // Codes the table leaves to the last kind.
        {0, K::Uncategorized},
        {EIO, K::Uncategorized},
        {EBADF, K::Uncategorized},
        {ENXIO, K::Uncategorized},
        {EOPNOTSUPP, K::Uncategorized},
        {-1, K::Uncategorized},
        {INT_MAX, K::Uncategorized},
    };
    for (const auto& [code, kind] : table) {
        check(platform::error_kind(code) == kind,
              "kind of " + std::to_string(code) + " (" + live_message(code) + ")");
    }
}

// ---- standard streams -------------------------------------------------------------------

// Puts another descriptor in place of a standard one for the life of the object (-1: none).
class StreamSwap {
public:
    StreamSwap(int which, int replacement) : which_(which), saved_(::dup(which)) {
        std::fflush(nullptr);
        if (replacement >= 0) {
            ::dup2(replacement, which);
        } else {
            ::close(which);
        }
    }
    StreamSwap(const StreamSwap&) = delete;
    StreamSwap& operator=(const StreamSwap&) = delete;
    ~StreamSwap() { ::dup2(saved_.get(), which_); }

private:
    int which_;
    Descriptor saved_;
};

using Writer = lumdex::Result<void, IoError> (*)(std::string_view) noexcept;

lumdex::Result<void, IoError> write_stderr_ignoring(std::string_view bytes) noexcept {
    platform::write_stderr(bytes);
    return {};
}

struct StreamCase {
    const char* name;
    int which;
    Writer write;
    bool reports; // says how it went
};

void check_stream_to_pipe(const StreamCase& stream) {
    // Bytes as they are, not UTF-8 ones too; a megabyte drained slowly by another thread while
    // a timer cuts the writes short.
    const std::string big = pattern(1 << 20);
    for (const std::string& bytes : {std::string("line\n\xff\xfe\x80 bytes\r\n"), big}) {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) {
            check(false, "pipe");
            return;
        }
        Descriptor reader(ends[0]);
        Descriptor writer(ends[1]);
        std::string got;
        std::thread drain = without_alarms([&] {
            char buffer[4096];
            ssize_t size = 0;
            while ((size = ::read(reader.get(), buffer, sizeof buffer)) > 0) {
                got.append(buffer, static_cast<std::size_t>(size));
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        bool written = false;
        {
            const Ticking ticking;
            const StreamSwap swap(stream.which, writer.get());
            written = static_cast<bool>(stream.write(bytes));
        }
        writer.reset();
        drain.join();
        check(written && got == bytes,
              std::string(stream.name) + " to a pipe, " + std::to_string(bytes.size()) + " bytes");
    }
}

void check_stream_failures(const StreamCase& stream) {
    {
        const StreamSwap swap(stream.which, -1);
        check(static_cast<bool>(stream.write("dropped\n")),
              std::string(stream.name) + " closed is no error");
    }
    {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) {
            check(false, "pipe");
            return;
        }
        Descriptor writer(ends[1]);
        ::close(ends[0]);
        // SIGPIPE ignored, as the interpreter has it.
        const auto saved = std::signal(SIGPIPE, SIG_IGN);
        const StreamSwap swap(stream.which, writer.get());
        const auto written = stream.write("nobody reads this\n");
        std::signal(SIGPIPE, saved);
        check(!stream.reports ||
                  (!written && written.error().is_os() &&
                   platform::error_kind(written.error().code()) == IoErrorKind::BrokenPipe),
              std::string(stream.name) + " to a closed pipe: " +
                  (written ? std::string("written") : describe(written.error())));
    }
    const Descriptor full(::open("/dev/full", O_WRONLY));
    if (full.get() < 0) {
        std::printf("  (%s to /dev/full: skipped, there is none)\n", stream.name);
        return;
    }
    const StreamSwap swap(stream.which, full.get());
    const auto written = stream.write("no room\n");
    check(!stream.reports || (!written && same(written.error(), IoError::os(ENOSPC)) &&
                              platform::error_kind(ENOSPC) == IoErrorKind::StorageFull),
          std::string(stream.name) + " to a full device: " +
              (written ? std::string("written") : describe(written.error())));
}

void check_streams() {
    const StreamCase streams[] = {
        {"stdout", STDOUT_FILENO, &platform::write_stdout, true},
        {"stderr (checked)", STDERR_FILENO, &platform::write_stderr_checked, true},
        {"stderr", STDERR_FILENO, &write_stderr_ignoring, false},
    };
    for (const StreamCase& stream : streams) {
        check_stream_to_pipe(stream);
        check_stream_failures(stream);
    }
}

// ---- the process ------------------------------------------------------------------------

void check_reader_on_top(const Scratch& scratch) {
    const std::string path = scratch.path("plot.txt");
    Scratch::write(path, "title 2\np0\np1\nblock 1\n   1.5  -2.5\nblock 2\n   3e1  4.25\n");
    try {
        const auto data = lumdex::reader::read_plot_file(path, 6);
        check(data.first_column.size() == 2 && data.first_column[0] == 1.5f &&
                  data.first_column[1] == 30.0f && data.other_columns.size() == 1 &&
                  data.other_columns[0].size() == 2 && data.other_columns[0][0] == -2.5f &&
                  data.other_columns[0][1] == 4.25f,
              "read_plot_file of a small file");
    } catch (const lumdex::failure::ReadFailure& failure) {
        check(false, "read_plot_file: " + lumdex::failure::failure_message(failure));
    }
    try {
        (void)lumdex::reader::read_plot_file(scratch.path("missing.plot"), 6);
        check(false, "a missing plot file read");
    } catch (const lumdex::failure::ReadFailure& failure) {
        const std::string want = "Plot file not found!: Os { code: 2, kind: NotFound, message: \"" +
                                 live_message(ENOENT) + "\" }";
        const std::string got = lumdex::failure::failure_message(failure);
        check(got == want, "message: " + got);
    }
}

void check_thread_ids() {
    const std::uint64_t main_id = platform::thread_id();
    check(main_id == static_cast<std::uint64_t>(::getpid()), "the main thread's id is the pid");
    std::uint64_t other = 0;
    std::uint64_t other_system = 0;
    std::thread([&] {
        other = platform::thread_id();
        other_system = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    }).join();
    check(other == other_system && other != main_id, "thread id of another thread");
}

void check_environment() {
    const std::string long_value(5000, 'v');
    const std::optional<std::string> cases[] = {std::nullopt, std::string(), std::string("full"),
                                                std::string("\xc3\xa9\xff"), long_value};
    for (const auto& value : cases) {
        if (value) {
            ::setenv("LUMDEX_CHECK_VARIABLE", value->c_str(), 1);
        } else {
            ::unsetenv("LUMDEX_CHECK_VARIABLE");
        }
        const auto got = platform::environment_variable("LUMDEX_CHECK_VARIABLE");
        check(got == value, "environment value " + (value ? "\"" + value->substr(0, 20) + "\""
                                                          : std::string("unset")));
    }
    ::unsetenv("LUMDEX_CHECK_VARIABLE");
}

void check_pages() {
    constexpr std::size_t mib = 1 << 20;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* block = static_cast<unsigned char*>(platform::allocate_pages(mib));
    check(block != nullptr && reinterpret_cast<std::uintptr_t>(block) % page == 0,
          "a page-aligned block");
    if (block == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < mib; ++i) {
        block[i] = static_cast<unsigned char>(i * 7);
    }
    const auto keeps = [](const unsigned char* at) {
        for (std::size_t i = 0; i < mib; ++i) {
            if (at[i] != static_cast<unsigned char>(i * 7)) {
                return false;
            }
        }
        return true;
    };
    platform::populate_pages(block + 100, mib - 5000);
    platform::populate_pages(block, 0);
    check(keeps(block), "making pages present keeps their contents");
    if (auto* fresh = static_cast<unsigned char*>(platform::allocate_pages(4 * page))) {
        // From within the first page to the first byte of the fourth.
        platform::populate_pages(fresh + 1, 3 * page);
        unsigned char resident[4] = {};
        check(::mincore(fresh, 4 * page, resident) == 0 &&
                  (resident[0] & resident[1] & resident[2] & resident[3] & 1) != 0,
              "pages made present are resident");
        platform::release_pages(fresh, 4 * page);
    }
    const std::size_t huge = SIZE_MAX / 2;
    check(platform::allocate_pages(huge) == nullptr, "a refused allocation");
    check(platform::resize_pages(block, mib, huge) == nullptr && keeps(block),
          "a refused resize keeps the block");
    auto* grown = static_cast<unsigned char*>(platform::resize_pages(block, mib, 64 * mib));
    check(grown != nullptr && keeps(grown), "growth keeps the contents");
    if (grown == nullptr) {
        platform::release_pages(block, mib);
        return;
    }
    grown[64 * mib - 1] = 1; // the new pages are there
    auto* shrunk = static_cast<unsigned char*>(platform::resize_pages(grown, 64 * mib, mib));
    check(shrunk != nullptr && keeps(shrunk), "shrinking keeps the contents");
    unsigned char* const last = shrunk != nullptr ? shrunk : grown;
    const std::size_t last_size = shrunk != nullptr ? mib : 64 * mib;
    platform::release_pages(last, last_size);
    unsigned char resident = 0;
    check(::mincore(last, page, &resident) != 0 && errno == ENOMEM, "released pages are unmapped");
}

// ---- backtraces -------------------------------------------------------------------------

struct Traces {
    platform::StackTrace plain;
    platform::StackTrace skipping_one;
};

// Each call is followed by more work, so that neither is a tail call and this frame stays.
[[gnu::noinline]] Traces innermost_frame() {
    Traces traces;
    traces.plain = platform::capture_stack_trace();
    asm volatile("" ::: "memory");
    traces.skipping_one = platform::capture_stack_trace(1);
    asm volatile("" ::: "memory");
    return traces;
}

[[gnu::noinline]] Traces outer_frame() {
    Traces traces = innermost_frame();
    asm volatile("" ::: "memory");
    return traces;
}

std::string name_at(const platform::StackTrace& trace, std::uint32_t index) {
    return index < trace.size ? platform::describe_frame(trace.frames[index]).name : std::string();
}

void check_backtrace() {
    const int failed_before = failed;
    const Traces traces = outer_frame();
    const platform::StackTrace& trace = traces.plain;
    check(trace.size > 3, "frames captured: " + std::to_string(trace.size));
    // The hidden functions of this program are named from its own symbol table.
    check(name_at(trace, 0) == "(anonymous namespace)::innermost_frame()",
          "frame 0 is the caller: " + name_at(trace, 0));
    check(name_at(trace, 1) == "(anonymous namespace)::outer_frame()",
          "then its caller: " + name_at(trace, 1));
    check(name_at(trace, 2) == "(anonymous namespace)::check_backtrace()",
          "then its caller: " + name_at(trace, 2));
    check(traces.skipping_one.size + 1 == trace.size &&
              traces.skipping_one.frames[0] == trace.frames[1] &&
              traces.skipping_one.frames[1] == trace.frames[2],
          "skip 1 leaves out one frame more");
    const platform::FrameDescription own = platform::describe_frame(trace.frames[1]);
    check(own.own && !own.object.empty(), "an own frame: object " + own.object);
    // Outside main lies the C library's start of the program.
    platform::FrameDescription outermost;
    for (std::uint32_t i = trace.size; i-- > 3 && outermost.object.empty();) {
        const platform::FrameDescription frame = platform::describe_frame(trace.frames[i]);
        if (!frame.own) {
            outermost = frame;
        }
    }
    check(!outermost.object.empty(), "a frame of the system's");

    const std::string full = lumdex::failure::full_backtrace_text(trace);
    const std::string brief = lumdex::failure::brief_backtrace_text(trace);
    check(full.find("outer_frame()") != std::string::npos &&
              full.find(outermost.object) != std::string::npos,
          "full text names our frames and the system's");
    check(brief.find("outer_frame()") != std::string::npos &&
              brief.find(outermost.object) == std::string::npos,
          "brief text has own frames only");
    if (failed != failed_before) {
        std::printf("%s%s", full.c_str(), brief.c_str());
    }
}

// ---- the abrupt end ---------------------------------------------------------------------

void check_abort() {
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) {
        check(false, "pipe");
        return;
    }
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(writer.get(), STDOUT_FILENO);
        std::atexit([] { std::fputs("exit handler ran\n", stdout); });
        std::fputs("buffered, never flushed\n", stdout);
        platform::abort_process();
    }
    writer.reset();
    std::string output;
    char buffer[4096];
    ssize_t size = 0;
    while ((size = ::read(reader.get(), buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(size));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    check(child > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && output.empty(),
          "ends at once by SIGABRT: status " + std::to_string(status) + ", output \"" + output +
              "\"");
}

} // namespace

int main() {
    {
        const Scratch scratch;
        if (!scratch) {
            std::printf("no scratch folder: %s\n", live_message(errno).c_str());
            return 1;
        }
        group("open refusals", [&] { check_open_refusals(scratch); });
        group("open forms", [&] { check_open_forms(scratch); });
        group("read seams", [&] { check_read_seams(scratch); });
        group("reads at offsets", [&] { check_read_at(scratch); });
        group("interrupted calls", [&] { check_interrupted_calls(scratch); });
        group("reader", [&] { check_reader_on_top(scratch); });
    }
    group("system messages", [] { check_system_messages(); });
    group("kinds", [] { check_kinds(); });
    group("streams", [] { check_streams(); });
    group("thread ids", [] { check_thread_ids(); });
    group("environment", [] { check_environment(); });
    group("pages", [] { check_pages(); });
    group("backtrace", [] { check_backtrace(); });
    group("abort", [] { check_abort(); });
    if (failed != 0) {
        std::printf("%d platform checks failed\n", failed);
        return 1;
    }
    std::printf("every platform check passes\n");
    return 0;
}
