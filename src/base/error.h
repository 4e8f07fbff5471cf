#pragma once
// The error value that operations return instead of throwing.
#include <string>
#include <utility>

namespace lq {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

    // True when this holds an error.
    explicit operator bool() const { return failed_; }
    bool ok() const { return !failed_; }
    const std::string& message() const { return message_; }

    // "context: cause", the usual way of wrapping a lower-level error.
    Error wrap(const std::string& context) const { return Error(context + ": " + message_); }

private:
    bool failed_ = false;
    std::string message_;
};

// A value, or the error that stands in its place (with a default value).
template <class T>
struct Result {
    T value{};
    Error error;

    bool ok() const { return error.ok(); }

    static Result success(T value) { return Result{std::move(value), Error()}; }
    static Result failure(Error error) { return Result{T{}, std::move(error)}; }
    static Result failure(std::string message) { return failure(Error(std::move(message))); }
};

}  // namespace lq
