#include "bindings/arrays/sources.hpp"

#include "bindings/arrays/stop_flag.hpp"
#include "failure/read_failure.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace lumdex::arrays {

namespace {

// A stream is read a chunk at a time, each with the lock taken once: large enough that the
// lock costs nothing per byte, small enough to stay in cache.
constexpr std::size_t chunk_size = std::size_t{1} << 20;

// Progress at least every 1 % of the file or 16 MiB, whichever is smaller.
constexpr std::uint64_t largest_step = std::uint64_t{16} << 20;

// Ctrl-C ends a read within about 0.1 s.
constexpr std::chrono::milliseconds signal_interval{50};

// The attribute of an OSError that holds the code the platform layer's messages take: on Windows
// the system's own code, for errno there is the C library's, which FormatMessageW does not know.
#if defined(_WIN32)
constexpr const char* system_code_attribute = "winerror";
#else
constexpr const char* system_code_attribute = "errno";
#endif

std::string text_of(PyObject* object) {
    PyRef text(python_code([&] { return PyObject_Str(object); }));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    return {utf8, static_cast<std::size_t>(size)};
}

} // namespace

std::optional<platform::SystemPath> system_path_of(PyObject* source) {
#if defined(_WIN32)
    if (!PyUnicode_Check(source)) {
        return std::nullopt;
    }
    // The size asked for counts the terminator; the units copied keep every surrogate.
    const Py_ssize_t room = PyUnicode_AsWideChar(source, nullptr, 0);
    platform::SystemPath path(static_cast<std::size_t>(room), L'\0');
    PyUnicode_AsWideChar(source, path.data(), room);
    path.pop_back();
    return path;
#else
    if (!PyBytes_Check(source)) {
        return std::nullopt;
    }
    return platform::SystemPath(PyBytes_AS_STRING(source),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(source)));
#endif
}

StreamSource::StreamSource(PyObject* stream, CallSession& session)
    : stream_(stream), session_(session), chunk_(new(std::nothrow) char[chunk_size]) {
    if (!chunk_) {
        failure::refuse_allocation(chunk_size);
    }
}

Result<std::size_t, int> StreamSource::read(char* buffer, std::size_t size) noexcept {
    if (at_ == filled_) {
        if (error_) {
            return lumdex::failed(error_code_);
        }
        if (!session_.with_lock([this] { return refill(); })) {
            return lumdex::failed(EINTR);
        }
        if (error_) {
            return lumdex::failed(error_code_);
        }
        if (filled_ == 0) {
            return std::size_t{0};
        }
    }
    const std::size_t n = std::min(size, filled_ - at_);
    std::memcpy(buffer, chunk_.get() + at_, n);
    at_ += n;
    return n;
}

bool StreamSource::refill() noexcept {
    PyRef got(python_code([this] {
        return PyObject_CallMethod(stream_, "read", "n", static_cast<Py_ssize_t>(chunk_size));
    }));
    if (!got) {
        return keep_error();
    }
    if (PyUnicode_Check(got.get())) {
        PyErr_SetString(PyExc_TypeError, "the file object's read() returned str, not bytes: "
                                         "open the file in binary mode");
        return false;
    }
    Py_buffer view;
    if (python_code([&] { return PyObject_GetBuffer(got.get(), &view, PyBUF_SIMPLE); }) < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "the file object's read() returned %.200s, not bytes",
                     Py_TYPE(got.get())->tp_name);
        return false;
    }
    const auto length = static_cast<std::size_t>(view.len);
    if (length > chunk_size) {
        PyBuffer_Release(&view);
        PyErr_Format(PyExc_ValueError,
                     "the file object's read() returned %zu bytes, more than the %zu asked for",
                     length, chunk_size);
        return false;
    }
    std::memcpy(chunk_.get(), view.buf, length);
    PyBuffer_Release(&view);
    filled_ = length;
    at_ = 0;
    return true;
}

