#pragma once

// The slow library commands: the refresh of every place and the playability of one file. Both
// run their work on the blocking pool and only wait for it on the runtime.

#include "commands/args.hpp"
#include "commands/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace movanith::commands {

// The scan (its progress as "library:scan-progress"), then "library:refresh", the bus's
// "refresh" and the cover backfill's wake-up, then the summary.
boost::asio::awaitable<CommandOutcome>
refresh_library(std::shared_ptr<const CommandContext> context);

// "direct", "remux" or "transcode", probing the file when the stored verdict is stale.
boost::asio::awaitable<CommandOutcome> playability(std::shared_ptr<const CommandContext> context,
                                                   std::int64_t movie_id, std::int64_t episode);

} // namespace movanith::commands
