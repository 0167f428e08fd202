/*
 * Connects HTTP requests to HLS sessions in three layers: handlers capture the shared
 * dependencies, coroutines extract path, query and body, and plain functions do the work and build
 * replies. An extraction error is already a finished response and is returned as it is. Starting a
 * stream runs prepare_stream_task on the blocking pool; its result is a StreamOutcome, which
 * stream_outcome_response turns into a status and body. The session id given to the client there
 * comes back in the path of later progress and file requests.
 */
#include "server/stream_routes.hpp"

#include "http/extract.hpp"
#include "library/movies.hpp"
#include "media/probe_task.hpp"
#include "media/transcode/movie_stream.hpp"
#include "platform/media_paths.hpp"
#include "server/internal_error.hpp"
#include "server/library_step.hpp"
#include "server/media_files.hpp"
#include "util/fields.hpp"
#include "util/run_blocking.hpp"

#include <cmath>
#include <iostream>
#include <utility>

namespace movanith::server {

namespace {

// Wrapped as a spawn error, which start_status maps to 500, so internal failures take the same
// reply path as HLS errors.
transcode::HlsError internal_failure(std::string_view context, const util::Error& error) {
    return transcode::HlsError::spawn(stream_internal_error(context, error));
}

// The start route's own statuses, by the kind's place in HlsError.
unsigned start_status(transcode::HlsErrorKind kind) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. The 500 after the switch covers values outside the list.
    switch (kind) {
    case transcode::HlsErrorKind::Busy:
        return 503;
    case transcode::HlsErrorKind::NotStreamable:
        return 400;
    case transcode::HlsErrorKind::TranscodeDisabled:
        return 409;
    case transcode::HlsErrorKind::Spawn:
    case transcode::HlsErrorKind::Timeout:
        return 500;
    case transcode::HlsErrorKind::SizeLimit:
        return 507;
    }
    return 500;
}

// Absent optional fields keep the zeros of StreamBody: {"movieId":7} starts movie 7 at 0 seconds
// with episode 0.
constexpr auto stream_fields = util::fields(util::required_field("movieId", &StreamBody::movie_id),
                                            util::optional_field("t", &StreamBody::t),
                                            util::optional_field("episode", &StreamBody::episode));
constexpr auto stream_progress_fields =
    util::fields(util::required_field("seconds", &StreamProgressBody::seconds));

// Only the end of the name counts, and case matters: "a.m4s" passes, while "a.M4S" and "a.m4s.tmp"
// give nothing.
std::optional<std::string_view> session_file_type(std::string_view name) {
    if (name.ends_with(".m3u8")) {
        return "application/vnd.apple.mpegurl";
    }
    if (name.ends_with(".m4s") || name.ends_with(".mp4")) {
        return "video/mp4";
    }
    return std::nullopt;
}

} // namespace

util::Json stream_info_json(const StreamInfo& info) {
    util::Json json = util::Json::object();
    json["sessionId"] = info.session_id;
    json["playlistUrl"] = info.playlist_url;
    return json;
}

namespace {

// The ids come from the request and fill the not-found outcomes. Internal kinds differ only in the
// context text that goes with their cause.
StreamOutcome failure_outcome(const transcode::StreamFailure& failure, std::int64_t movie_id,
                              std::int64_t episode) {
    switch (failure.kind) {
    case transcode::StreamFailureKind::DbLock:
        return internal_failure("db lock", failure.cause);
    case transcode::StreamFailureKind::QueryMovie:
        return internal_failure("query movie", failure.cause);
    case transcode::StreamFailureKind::MovieNotFound:
        return StreamMovieNotFound{movie_id};
    case transcode::StreamFailureKind::EpisodeNotFound:
        return StreamEpisodeNotFound{movie_id, episode};
    case transcode::StreamFailureKind::QueryPlaces:
        return internal_failure("query places", failure.cause);
    case transcode::StreamFailureKind::Playability:
        return internal_failure("playability", failure.cause);
    case transcode::StreamFailureKind::OutsideLibrary:
        return StreamFileRefused{};
    // This kind carries its error in failure.hls instead of failure.cause, so it leaves the switch
    // and is passed on unchanged.
    case transcode::StreamFailureKind::Hls:
        break;
    }
    return failure.hls;
}

} // namespace

