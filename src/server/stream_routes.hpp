#pragma once

// The HTTP face of HLS sessions: playability, stream start, position reports and session files.

#include "http/message.hpp"
#include "library/database.hpp"
#include "media/transcode/hls_error.hpp"
#include "media/transcode/hls_session.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace movanith::server {

// The body of POST /api/stream ("struct StreamBody").
struct StreamBody {
    static constexpr std::string_view record_name = "StreamBody";
    std::int64_t movie_id = 0;
    double t = 0.0;           // start offset in seconds, 0 when absent
    std::int64_t episode = 0; // 0 when absent
};

// The body of POST /api/stream/{session}/progress ("struct ProgressBody" in refusals).
struct StreamProgressBody {
    static constexpr std::string_view record_name = "ProgressBody";
    double seconds = 0.0;
};

// The reply of POST /api/stream.
struct StreamInfo {
    std::string session_id;
    std::string playlist_url;
};

struct StreamMovieNotFound {
    std::int64_t id = 0;
};

struct StreamEpisodeNotFound {
    std::int64_t movie_id = 0;
    std::int64_t episode = 0;
};

// The movie's file is gone or lies outside every place folder (a link out of them).
struct StreamFileRefused {};

// What stream preparation ends with; an internal failure travels as spawn "internal error".
using StreamOutcome = std::variant<StreamInfo, StreamMovieNotFound, StreamEpisodeNotFound,
                                   StreamFileRefused, transcode::HlsError>;

util::Json stream_info_json(const StreamInfo& info);

// Loads the movie, resolves the file, probes and rates it, then starts or reuses a session on the
// file, confined to the place folders, and waits for its playlist. Blocking: run it on the
// blocking pool. The library lock is released before probing.
StreamOutcome prepare_stream_task(const std::shared_ptr<library::LibraryDb>& db,
                                  std::int64_t movie_id, double t, std::int64_t episode,
                                  const transcode::HlsTuning& tuning = {});

// The reply to an outcome of POST /api/stream.
http::Response stream_outcome_response(const StreamOutcome& outcome);

// An HlsErrorReply as a response.
http::Response hls_reply_response(const transcode::HlsErrorReply& reply);

// POST /api/stream/{session}/progress after extraction.
http::Response stream_progress_route(std::string_view session_id, const StreamProgressBody& body);

// GET of a session file: the suffix decides the type (".m3u8", ".m4s", ".mp4"; anything else 404),
// then the session lookup, its stored failure, the confinement to its folder and the file
// response.
http::Response serve_session_file(std::string_view session_id, std::string_view file,
                                  const http::Request& request);

// The router's handlers.
http::Handler playability_handler(std::shared_ptr<library::LibraryDb> db,
                                  boost::asio::thread_pool& pool);
http::Handler stream_start_handler(std::shared_ptr<library::LibraryDb> db,
                                   boost::asio::thread_pool& pool,
                                   transcode::HlsTuning tuning = {});
http::Handler stream_progress_handler();
http::Handler session_file_handler();

} // namespace movanith::server
