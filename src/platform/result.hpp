#pragma once
// What a primitive returns: a value, or the error that says why there is none. Primitives
// never throw; the caller, which knows what the outcome means for the call, decides.

#include <utility>

namespace lumdex {

/** The error of a failed outcome, to be turned into any `Result` with that error type. */
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<E> failed(E error) noexcept {
    return {std::move(error)};
}

template <class T, class E>
class Result {
public:
    Result(T value) : value_(std::move(value)), ok_(true) {}
    Result(Failure<E> failed) : error_(std::move(failed.error)), ok_(false) {}

    explicit operator bool() const noexcept { return ok_; }
    /** The value; only when the outcome is a success. */
    T& value() noexcept { return value_; }
    const T& value() const noexcept { return value_; }
    /** The error; only when the outcome is a failure. */
    const E& error() const noexcept { return error_; }

private:
    T value_{};
    E error_{};
    bool ok_;
};

/** An outcome without a value. */
template <class E>
class Result<void, E> {
public:
    Result() noexcept : ok_(true) {}
    Result(Failure<E> failed) : error_(std::move(failed.error)), ok_(false) {}

    explicit operator bool() const noexcept { return ok_; }
    const E& error() const noexcept { return error_; }

private:
    E error_{};
    bool ok_;
};

} // namespace lumdex