StreamOutcome prepare_stream_task(const std::shared_ptr<library::LibraryDb>& db,
                                  std::int64_t movie_id, double t, std::int64_t episode,
                                  const transcode::HlsTuning& tuning) {
    // Both stages report through failure_outcome, so a missing movie or episode is told apart from
    // an internal failure whichever stage finds it.
    auto source = transcode::load_stream_source(*db, movie_id, episode);
    if (!source) {
        return failure_outcome(source.error(), movie_id, episode);
    }
    // From here on without the library lock: probing and the playlist wait take seconds.
    auto stream = transcode::start_source_stream(db, *source, t, tuning);
    if (!stream) {
        return failure_outcome(stream.error(), movie_id, episode);
    }
    if (!stream->session) {
        return transcode::HlsError::not_streamable(); // a direct file plays as it is
    }
    return StreamInfo{std::move(stream->session->session_id),
                      std::move(stream->session->playlist_url)};
}

http::Response stream_outcome_response(const StreamOutcome& outcome) {
    if (const auto* info = std::get_if<StreamInfo>(&outcome)) {
        return http::json_response(200, util::json_text(stream_info_json(*info)));
    }
    if (const auto* missing = std::get_if<StreamMovieNotFound>(&outcome)) {
        util::Json json = util::Json::object();
        json["id"] = missing->id;
        json["kind"] = "movieNotFound";
        return http::json_response(404, util::json_text(json));
    }
    if (std::holds_alternative<StreamFileRefused>(outcome)) {
        return http::empty_response(403); // as the file routes refuse a file out of the places
    }
    // Episode 3 missing from movie 5 gives a 404 with episode 3, kind "episodeNotFound" and
    // movieId 5; the kind lets the client tell it from a missing movie.
    if (const auto* missing = std::get_if<StreamEpisodeNotFound>(&outcome)) {
        util::Json json = util::Json::object();
        json["episode"] = missing->episode;
        json["kind"] = "episodeNotFound";
        json["movieId"] = missing->movie_id;
        return http::json_response(404, util::json_text(json));
    }
    // Valid only because the four other alternatives have returned above. A new alternative needs
    // its own branch before this line, or std::get throws.
    const auto& error = std::get<transcode::HlsError>(outcome);
    // The start route picks its own status here; the progress and file routes use
    // hls_error_status_response instead.
    return hls_reply_response(transcode::hls_error_response(start_status(error.kind), error));
}

http::Response hls_reply_response(const transcode::HlsErrorReply& reply) {
    http::Response response;
    response.status = reply.status;
    response.headers.add("Content-Type", reply.content_type);
    response.body = reply.body;
    return response;
}

http::Response stream_progress_route(std::string_view session_id, const StreamProgressBody& body) {
    // NaN compares false with everything, so the test against 0 alone would let it pass. 0 is
    // accepted; -0.5 and infinity get 400.
    if (!std::isfinite(body.seconds) || body.seconds < 0.0) {
        return http::empty_response(400);
    }
    auto touched = transcode::touch_hls_session(session_id, body.seconds);
    if (!touched) {
        return hls_reply_response(transcode::hls_error_status_response(touched.error()));
    }
    return http::empty_response(204);
}

http::Response serve_session_file(std::string_view session_id, std::string_view file,
                                  const http::Request& request) {
    // Decided before the session is looked up, so a name with another suffix costs no lookup and
    // gets 404 whether or not the session exists.
    const auto content_type = session_file_type(file);
    if (!content_type) {
        return http::empty_response(404); // ffmpeg.log and every other file of the folder
    }
    auto session = transcode::access_hls_session_files(session_id);
    if (!session) {
        return http::empty_response(404);
    }
    // A stored failure comes before the files: once it is set, even segments already written are
    // no longer served.
    if (session->failure) {
        return hls_reply_response(transcode::hls_error_status_response(*session->failure));
    }
    // An absolute name replaces the folder when joined; the confinement refuses it like "..".
    const platform::MediaRoots roots{session->canonical_folder.string()};
    // The root is the canonical folder, while the requested path is joined to the folder as the
    // session names it; resolving brings both to real locations. Any failure of this step gets the
    // same bare 403.
    auto resolved = platform::resolve_media_path(
        roots, (session->folder / std::string(file)).string(), platform::FinalLink::Refuse);
    if (!resolved) {
        return http::empty_response(403);
    }
    http::Response response = file_response(std::move(*resolved), request);
    // Replaces the type that file_response chose by the resolved name, so the header follows the
    // requested suffix.
    response.headers.set("Content-Type", std::string(*content_type));
    return response;
}

