// The POSIX platform layer against the live system: opening and its refusals, reads at the
// buffer's seams and at offsets, calls cut by a signal and tried again (or not), the error kinds
// and texts, the standard streams (pipe, closed descriptor, closed pipe, full device), the
// environment, the thread id, page storage, backtraces and the abrupt end. System texts are
// compared with what strerror says here, never with fixed English.
// Usage: check_platform_posix

#include "platform_checks.hpp"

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

using namespace lumdex_check;

// The C library's own text, trailing white space removed as the layer promises.
std::string live_message(int code) {
    // The text is copied at once because strerror may reuse its buffer at the next call, and
    // because the trimming below needs a string it may change.
    std::string text = std::strerror(code);
    while (!text.empty() && std::strchr(" \t\n\v\f\r", text.back()) != nullptr) {
        text.pop_back();
    }
    return text;
}

// The single owner of a descriptor, with -1 for none. Copying is deleted, which rules out moving
// as well, so a number cannot be closed by two owners; a descriptor is handed over by number,
// through the constructor or reset.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const noexcept { return fd_; }
    // Closes what is held before taking the new one, so the argument must not be the number
    // already held. Called with no argument it closes early, which the pipe checks use to bring
    // about an end of file or a broken pipe.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Both ends of a new pipe; neither is open where the system refused one.
struct Pipe {
    // The members start at -1 and are filled only when pipe succeeds, so a failure leaves nothing
    // to close.
    Pipe() noexcept {
        int ends[2] = {-1, -1};
        if (::pipe(ends) == 0) {
            reader.reset(ends[0]);
            writer.reset(ends[1]);
        }
    }
    // Testing the reader is enough just after construction, since both ends are set together. Once
    // a check has reset the reader this turns false, though the writer may still be open.
    explicit operator bool() const noexcept { return reader.get() >= 0; }

    Descriptor reader;
    Descriptor writer;
};

