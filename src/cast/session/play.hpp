#pragma once

// Cast play: a movie (or one episode) started on a receiver, either as its file under
// /cast-media/ or, for a Chromecast that cannot play the file itself, as an HLS conversion under
// /cast-stream/; then the previous session's receiver is stopped and the new session becomes the
// hub's state. Also the writer of the receiver-facing file URLs.

#include "cast/error.hpp"
#include "cast/hub.hpp"
#include "events/sse_bus.hpp"
#include "library/database.hpp"
#include "media/transcode/hls_session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::session {

// The LAN server's address as receivers reach it (an IPv4 address and the server's port).
using CastServerAddress = boost::asio::ip::tcp::endpoint;

// "http://" + address + "/cast-media/" + capability + "/" + the file path's pieces (split at "/",
// empty pieces, "." and ".." left out), each percent-encoded as a URL path segment: the C0
// controls, space, " # % / < > ? \ ` { }, DEL and every byte from 0x80 up. A path that is not
// UTF-8 has its invalid sequences replaced by U+FFFD first.
std::string cast_media_url(const CastServerAddress& address, std::string_view capability,
                           const std::filesystem::path& file);

// "http://" + address + "/cast-stream/" + capability + "/" + session id + "/master.m3u8".
std::string cast_stream_url(const CastServerAddress& address, std::string_view capability,
                            std::string_view session_id);

// Plays the movie's episode (0: the movie itself, or its first episode when it has a list) on the
// device. `server_address` is nothing while no LAN server runs (serverNotRunning); receivers
// present `media_capability` in their URLs. Holds the hub's operation lock from after the device
// and server checks to the end; a failure changes, stops and publishes nothing. On success the
// poller is woken. Await the call directly: the references are borrowed. An HLS conversion for a
// Chromecast starts with `hls_tuning`. When the device holds this episode paused, the play
// resumes it there; a receiver that refuses is loaded again and sought to that position.
boost::asio::awaitable<cast::CastResult> cast_play_session(
    cast::CastHub& hub, const std::shared_ptr<library::LibraryDb>& db, events::SseBus& bus,
    boost::asio::thread_pool& pool, std::optional<CastServerAddress> server_address,
    std::string_view media_capability, std::string_view device_id, std::int64_t movie_id,
    std::int64_t episode, transcode::HlsTuning hls_tuning = {});

} // namespace movanith::session
