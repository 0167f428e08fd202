/*
 * Fetches the update manifest and the package, each with its own limits. check_for_update asks the
 * endpoints one after another through check_endpoint, which downloads, parses and selects;
 * download_package fetches the chosen file and reports progress. Both derive their client from the
 * caller's with updater_options, and errors come back as results prefixed with the step that
 * failed.
 */
#include "features/updater/fetch.hpp"

#include "http/client.hpp"
#include "platform/install.hpp"
#include "util/numbers.hpp"

namespace movanith::updater {

namespace {

using namespace std::chrono_literals;

// A stalled or hostile server can neither hang a check nor fill memory.
http::ClientOptions updater_options(std::size_t max_body,
                                    std::optional<std::chrono::milliseconds> total) {
    http::ClientOptions options;
    // An empty value sets no limit on the whole request, leaving the step and idle timeouts below
    // as the time limits.
    options.total_timeout = total;
    options.connect_timeout = 15s;
    options.handshake_timeout = 15s;
    options.head_timeout = 30s;
    options.idle_timeout = 60s;
    options.max_body_bytes = max_body;
    options.max_redirects = 5;
    return options;
}

constexpr std::size_t max_manifest_bytes = 1024 * 1024;
// The product, 268435456, is computed as int before it is converted; a limit of 2 GiB or more
// would need a wider operand.
constexpr std::size_t max_package_bytes = 256 * 1024 * 1024;

http::Headers common_headers(const std::string& accept, const std::string& running_version) {
    http::Headers headers;
    headers.add("Accept", accept);
    headers.add("User-Agent", "Movanith/" + running_version);
    return headers;
}

boost::asio::awaitable<util::Result<std::optional<AvailableUpdate>>>
check_endpoint(const Updater& updater, const http::Client& client, const std::string& endpoint) {
    auto response =
        co_await client.get(endpoint, common_headers("application/json", updater.running_text));
    if (!response) {
        co_return util::fail_with("fetch update manifest", response.error());
    }
    if (response->status() < 200 || response->status() > 299) {
        co_return util::fail("update manifest request failed with status: " +
                             util::format_uint(response->status()));
    }
    auto body = co_await response->bytes();
    if (!body) {
        co_return util::fail_with("fetch update manifest", body.error());
    }
    auto manifest = parse_update_manifest(*body);
    if (!manifest) {
        co_return util::fail_with("parse update manifest", manifest.error());
    }
    // An update that cannot be selected, for instance because the platform is missing, is an error
    // too and sends check_for_update to the next endpoint.
    co_return select_update(*manifest, updater.running, platform::update_target_names());
}

} // namespace

boost::asio::awaitable<util::Result<std::optional<AvailableUpdate>>>
check_for_update(const Updater& updater, const http::Client& client) {
    const http::Client manifest_client =
        client.with_options(updater_options(max_manifest_bytes, 60s));
    // This start value is the answer when the endpoint list is empty.
    util::Result<std::optional<AvailableUpdate>> last = util::fail("no update endpoint");
    for (const std::string& endpoint : updater.endpoints) {
        last = co_await check_endpoint(updater, manifest_client, endpoint);
        // Tests the result, not the optional inside it: an endpoint with nothing newer also ends
        // the loop. If the first of three fails and the second answers, the third is not asked.
        if (last) {
            break;
        }
    }
    co_return last;
}

boost::asio::awaitable<util::Result<std::string>>
download_package(const http::Client& client, const AvailableUpdate& update,
                 const std::string& running_version, const ProgressCallback& progress) {
    const http::Client package_client =
        client.with_options(updater_options(max_package_bytes, std::nullopt));
    auto response = co_await package_client.get(
        update.url, common_headers("application/octet-stream", running_version));
    if (!response) {
        co_return util::fail_with("download update", response.error());
    }
    if (response->status() < 200 || response->status() > 299) {
        co_return util::fail("Download request failed with status: " +
                             util::format_uint(response->status()));
    }
    // Read before the body so that the progress lambda can pass it along; the lambda refers to
    // this local, which stays in the coroutine frame during the await.
    std::optional<std::uint64_t> total = response->content_length();
    auto body = co_await response->bytes([&](std::size_t piece) { progress(piece, total); });
    if (!body) {
        co_return util::fail_with("download update", body.error());
    }
    co_return std::move(*body);
}

} // namespace movanith::updater
