/*
 * Writes diagnostic lines straight to the standard error descriptor; log_exception turns a caught
 * exception into text and sends it through log_line.
 */
#include "util/log.hpp"

#include "util/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace movanith::util {

void log_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Other failures drop the rest of the line, and the caller is not told.
        if (n <= 0) {
            return;
        }
        // A write may take only part: 4 bytes of 10 leave 6 for the next round.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// `error` must hold an exception, since rethrowing a null pointer is undefined.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void log_exception(std::string_view context, std::exception_ptr error) {
    std::string line(context);
    line.append(": ").append(escape_controls(exception_text(error)));
    log_line(line);
}

} // namespace movanith::util
