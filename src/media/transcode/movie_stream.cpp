/*
 * Turns a library movie into a playable stream in two steps that the caller runs in order. The
 * first copies what is needed out of the library into a plain StreamSource and drops the lock on
 * return; the second works from that copy alone, apart from the probe. A file rated for conversion
 * is opened within the place folders, and the descriptor rather than the name is handed to the
 * session start. Each refusal leaves as a StreamFailure whose kind tells which of its fields is
 * filled.
 */
#include "media/transcode/movie_stream.hpp"

#include "library/places.hpp"
#include "media/probe.hpp"
#include "media/sidecar.hpp"
#include "platform/media_paths.hpp"

#include <utility>

namespace movanith::transcode {

namespace {

std::unexpected<StreamFailure> failed(StreamFailureKind kind, util::Error cause = {}) {
    return std::unexpected(StreamFailure{kind, std::move(cause), {}, 0});
}

std::unexpected<StreamFailure> refused(HlsError error) {
    return std::unexpected(StreamFailure{StreamFailureKind::Hls, {}, std::move(error), 0});
}

// The file opened once, after its real location was found inside a place folder: ffmpeg reads
// this inode, whatever the name is made to lead to afterwards.
std::expected<std::shared_ptr<const platform::UniqueFd>, StreamFailure>
open_confined_source(const StreamSource& source) {
    const platform::MediaRoots roots = platform::resolve_media_roots(source.place_folders);
    auto opened = platform::resolve_media_path(roots, source.file.string());
    if (!opened) {
        // The resolver's own error is dropped here, so a vanished file and one outside the folders
        // look the same to the caller.
        return failed(StreamFailureKind::OutsideLibrary);
    }
    if (!opened->readable) {
        // A file inside a place folder that cannot be read is reported as a spawn failure, before
        // any ffmpeg is started.
        return refused(HlsError::spawn(source.file.string() + ": not a readable file"));
    }
    return std::make_shared<const platform::UniqueFd>(std::move(opened->fd));
}

} // namespace

std::expected<StreamSource, StreamFailure>
load_stream_source(library::LibraryDb& db, std::int64_t movie_id, std::int64_t episode) {
    auto guard = library::lock_db_mutex(db);
    if (!guard) {
        return failed(StreamFailureKind::DbLock, std::move(guard.error()));
    }
    library::Connection& connection = guard->connection();
    auto movie = library::load_movie(connection, movie_id);
    if (!movie) {
        return failed(StreamFailureKind::QueryMovie, std::move(movie.error()));
    }
    // Two layers: the outer one is a failed query, the inner one a query that worked but found no
    // such movie.
    if (!*movie) {
        return failed(StreamFailureKind::MovieNotFound);
    }
    // Episode 0 becomes 1 only when the movie has a list; without one it stays 0, and 3 stays 3.
    // The result is stored in the source, so that the probe rates the same episode whose path is
    // looked up here.
    const std::int64_t played = episode == 0 && (*movie)->children_json ? 1 : episode;
    auto file = library::movie_file_path(**movie, played);
    if (!file) {
        return std::unexpected(StreamFailure{StreamFailureKind::EpisodeNotFound, {}, {}, played});
    }
    auto places = library::list_place_roots(connection);
    if (!places) {
        return failed(StreamFailureKind::QueryPlaces, std::move(places.error()));
    }
    // The movie is moved out here, so the file path and the episode must have been worked out from
    // it before this point.
    StreamSource source{
        std::move(**movie), played, std::move(*file), library::hw_accel_enabled(connection), {}};
    for (auto& place : *places) {
        source.place_folders.push_back(std::move(place.path));
    }
    return source;
}

std::expected<MovieStream, StreamFailure>
start_source_stream(const std::shared_ptr<library::LibraryDb>& db, const StreamSource& source,
                    double start_offset, const HlsTuning& tuning) {
    auto playability = media::probe_and_rate_movie(db, source.movie.id, source.episode);
    if (!playability) {
        return failed(StreamFailureKind::Playability, std::move(playability.error()));
    }
    if (*playability == "direct") {
        return MovieStream{std::move(*playability), std::nullopt};
    }
    auto mode = hls_mode_for_playability(*playability, source.hw_accel);
    if (!mode) {
        return refused(std::move(mode.error()));
    }
    // Opened only after the mode is accepted: a direct file or a refused mode never costs a
    // descriptor.
    auto source_fd = open_confined_source(source);
    if (!source_fd) {
        return std::unexpected(std::move(source_fd.error()));
    }
    HlsStartRequest request;
    request.source = source.file;
    request.source_fd = std::move(*source_fd);
    request.ffmpeg = media::ffmpeg_sidecar_path();
    request.movie_id = source.movie.id;
    request.start_offset = start_offset;
    request.mode = *mode;
    request.tuning = tuning;
    auto started = start_hls_session(request);
    if (!started) {
        return refused(std::move(started.error()));
    }
    return MovieStream{std::move(*playability), std::move(*started)};
}

} // namespace movanith::transcode