// A folder of its own under the temporary folder, removed at the end.
class Scratch {
public:
    // On failure root_ stays empty, which main takes as the sign to print the text for errno and
    // return 1.
    Scratch() {
        const char* temp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. The string must be writable, as mkdtemp puts the chosen
        // name over the X's in place.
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
            // Removing a file takes permission on its folder, not on the file, so locked.txt goes
            // too although its mode is 0. The -f keeps rm from asking about it.
            const std::string command = "rm -rf '" + root_ + "'";
            if (std::system(command.c_str()) != 0) {
                std::printf("could not remove %s\n", root_.c_str());
            }
        }
    }
    explicit operator bool() const noexcept { return !root_.empty(); }
    const std::string& root() const { return root_; }
    std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

    // Creates the file or cuts an old one to nothing. Empty bytes still leave an empty file, as
    // the seam check with size 0 needs. Nothing is reported from here: a failed open skips the
    // loop and a failed write ends it.
    static void write(const std::string& path, std::string_view bytes) {
        const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        std::size_t done = 0;
        while (file.get() >= 0 && done < bytes.size()) {
            // write may take fewer bytes than offered, so the next turn goes on from what was
            // taken.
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

// The descriptors the process holds, by their targets.
std::vector<int> descriptors_of(const std::string& path) {
    // Works by reading the links in /proc/self/fd for the numbers 0 to 1023; a number that is not
    // open has no link and is passed over. The links hold full resolved paths, so a relative path,
    // or one through a symbolic link, would match nothing.
    std::vector<int> found;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[PATH_MAX + 1];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t size = ::readlink(link.c_str(), target, PATH_MAX);
        // readlink writes no terminating NUL, so the view takes its length from the result.
        if (size > 0 && std::string_view(target, static_cast<std::size_t>(size)) == path) {
            found.push_back(fd);
        }
    }
    return found;
}

// ---- opening ----------------------------------------------------------------------------

void check_open_refusals(const Scratch& scratch) {
    // The fixtures for the table below. present.txt has to exist for the row that uses it as a
    // folder and for the row with a NUL. The two links name each other, so following either one
    // comes to no end.
    Scratch::write(scratch.path("present.txt"), "x");
    ::mkdir(scratch.path("folder").c_str(), 0755);
    ::symlink("loop-b", scratch.path("loop-a").c_str());
    ::symlink("loop-a", scratch.path("loop-b").c_str());
    // Each row gives a label, a path, the exact error and its kind. The name of 300 bytes is over
    // the usual limit of 255 for one part of a path. The NUL rows expect the layer's own error,
    // not one with a system code, because the path must be turned down before the system sees it.
    const OpenRefusal<std::string> refusals[] = {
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
    for (const auto& refusal : refusals) {
        check_refused(refusal);
    }
    // The system's open for reading accepts a folder, so the layer may have held a descriptor
    // before it refused. One left open by either folder row would be found here.
    check(descriptors_of(scratch.path("folder")).empty(), "a refused folder leaves no descriptor");

    // Permission bits bind everyone but root.
    const std::string locked = scratch.path("locked.txt");
    // The contents go in before the mode is cleared, since afterwards a plain user could not open
    // the file for writing either.
    Scratch::write(locked, "secret");
    ::chmod(locked.c_str(), 0);
    const auto opened = platform::File::open(locked, platform::retry_at_once);
    if (::geteuid() == 0) {
        std::printf("  (an unreadable file: skipped, running as root)\n");
    } else {
        // The order of the && matters: the error may be looked at only once the open is known to
        // have failed.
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
    // Assigning the new result over the old one also ends the life of the file opened before.
    opened = platform::File::open(scratch.path("bad\xff.txt"), platform::retry_at_once);
    check(opened && read_all(opened.value()).bytes == "byte name", "a name that is not UTF-8");

    // The working folder belongs to the whole process, so it is noted first and restored below for
    // the checks that follow. If it cannot be read, chdir is not tried, moved stays false and the
    // check on the relative path fails.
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
        // The inner block bounds the lives of file and moved_to, while the descriptors are counted
        // from outside the layer through /proc/self/fd.
        auto file = platform::File::open(path, platform::retry_at_once);
        const std::vector<int> held = descriptors_of(path);
        check(file && held.size() == 1, "one descriptor while open");
        if (held.size() == 1) {
            const int flags = ::fcntl(held[0], F_GETFD);
            // fcntl gives -1 on failure, a value with every bit set, so the sign is tested before
            // the flag.
            check(flags >= 0 && (flags & FD_CLOEXEC) != 0, "the descriptor closes on exec");
        }
        platform::File moved_to = std::move(file.value());
        // The count must stay at 1: 0 would mean the move had closed the file, 2 that it had
        // duplicated the descriptor.
        check(descriptors_of(path).size() == 1, "a move keeps one descriptor");
        moved_to = platform::File{};
        // The old descriptor must go at the assignment itself, not when moved_to leaves its scope,
        // so the count is taken while both objects still live.
        check(descriptors_of(path).empty(), "assigning over a file closes it");
    }
}

// ---- reading ----------------------------------------------------------------------------

void check_read_seams(const Scratch& scratch) {
    // The sizes sit at and beside 8192, where a read loop is likeliest to lose or repeat a byte,
    // with the empty file, a single byte, twice 8192, and 100000, which is 12 times 8192 plus 1696
    // and so ends off a multiple.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
          std::size_t{16384}, std::size_t{100000}}) {
        const std::string path = scratch.path("seam-" + std::to_string(size));
        const std::string bytes = pattern(size);
        Scratch::write(path, bytes);
        auto opened = platform::File::open(path, platform::retry_at_once);
        if (!opened) {
            check(false, "seam file of " + std::to_string(size) + " bytes: open failed");
            // A file that fails to open is counted as a failure, and the remaining sizes are still
            // tried.
            continue;
        }
        check(opened.value().regular_size() == size, "the size of a regular file");
        check_reads_to_end(opened.value(), bytes);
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
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those objects go.
        threads.emplace_back([&, t] {
            std::vector<char> buffer(4099);
            // Thread t takes stripes t, t + 8, t + 16 and so on, each of 4099 bytes: thread 0
            // reads at 0, 32792, 65584. Together the threads cover the file once, without overlap.
            // The odd stripe length keeps most reads off page boundaries.
            for (std::uint64_t at = t * 4099; at < bytes.size(); at += 8 * 4099) {
                const auto got = file.read_at(buffer.data(), buffer.size(), at);
                // The last stripe is short. Stripe 255 starts at 1045245, which leaves 3331 of the
                // 1048576 bytes, so a read across the end must give just those.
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
    // The first offset is exactly the end of the file, the second far past it. The third does not
    // fit the system's signed offset type, so passing it straight on would bring an error where 0
    // is wanted.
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
// Shared by both policies below. They are plain functions and can carry no state of their own, so
// each case sets this to 0 before the call it measures.
std::atomic<int> retries{0};

// The handler needs to do no more than exist: its running is what makes a blocked call return
// EINTR.
void on_alarm(int) { ++alarms; }

bool count_and_retry() noexcept {
    ++retries;
    return true;
}

// Counts the question as well as refusing, so that a count of exactly 1 shows the layer asked once
// and then obeyed.
bool never_retry() noexcept {
    ++retries;
    return false;
}

// A timer whose signal cuts blocking calls short (no SA_RESTART), for the life of the object;
// only the thread that makes it takes the signal.
class Ticking {
public:
    // The handler goes in before the timer starts, because the default action of SIGALRM ends the
    // process.
    Ticking() {
        // The braces zero the structure, sa_flags included. With SA_RESTART set, the system would
        // resume many of the calls itself and the layer would never see EINTR.
        struct sigaction action {};
        action.sa_handler = on_alarm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &saved_);
        // The first signal comes after 1000 microseconds and the next ones at the same interval.
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every_ms, nullptr);
    }
    Ticking(const Ticking&) = delete;
    Ticking& operator=(const Ticking&) = delete;
    ~Ticking() {
        // A zero value stops the timer. That has to come before the old action is put back, or a
        // late tick could meet the default action and end the process.
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &saved_, nullptr);
    }

private:
    struct sigaction saved_ {};
};

// A thread that does not take SIGALRM, so that the signal reaches the one that waits.
std::thread without_alarms(std::function<void()> body) {
    // A new thread inherits the mask of its creator, so the signal is blocked here before the
    // thread is made and the creator's mask is restored after. Blocking it inside the body would
    // leave a moment in which the new thread could take a tick meant for the waiting one.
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
            // Opening the write end releases the reader's blocked open. The descriptor closes when
            // the body ends, which gives read_all its end of file.
            const Descriptor out(::open(fifo.c_str(), O_WRONLY));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::write(out.get(), "came late", 9) != 9) {
                std::printf("  the FIFO's writer failed\n");
            }
        });
        // Declared outside the block so that it outlives the timer and the file; it stays empty if
        // the open fails.
        std::optional<ReadOutcome> outcome;
        int open_retries = 0;
        {
            const Ticking ticking;
            retries = 0;
            auto opened = platform::File::open(fifo, &count_and_retry);
            // Takes the count for the open and sets it to 0 in one step, so that what is counted
            // from here on belongs to the read.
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
        // The deadline is worked out here as the lambda is made, not when the thread first runs,
        // so a slow start does not lengthen the wait.
        std::thread rescuer = without_alarms([&, until = deadline()] {
            while (!done && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // With O_NONBLOCK, opening for writing fails at once when nobody is reading, so the
            // rescuer cannot hang if the reader gives up just as the time runs out. Where done is
            // set, -1 makes an empty owner.
            const Descriptor out(done ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        });
        {
            const Ticking ticking;
            retries = 0;
            auto opened = platform::File::open(fifo, &never_retry);
            // Set before the join, so that the rescuer stops within about a millisecond instead of
            // waiting out the 2 seconds.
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
            // The write end is held open in silence on purpose: with no writer left, the read
            // would meet the end of the file and give 0 instead of blocking.
            while (!done && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!done && ::write(out.get(), "rescue", 6) != 6) {
                std::printf("  the FIFO's writer failed\n");
            }
        });
        // No timer runs yet. The open waits for the writer and completes undisturbed, so the one
        // retry counted below can come only from the read.
        auto opened = platform::File::open(fifo, platform::retry_at_once);
        std::optional<int> error;
        if (opened) {
            const Ticking ticking;
            retries = 0;
            char buffer[16];
            const auto got = opened.value().read(buffer, sizeof buffer, &never_retry);
            // Empty stands for a read that succeeded, or for an open that did not. Neither
            // compares equal to EINTR, so both fail the check.
            error = got ? std::nullopt : std::optional<int>(got.error());
        }
        done = true;
        writer.join();
        check(error == EINTR && retries == 1, "read not tried again");
    }
}