bool StreamSource::keep_error() noexcept {
    // KeyboardInterrupt, SystemExit and MemoryError are no failure of the file's.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return false;
    }
    error_.reset(PyErr_GetRaisedException());
    error_code_ = EIO;
    if (PyObject_TypeCheck(error_.get(), reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
        PyRef code(python_code(
            [this] { return PyObject_GetAttrString(error_.get(), system_code_attribute); }));
        if (code && PyLong_Check(code.get())) {
            const long value = PyLong_AsLong(code.get());
            if (value > 0 && value <= INT_MAX) {
                error_has_code_ = true;
                error_code_ = static_cast<int>(value);
            }
        }
        PyErr_Clear();
    }
    if (!error_has_code_) {
        try {
            error_text_ = Py_TYPE(error_.get())->tp_name;
            if (std::string text = text_of(error_.get()); !text.empty()) {
                error_text_.append(": ").append(text);
            }
        } catch (const std::bad_alloc&) {
            error_text_.clear();
        }
    }
    return true;
}

WatchedSource::WatchedSource(reader::ByteSource& inner, CallSession& session, PyObject* progress,
                             PyObject* stop, std::optional<std::uint64_t> total)
    : inner_(inner), session_(session), progress_(progress), stop_(stop), total_(total),
      step_(total ? std::clamp<std::uint64_t>(*total / 100, 1, largest_step) : largest_step),
      next_signal_check_(std::chrono::steady_clock::now() + signal_interval) {}

Result<std::size_t, int> WatchedSource::read(char* buffer, std::size_t size) noexcept {
    if (stopped()) {
        return lumdex::failed(EINTR);
    }
    std::size_t asked = size;
    if (progress_ != nullptr) {
        // Reads no larger than a step, and a report before any read that would take the bytes
        // read past the step after the last report: reports are never more than a step apart.
        asked = static_cast<std::size_t>(std::min<std::uint64_t>(size, step_));
        if (!reported_any_ || done_ + asked > reported_ + step_) {
            if (!report(done_)) {
                return lumdex::failed(EINTR);
            }
        }
    }
    if (signals_due() && !session_.run_signal_handlers()) {
        return lumdex::failed(EINTR);
    }
    const auto got = inner_.read(buffer, asked);
    if (got) {
        done_ += got.value();
    }
    return got;
}

bool WatchedSource::signals_due() noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_signal_check_) {
        return false;
    }
    next_signal_check_ = now + signal_interval;
    return true;
}

bool WatchedSource::stopped() noexcept {
    if (stop_ == nullptr || !stop_flag_is_set(stop_)) {
        return false;
    }
    session_.with_lock([&] {
        raise_stop(stop_);
        return false;
    });
    return true;
}

bool WatchedSource::check(std::uint64_t done) noexcept {
    if (stopped()) {
        return false;
    }
    done_ = std::max(done_, done);
    if (progress_ != nullptr && done_ >= reported_ + step_ &&
        !session_.with_lock([&] { return catch_up(done_); })) {
        return false;
    }
    return !signals_due() || session_.run_signal_handlers();
}

std::uint64_t WatchedSource::report_due() const noexcept {
    return progress_ != nullptr ? reported_ + step_ : UINT64_MAX;
}

bool WatchedSource::catch_up(std::uint64_t done) noexcept {
    // Threads may get through several steps between two looks: each is reported in turn, so
    // that reports stay at most a step apart, each no further than the bytes got through.
    while (done > reported_ && done - reported_ >= step_) {
        reported_ += step_;
        if (!call_progress(total_ ? std::min(reported_, *total_) : reported_)) {
            return false;
        }
    }
    return true;
}

bool WatchedSource::report(std::uint64_t done) noexcept {
    // A file that grew while it was read is shown as done, never past its size.
    const std::uint64_t shown = total_ ? std::min(done, *total_) : done;
    reported_any_ = true;
    reported_ = done;
    return session_.with_lock([&] { return call_progress(shown); });
}

bool WatchedSource::report_end() noexcept {
    if (progress_ == nullptr) {
        return true;
    }
    const std::uint64_t end = total_ ? *total_ : done_;
    return catch_up(end) && call_progress(end);
}

bool WatchedSource::call_progress(std::uint64_t done) noexcept {
    PyRef done_object(PyLong_FromUnsignedLongLong(done));
    if (!done_object) {
        return false;
    }
    PyRef total_object(total_ ? PyLong_FromUnsignedLongLong(*total_) : Py_NewRef(Py_None));
    if (!total_object) {
        return false;
    }
    PyObject* const arguments[] = {done_object.get(), total_object.get()};
    PyRef result(
        python_code([&] { return PyObject_Vectorcall(progress_, arguments, 2, nullptr); }));
    return result != nullptr;
}

} // namespace lumdex::arrays
