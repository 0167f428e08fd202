#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace movanith::util {

// A failure as a value: the text reads "context: cause", innermost cause last.
struct Error {
    std::string message;
    // Length of the outermost message at the front of `message`; npos when the text is one
    // message with no wrapped cause.
    std::size_t own_size = std::string::npos;

    // The outermost message alone, without the causes it wraps.
    std::string_view own_message() const { return std::string_view(message).substr(0, own_size); }
};

template <class T> using Result = std::expected<T, Error>;

// Result of an operation that gives nothing back.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

inline Error with_context(std::string_view context, const Error& cause) {
    std::string text;
    text.reserve(context.size() + 2 + cause.message.size());
    text.append(context).append(": ").append(cause.message);
    return Error{std::move(text), context.size()};
}

inline std::unexpected<Error> fail_with(std::string_view context, const Error& cause) {
    return std::unexpected(with_context(context, cause));
}

// A message that quotes its cause's whole text as part of itself ("db lock: poisoned lock"), so
// that a reader of the outermost message alone still sees the cause.
inline std::unexpected<Error> fail_quoting(std::string_view words, const Error& cause) {
    return std::unexpected(Error{with_context(words, cause).message});
}

// Adds a context to the error of a result, leaving a value untouched.
template <class T>
std::expected<T, Error> context(std::string_view ctx, std::expected<T, Error> result) {
    if (!result) {
        return std::unexpected(with_context(ctx, result.error()));
    }
    return result;
}

// The system's text of an errno value ("No such file or directory"); unlike strerror, safe from
// any thread.
inline std::string errno_text(int error) {
    return std::system_category().message(error);
}

// "what: " and that text; the system's text is the cause.
inline Error errno_error(std::string_view what, int error) {
    std::string text(what);
    text.append(": ").append(errno_text(error));
    return Error{std::move(text), what.size()};
}

inline std::unexpected<Error> fail_errno(std::string_view what, int error) {
    return std::unexpected(errno_error(what, error));
}

} // namespace movanith::util
