#pragma once

// The cast commands: thin adapters from the page's calls to the cast session's operations. Their
// failures reach the page as the CastError object, never as a text.

#include "cast/types.hpp"
#include "commands/args.hpp"
#include "commands/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace movanith::commands {

// The result as the page receives it: the CastState, or the CastError object.
CommandOutcome cast_outcome(const cast::CastResult& result);

// The one body of pause, stop, seek and volume: `cast_control` with its own shares of the
// handles, its result unchanged.
boost::asio::awaitable<CommandOutcome>
control_cast_command(std::shared_ptr<cast::CastHub> hub, std::shared_ptr<library::LibraryDb> db,
                     std::shared_ptr<events::SseBus> bus, boost::asio::thread_pool& pool,
                     std::string device_id, cast::CastAction action);

boost::asio::awaitable<CommandOutcome> select_device(std::shared_ptr<const CommandContext> context,
                                                     std::string device_id);

// Without a running LAN server: serverNotRunning at once, casting untouched. Otherwise the cast
// of the movie's episode, streamed from the server's LAN address.
boost::asio::awaitable<CommandOutcome> cast_play(std::shared_ptr<const CommandContext> context,
                                                 std::string device_id, std::int64_t movie_id,
                                                 std::int64_t episode);

inline constexpr std::chrono::seconds discovery_window{3};

// The receivers found within the window (they become the hub's device table); never rejects.
boost::asio::awaitable<CommandOutcome>
discover_devices(std::shared_ptr<const CommandContext> context);

} // namespace movanith::commands