// ---- error codes ------------------------------------------------------------------------

void check_system_messages() {
    // Beside real codes the list has 0 and three numbers the system is unlikely to know, for which
    // strerror still makes up a text.
    for (const int code : {ENOENT, EACCES, EISDIR, ENOTDIR, ELOOP, EINTR, EPIPE, ENOSPC, EBADF,
                           ENAMETOOLONG, 0, 4242, -1, INT_MAX}) {
        const std::string got = platform::system_message(code);
        const std::string want = live_message(code);
        // Equality alone would let two empty texts pass, hence the separate test.
        check(!got.empty() && got == want, "system_message(" + std::to_string(code) + "): \"" +
                                               got + "\" against \"" + want + "\"");
    }
}

void check_kinds() {
    using K = IoErrorKind;
    // On Linux EAGAIN and EWOULDBLOCK are the same number, so those two rows repeat one test
    // there; POSIX allows them to differ.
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
    // saved_ is filled before the body runs, so it refers to the original stream. The flush then
    // sends text still buffered by stdio to that original; otherwise it could come out later in
    // the pipe, or be lost with a closed descriptor.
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
    // dup2 closes the replacement as it restores the original. The spare copy is closed after
    // that, when saved_ is destroyed.
    ~StreamSwap() { ::dup2(saved_.get(), which_); }

private:
    int which_;
    Descriptor saved_;
};