namespace {

// The handlers' coroutines take what they use by value: a lambda's captures are not kept alive
// by the coroutine it starts.
boost::asio::awaitable<http::Response> playability(std::shared_ptr<library::LibraryDb> db,
                                                   boost::asio::thread_pool& pool,
                                                   http::Request& request) {
    auto id = http::path_i64(request, "id");
    if (!id) {
        co_return std::move(id.error());
    }
    auto episode = http::read_query(
        request, [](const http::QueryFields& query) { return query.i64("episode"); });
    if (!episode) {
        co_return std::move(episode.error());
    }
    // An absent parameter counts as episode 0, the same default as in the start route's body.
    const std::int64_t episode_number = episode->value_or(0);
    // Runs to its end before the coroutine goes on, so capturing id by reference is sound, and the
    // step is over before the long probe begins.
    auto loaded = locked_library_step(
        *db, [&](library::Connection& connection) { return library::load_movie(connection, *id); });
    if (!loaded) {
        co_return std::move(loaded.error());
    }
    const std::optional<library::Movie>& movie = *loaded;
    // Two levels: the expected above holds a database failure, the optional here a movie that does
    // not exist. Both 404 checks come before the probe, so no pool work is spent on a missing
    // movie or episode.
    if (!movie) {
        co_return http::text_response(404, "movie not found");
    }
    if (!library::movie_file_path(*movie, episode_number)) {
        co_return http::text_response(404, "episode not found");
    }
    // The result is nested: the outer error means that the task itself did not complete, the inner
    // one that the probe failed. Each gets its own log context, and only the doubly unwrapped
    // value is sent.
    auto verdict = co_await media::probe_movie_task(pool, db, *id, episode_number);
    if (!verdict) {
        co_return api_internal_error("playability join", verdict.error());
    }
    if (!*verdict) {
        co_return api_internal_error("playability", verdict->error());
    }
    co_return http::json_response(200, util::json_text(util::Json(**verdict)));
}

boost::asio::awaitable<http::Response> stream_start(std::shared_ptr<library::LibraryDb> db,
                                                    boost::asio::thread_pool& pool,
                                                    transcode::HlsTuning tuning,
                                                    http::Request& request) {
    // read_json is not awaited and works on the request as it stands, so the body has to be
    // received first.
    co_await http::read_body(request);
    auto body = http::read_json(request, stream_fields);
    if (!body) {
        co_return std::move(body.error());
    }
    // The closure owns copies of all it uses, since it runs on a pool thread and must not depend
    // on this coroutine's frame.
    auto prepare = [db, start = *body, tuning = std::move(tuning)] {
        return prepare_stream_task(db, start.movie_id, start.t, start.episode, tuning);
    };
    auto outcome = co_await util::run_blocking(pool, std::move(prepare));
    // An error here means that the pool task did not complete. It is turned into an HlsError so
    // that the client gets the same 500 as for other internal failures.
    if (!outcome) {
        co_return stream_outcome_response(internal_failure("join", outcome.error()));
    }
    co_return stream_outcome_response(*outcome);
}

// The path is checked before the body is read, so a bad session segment is answered without
// waiting for the body.
boost::asio::awaitable<http::Response> stream_progress(http::Request& request) {
    auto session = http::path_text(request, "session");
    if (!session) {
        co_return std::move(session.error());
    }
    co_await http::read_body(request);
    auto body = http::read_json(request, stream_progress_fields);
    if (!body) {
        co_return std::move(body.error());
    }
    co_return stream_progress_route(*session, *body);
}

// Awaits nothing; it is a coroutine so that its handler returns an awaitable like the others.
boost::asio::awaitable<http::Response> session_file(http::Request& request) {
    auto session = http::path_text(request, "session");
    if (!session) {
        co_return std::move(session.error());
    }
    auto file = http::path_text(request, "file");
    if (!file) {
        co_return std::move(file.error());
    }
    co_return serve_session_file(*session, *file, request);
}

} // namespace

http::Handler playability_handler(std::shared_ptr<library::LibraryDb> db,
                                  boost::asio::thread_pool& pool) {
    // The pool is captured by reference and must outlive the handler; the database is kept alive
    // by the shared handle.
    return [db = std::move(db), &pool](http::Request& request) {
        return playability(db, pool, request);
    };
}

http::Handler stream_start_handler(std::shared_ptr<library::LibraryDb> db,
                                   boost::asio::thread_pool& pool, transcode::HlsTuning tuning) {
    // The lambda is not mutable, so each request copies db and tuning, and the captured values
    // stay intact for the next one.
    return [db = std::move(db), &pool, tuning = std::move(tuning)](http::Request& request) {
        return stream_start(db, pool, tuning, request);
    };
}

http::Handler stream_progress_handler() {
    return [](http::Request& request) { return stream_progress(request); };
}

http::Handler session_file_handler() {
    return [](http::Request& request) { return session_file(request); };
}

} // namespace movanith::server
