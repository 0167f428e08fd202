#pragma once

// The updater's requests: the manifest from the feed and the package, over verified HTTPS.

#include "features/updater/manifest.hpp"
#include "features/updater/updater.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace movanith::http {
class Client;
}

namespace movanith::updater {

// Length of each received piece, and the total when the server sent one.
using ProgressCallback = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

// Every request says "User-Agent: Movanith/<running version>"; redirects (at most 5) stay on
// https. Asks the endpoints in order; the first manifest that is fetched and read wins (a failing
// endpoint passes to the next; the last failure is the result). Nothing newer: no update.
boost::asio::awaitable<util::Result<std::optional<AvailableUpdate>>>
check_for_update(const Updater& updater, const http::Client& client);

// The whole package (at most 256 MiB), with Accept "application/octet-stream"; a status outside
// 200-299 fails with "Download request failed with status: <status>". The bytes are the body as
// received, never copied: a package is held in memory once.
boost::asio::awaitable<util::Result<std::string>>
download_package(const http::Client& client, const AvailableUpdate& update,
                 const std::string& running_version, const ProgressCallback& progress);

} // namespace movanith::updater
