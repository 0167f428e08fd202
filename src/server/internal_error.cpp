/*
 * Logs the detail of a failure through one shared line writer and hands back a fixed text that
 * carries none of it, as a full response for the API helpers and as a plain string for streams.
 */
#include "server/internal_error.hpp"

#include "util/log.hpp"

namespace movanith::server {

namespace {

constexpr std::string_view internal_error_text = "internal error";

void write_line(std::string_view prefix, std::string_view context, const util::Error& error) {
    // One message per line: the outermost one, not the causes it wraps.
    std::string_view text = error.own_message();
    std::string line;
    // The extra 2 is for the ": " between context and text, so the appends fit without a second
    // allocation.
    line.reserve(prefix.size() + context.size() + text.size() + 2);
    line.append(prefix).append(context).append(": ").append(text);
    util::log_line(line);
}

} // namespace

http::Response api_internal_error(std::string_view context, const util::Error& error) {
    write_line("api ", context, error);
    return internal_error_response();
}

http::Response api_db_lock_error(const util::Error& lock_error) {
    return api_internal_error("db lock", lock_error);
}

std::string stream_internal_error(std::string_view context, const util::Error& error) {
    write_line("stream ", context, error);
    return std::string(internal_error_text);
}

http::Response internal_error_response() {
    return http::text_response(500, std::string(internal_error_text));
}

} // namespace movanith::server
