#pragma once

// The Chromecast branch of the receiver actions: one blocking operation on the blocking pool,
// awaited from the asynchronous runtime.

#include "cast/error.hpp"
#include "cast/types.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <expected>

namespace movanith::chromecast {

// Parses the device's address, then runs the command's operation with copies of the host and
// the URL (the command only borrows them). The title of a load is not used.
boost::asio::awaitable<std::expected<void, cast::CastError>>
chromecast_command(boost::asio::thread_pool& pool, const cast::CastDevice& device,
                   const cast::ReceiverCommand& command);

// A blocking task that delivered no result: "chromecast task: " + the runtime's text.
cast::CastError chromecast_task_error(const util::Error& error);

} // namespace movanith::chromecast
