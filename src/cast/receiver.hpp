#pragma once

// The one place where a cast command reaches a receiver: the device's protocol picks the branch.

#include "cast/error.hpp"
#include "cast/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <expected>

namespace movanith::cast {

// DLNA: SOAP actions; Chromecast: one blocking Cast v2 operation on `pool`; AirPlay: one HTTP
// request. The branch's result is the result; nothing is retried or kept.
boost::asio::awaitable<std::expected<void, CastError>>
receiver_action(boost::asio::thread_pool& pool, const CastDevice& device,
                const ReceiverCommand& command);

} // namespace movanith::cast
