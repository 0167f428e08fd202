#pragma once

// probe_and_rate_movie on the blocking pool, awaited by a coroutine of the asynchronous runtime.

#include "library/database.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace movanith::media {

// The outer failure: the task itself could not complete (the reason it gives); the inner result:
// the playability text or the probe's error. Callers word the two apart. The handle is shared
// with the task until it ends; await the call directly.
boost::asio::awaitable<util::Result<util::Result<std::string>>>
probe_movie_task(boost::asio::thread_pool& pool, const std::shared_ptr<library::LibraryDb>& db,
                 std::int64_t movie_id, std::int64_t episode);

} // namespace movanith::media
