#pragma once

// One database step of a LAN route: the library lock is held only while `step` runs; a poisoned
// lock ("db lock") or a failing library call ("query") becomes the 500 reply with its line on
// standard error.

#include "http/message.hpp"
#include "library/database.hpp"
#include "server/internal_error.hpp"

#include <expected>
#include <type_traits>
#include <utility>

namespace movanith::server {

template <class Step>
auto locked_library_step(library::LibraryDb& db, Step step)
    -> std::expected<typename std::invoke_result_t<Step&, library::Connection&>::value_type,
                     http::Response> {
    auto guard = library::lock_db_mutex(db);
    if (!guard) {
        return std::unexpected(api_db_lock_error(guard.error()));
    }
    auto result = step(guard->connection());
    if (!result) {
        return std::unexpected(api_internal_error("query", result.error()));
    }
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        return {};
    } else {
        return std::move(*result);
    }
}

} // namespace movanith::server
