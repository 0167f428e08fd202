#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace movanith::util {

// Writes `text` and a line feed to standard error in one write, so lines of different threads
// never interleave. Never pass a capability or anything that can hold one.
void log_line(std::string_view text);

// What a catch-all caught: the exception's what(), or "unknown exception".
std::string exception_text(std::exception_ptr error);

// Writes "<context>: <exception_text>" with the text's control characters written out.
void log_exception(std::string_view context, std::exception_ptr error);

} // namespace movanith::util
