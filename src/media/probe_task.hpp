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

// The playability text, or the probe's error; a task that could not complete fails with the
// reason it gives. The handle share is released when the call returns.
boost::asio::awaitable<util::Result<std::string>>
probe_movie_task(boost::asio::thread_pool& pool, std::shared_ptr<library::LibraryDb> db,
                 std::int64_t movie_id, std::int64_t episode);

} // namespace movanith::media
