#pragma once

// The replies of internal failures of the LAN routes. The client only ever sees "internal
// error"; the cause goes to standard error, prefixed "api " or "stream " with its context.

#include "http/message.hpp"
#include "util/error.hpp"

#include <string>
#include <string_view>

namespace movanith::server {

// Writes "api <context>: <error>" and answers 500 "internal error".
http::Response api_internal_error(std::string_view context, const util::Error& error);

// The form for a poisoned LibraryDb lock: the context "db lock" with the lock's error. The
// caller has released nothing it holds; the failed acquisition holds no lock.
http::Response api_db_lock_error(const util::Error& lock_error);

// Writes "stream <context>: <error>" and gives back the text the client sees ("internal error"),
// which stream preparation carries as the message of an HlsError of kind spawn.
std::string stream_internal_error(std::string_view context, const util::Error& error);

// 500 "internal error" with no line of its own (the failure catcher writes its own first).
http::Response internal_error_response();

} // namespace movanith::server