// One way of writing to a standard stream. Where reports is false the function gives no account of
// failure, so the failure checks ask only that the call returns.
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
    // The short text has bytes that are not UTF-8 and both kinds of line end, all of which must
    // arrive unchanged. The megabyte is far more than a pipe usually holds, so the writer blocks
    // and the timer has something to cut.
    for (const std::string& bytes : {std::string("line\n\xff\xfe\x80 bytes\r\n"), big}) {
        Pipe pipe;
        if (!pipe) {
            check(false, "pipe");
            return;
        }
        std::string got;
        // Made before Ticking and with SIGALRM blocked, so that the signals go to the writing
        // thread.
        std::thread drain = without_alarms([&] {
            char buffer[4096];
            ssize_t size = 0;
            while ((size = ::read(pipe.reader.get(), buffer, sizeof buffer)) > 0) {
                got.append(buffer, static_cast<std::size_t>(size));
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        bool written = false;
        {
            const Ticking ticking;
            const StreamSwap swap(stream.which, pipe.writer.get());
            written = static_cast<bool>(stream.write(bytes));
        }
        // The drain sees its end of file only once no write end is left. The swap's copy went with
        // the block above and this closes the other; joining before this would wait for ever.
        pipe.writer.reset();
        drain.join();
        check(written && got == bytes,
              std::string(stream.name) + " to a pipe, " + std::to_string(bytes.size()) + " bytes");
    }
}

void check_stream_failures(const StreamCase& stream) {
    {
        // Each case has its own swap in its own scope, so the real stream is back before the next
        // one begins.
        const StreamSwap swap(stream.which, -1);
        check(static_cast<bool>(stream.write("dropped\n")),
              std::string(stream.name) + " closed is no error");
    }
    {
        Pipe pipe;
        if (!pipe) {
            check(false, "pipe");
            return;
        }
        // With the reader gone first, a write to the pipe fails with EPIPE.
        pipe.reader.reset();
        // SIGPIPE ignored, as the interpreter has it.
        const auto saved = std::signal(SIGPIPE, SIG_IGN);
        const StreamSwap swap(stream.which, pipe.writer.get());
        const auto written = stream.write("nobody reads this\n");
        std::signal(SIGPIPE, saved);
        // The error's code is read only after is_os has shown that it carries one from the system.
        check(!stream.reports ||
                  (!written && written.error().is_os() &&
                   platform::error_kind(written.error().code()) == IoErrorKind::BrokenPipe),
              std::string(stream.name) + " to a closed pipe: " +
                  (written ? std::string("written") : describe(written.error())));
    }
    // Writes to this Linux device fail with ENOSPC, which stands in for a full disk. Where it
    // cannot be opened, the case is skipped and not counted as a failure.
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
    // Standard error appears twice because the layer is tested both through the function that
    // returns the outcome and through one that ignores it.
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

void check_reader(const Scratch& scratch) {
    const std::string path = scratch.path("plot.txt");
    Scratch::write(path, "title 2\np0\np1\nblock 1\n   1.5  -2.5\nblock 2\n   3e1  4.25\n");
    // The second path is never created, so the error text expected for it is the system's own for
    // ENOENT.
    check_reader_on_top(path, scratch.path("missing.plot"), live_message(ENOENT));
}

// Asks the kernel directly, so that the layer's thread id is compared with a source independent of
// it.
std::uint64_t system_thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

void check_environment() {
    const std::string long_value(5000, 'v');
    // Unset and set to nothing are separate cases: the first must give an empty optional, the
    // second an empty string. The others try bytes that are not UTF-8 and a value of 5000 bytes,
    // too long for a small fixed buffer.
    const std::optional<std::string> cases[] = {std::nullopt, std::string(), std::string("full"),
                                                std::string("\xc3\xa9\xff"), long_value};
    for (const auto& value : cases) {
        if (value) {
            ::setenv("LUMDEX_CHECK_VARIABLE", value->c_str(), 1);
        } else {
            ::unsetenv("LUMDEX_CHECK_VARIABLE");
        }
        const auto got = platform::environment_variable("LUMDEX_CHECK_VARIABLE");
        // The label shows at most 20 bytes of the value, which keeps the long case readable.
        check(got == value, "environment value " + (value ? "\"" + value->substr(0, 20) + "\""
                                                          : std::string("unset")));
    }
    ::unsetenv("LUMDEX_CHECK_VARIABLE");
}

void check_pages() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (auto* fresh = static_cast<unsigned char*>(platform::allocate_pages(4 * page))) {
        // From within the first page to the first byte of the fourth.
        platform::populate_pages(fresh + 1, 3 * page);
        // mincore fills one byte per page and defines only the lowest bit, so the four are joined
        // with & and masked with 1. With pages of 4096 bytes, the range made present runs from
        // byte 1 to byte 12288, the first of page four, so all four must be resident.
        unsigned char resident[4] = {};
        check(::mincore(fresh, 4 * page, resident) == 0 &&
                  (resident[0] & resident[1] & resident[2] & resident[3] & 1) != 0,
              "pages made present are resident");
        platform::release_pages(fresh, 4 * page);
    }
    // The block that comes back is 64 MiB long and is now this function's to release.
    unsigned char* const grown = check_page_growth(page, 64 * mib);
    if (grown == nullptr) {
        return;
    }
    auto* shrunk = static_cast<unsigned char*>(platform::resize_pages(grown, 64 * mib, mib));
    check(shrunk != nullptr && keeps_pattern(shrunk), "shrinking keeps the contents");
    // If shrinking failed, the old block is still there at its old size. Address and size are
    // chosen together, so that the release covers exactly what is held.
    unsigned char* const last = shrunk != nullptr ? shrunk : grown;
    const std::size_t last_size = shrunk != nullptr ? mib : 64 * mib;
    platform::release_pages(last, last_size);
    unsigned char resident = 0;
    // The address is only asked about, not read through. mincore reports ENOMEM for a range that
    // is not mapped, and errno is looked at only after it has failed.
    check(::mincore(last, page, &resident) != 0 && errno == ENOMEM, "released pages are unmapped");
}

// ---- backtraces -------------------------------------------------------------------------

// Not inlined into its caller's lambda (clang would), so that the frame it checks for is there.
[[gnu::noinline]] void check_backtrace() {
    const int failed_before = failed;
    const Traces traces = outer_frame();
    const platform::StackTrace& trace = traces.plain;
    // This program's functions, a hidden one among them, are named from its own symbol table.
    check_frames(traces, "(anonymous namespace)::check_backtrace()", 0);
    const platform::FrameDescription own = platform::describe_frame(trace.frames[1]);
    check(own.own && !own.object.empty(), "an own frame: object " + own.object);
    // Outside main lies the C library's start of the program.
    platform::FrameDescription outermost;
    // Walks inward from the outermost frame and stops at the first that is not the program's own
    // and has an object name. The test comes before the decrement: with 10 frames, i runs from 9
    // down to 3, and with 3 or fewer the body does not run.
    for (std::uint32_t i = trace.size; i-- > 3 && outermost.object.empty();) {
        const platform::FrameDescription frame = platform::describe_frame(trace.frames[i]);
        if (!frame.own) {
            outermost = frame;
        }
    }
    check(!outermost.object.empty(), "a frame of the system's");

    check_backtrace_texts(trace, "outer_frame()", outermost.object, failed_before);
}

// ---- the abrupt end ---------------------------------------------------------------------

void check_abort() {
    Pipe pipe;
    if (!pipe) {
        check(false, "pipe");
        return;
    }
    // fork copies unwritten stdio buffers. Emptied here, they leave the child with no text of the
    // parent's that could be mistaken for its own output.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    // The child must not return from the call at the end of this branch, or it would go on through
    // the parent's half of the function and the rest of main.
    if (child == 0) {
        ::dup2(pipe.writer.get(), STDOUT_FILENO);
        end_with_output_pending();
    }
    // The parent's own copy of the write end would keep the read loop below from ever seeing the
    // end of the output.
    pipe.writer.reset();
    std::string output;
    char buffer[4096];
    ssize_t size = 0;
    // Reading to the end before waiting means that a child with much to write cannot block on a
    // full pipe while the parent waits for it.
    while ((size = ::read(pipe.reader.get(), buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(size));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Empty output is the point of the check: text still pending in the child must be dropped, not
    // flushed on the way out. WTERMSIG has a meaning only after WIFSIGNALED has said yes.
    check(child > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && output.empty(),
          "ends at once by SIGABRT: status " + std::to_string(status) + ", output \"" + output +
              "\"");
}

} // namespace

int main() {
    {
        // The block ends the scratch folder's life before the remaining groups, which need no
        // files, so it is already removed when check_abort forks.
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
        group("reader", [&] { check_reader(scratch); });
    }
    group("system messages", [] { check_system_messages(); });
    group("kinds", [] { check_kinds(); });
    group("streams", [] { check_streams(); });
    group("thread ids", [] {
        check_thread_ids(static_cast<std::uint64_t>(::getpid()), "the main thread's id is the pid",
                         &system_thread_id);
    });
    group("environment", [] { check_environment(); });
    group("pages", [] { check_pages(); });
    group("backtrace", [] { check_backtrace(); });
    group("abort", [] { check_abort(); });
    return verdict();
}
