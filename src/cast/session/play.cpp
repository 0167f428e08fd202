/*
 * Starts or resumes a cast of a movie or episode. A play loads the source from the database, tries
 * to resume a matching paused session, and otherwise picks a URL, loads it on the receiver, stops
 * a receiver left over from another device and records the new session. Blocking work runs on the
 * pool, and the operation lock is held from before the source is read until the end. The hub state
 * changes only after the receiver has accepted a command, so a failed play keeps the earlier
 * session. Each successful path publishes the state and wakes the poller.
 */
#include "cast/session/play.hpp"

#include "cast/receiver.hpp"
#include "cast/session/controls.hpp"
#include "media/transcode/movie_stream.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/run_blocking.hpp"
#include "util/text.hpp"

#include <string>
#include <utility>

namespace movanith::session {

namespace {

constexpr std::string_view untitled_cast_title = "Movanith";

// Tells which bytes must be percent-encoded inside one path segment. The slash is among them so
// that a segment cannot split in two, and the percent sign so that a literal "%20" in a file name
// becomes "%2520" and decodes back to itself.
bool escaped_in_segment(unsigned char byte) {
    switch (byte) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '/':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '`':
    case '{':
    case '}':
        return true;
    default:
        // Control bytes, DEL and all bytes of non-ASCII UTF-8 characters are escaped too.
        return byte <= 0x1F || byte >= 0x7F;
    }
}

void append_segment(std::string& url, std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    url.push_back('/');
    for (const char c : segment) {
        // Plain char may be signed; without the conversion a byte such as 0xC3 could turn negative
        // and index outside the hex table. As unsigned it splits into 0xC and 0x3 and is written
        // "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (escaped_in_segment(byte)) {
            url.push_back('%');
            url.push_back(hex[byte >> 4]);
            url.push_back(hex[byte & 0x0F]);
        } else {
            url.push_back(c);
        }
    }
}

std::string origin_of(const CastServerAddress& address) {
    const auto ip = address.address();
    std::string origin = "http://";
    // An IPv6 address contains colons, so brackets separate it from the port that follows.
    origin += ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    origin += ":" + util::format_uint(address.port());
    return origin;
}

// What the receiver is given.
struct CastMedia {
    std::string url;
    std::string mode;
    // Set only for an HLS conversion; a direct file has no session to keep alive.
    std::optional<std::string> hls_session_id;
};

// How a stream start that stopped reads as a cast failure.
cast::CastError cast_stream_error(const transcode::StreamFailure& failure, std::int64_t movie_id) {
    switch (failure.kind) {
    case transcode::StreamFailureKind::DbLock:
        return cast::CastError::protocol("db lock: " + failure.cause.message);
    case transcode::StreamFailureKind::QueryMovie:
    case transcode::StreamFailureKind::QueryPlaces:
    case transcode::StreamFailureKind::Playability:
        return cast::CastError::protocol(failure.cause.message);
    case transcode::StreamFailureKind::MovieNotFound:
        return cast::CastError::movie_not_found(movie_id);
    case transcode::StreamFailureKind::EpisodeNotFound:
        return cast::CastError::episode_not_found(movie_id, failure.episode);
    case transcode::StreamFailureKind::OutsideLibrary:
        return cast::CastError::protocol(std::string(cast::file_refused_cast_message));
    case transcode::StreamFailureKind::Hls:
        break;
    }
    // Only an HLS failure carries its details in this field; the cases above use the cause, the
    // ids or a fixed message.
    return cast::cast_error_from_hls(failure.hls);
}

// Two layers of failure come back from the pool: the outer one means the job itself did not
// complete, the inner one that the load ran and was refused. Both become a CastError, so the
// caller has a single error to check.
boost::asio::awaitable<std::expected<transcode::StreamSource, cast::CastError>>
load_cast_source(boost::asio::thread_pool& pool, library::LibraryDb& db, std::int64_t movie_id,
                 std::int64_t episode) {
    auto load = [&db, movie_id, episode] {
        return transcode::load_stream_source(db, movie_id, episode);
    };
    auto loaded = co_await util::run_blocking(pool, std::move(load));
    if (!loaded) {
        co_return std::unexpected(cast::CastError::protocol(loaded.error().message));
    }
    if (!*loaded) {
        co_return std::unexpected(cast_stream_error(loaded->error(), movie_id));
    }
    co_return std::move(**loaded);
}

// A Chromecast gets the file when it plays as it is, else an HLS conversion of it.
boost::asio::awaitable<std::expected<CastMedia, cast::CastError>>
chromecast_media(const std::shared_ptr<library::LibraryDb>& db, boost::asio::thread_pool& pool,
                 const CastServerAddress& address, std::string_view capability,
                 transcode::StreamSource source, transcode::HlsTuning hls_tuning) {
    // The job holds its own share of the database and its own copy of the source, because the
    // source's movie id and file are still needed after it has run. Only the tuning is moved in.
    auto start = [db, source, tuning = std::move(hls_tuning)] {
        return transcode::start_source_stream(db, source, 0.0, tuning);
    };
    auto started = co_await util::run_blocking(pool, std::move(start));
    if (!started) {
        co_return std::unexpected(cast::CastError::protocol(started.error().message));
    }
    if (!*started) {
        co_return std::unexpected(cast_stream_error(started->error(), source.movie.id));
    }
    transcode::MovieStream& stream = **started;
    // No session means that the file can be played as it is, so the receiver gets the file's URL
    // and the mode "direct".
    if (!stream.session) {
        co_return CastMedia{cast_media_url(address, capability, source.file), "direct",
                            std::nullopt};
    }
    const std::string& session_id = stream.session->session_id;
    // The same session id goes into the URL and into the state, where position reports use it to
    // touch the session the receiver is reading from.
    co_return CastMedia{cast_stream_url(address, capability, session_id),
                        std::move(stream.playability), session_id};
}

// Where the device paused this movie and episode, when a play of it is a resume: the session is
// ours, paused, and its stream still serves (a refused HLS stream is started again instead).
std::optional<double> paused_position(cast::CastHub& hub, const cast::CastDevice& device,
                                      std::int64_t movie_id, std::int64_t episode) {
    auto state = cast::lock_cast_state(hub);
    const bool same_media =
        state->device_id == device.id && state->movie_id == movie_id && state->episode == episode;
    // A direct file needs no session, whereas an HLS cast does. After a refused touch the error is
    // set and the session id cleared, so such a cast is not resumed.
    const bool stream_serves =
        !state->stream_error && (state->mode == "direct" || state->hls_session_id);
    if (!same_media || state->playing || !stream_serves) {
        return std::nullopt;
    }
    // A position of 0 is still a valid answer: the caller tests whether a value is present, so a
    // cast paused at the very start resumes too.
    return state->position_secs;
}

// The paused session goes on; a poll that saw it paused is older than this.
cast::CastState resume_session(cast::CastHub& hub) {
    // Only `playing` changes; the session counter stays, because this is still the same session
    // and controls waiting on it remain valid.
    auto state = cast::lock_cast_state(hub);
    state->playing = true;
    hub.control_counter.fetch_add(1);
    return cast::clone_cast_state(*state);
}

// After loading again what a receiver dropped: back to where it paused. The load stands when
// the seek is refused; the session then starts from the beginning, as the receiver does.
boost::asio::awaitable<double> seek_loaded(boost::asio::thread_pool& pool,
                                           const cast::CastDevice& device, double position) {
    // A fresh load already starts at the beginning, so no seek is sent for zero. A negative stored
    // position ends up as 0 as well.
    if (position <= 0.0) {
        co_return 0.0;
    }
    auto sought =
        co_await cast::receiver_action(pool, device, cast::ReceiverCommand::seek(position));
    if (!sought) {
        util::log_line("cast resume could not seek the reloaded media: " +
                       util::escape_controls(cast::cast_error_message(sought.error())));
        co_return 0.0;
    }
    // The returned value becomes the session's recorded position: with a pause at 1200 s it is
    // 1200 after an accepted seek and 0 after a refused one.
    co_return position;
}

// The new session replaces whatever the hub had.
cast::CastState start_session(cast::CastHub& hub, const cast::CastDevice& device,
                              std::int64_t movie_id, std::int64_t episode, std::string title,
                              CastMedia media, double position_secs) {
    auto state = cast::lock_cast_state(hub);
    // Advanced under the state lock together with the fields, so code that compares the counter
    // under that lock sees either the old session whole or the new one whole. The volume is not
    // touched and carries over.
    hub.session_counter.fetch_add(1);
    state->device_id = device.id;
    state->device_name = device.name;
    state->movie_id = movie_id;
    state->episode = episode;
    state->title = std::move(title);
    state->playing = true;
    state->position_secs = position_secs;
    state->mode = std::move(media.mode);
    state->hls_session_id = std::move(media.hls_session_id);
    state->stream_error.reset();
    return cast::clone_cast_state(*state);
}

} // namespace

// Builds the origin, the fixed route, the capability and then the file's path piece by piece. Each
// piece is escaped on its own so that the slashes between directories stay separators: "/films//a
// b.mkv" ends the URL as "/films/a%20b.mkv".
std::string cast_media_url(const CastServerAddress& address, std::string_view capability,
                           const std::filesystem::path& file) {
    std::string url = origin_of(address);
    append_segment(url, "cast-media");
    append_segment(url, capability);
    const std::string text = util::lossy_utf8(file.native());
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        // Without a further slash the rest becomes empty and the loop ends after this piece;
        // substr(slash + 1) would otherwise wrap npos round to 0 and repeat the last piece for
        // ever.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!piece.empty() && piece != "." && piece != "..") {
            append_segment(url, piece);
        }
    }
    return url;
}

// The playlist name is the last segment, so relative names inside the playlist resolve beneath
// this session's path.
std::string cast_stream_url(const CastServerAddress& address, std::string_view capability,
                            std::string_view session_id) {
    std::string url = origin_of(address);
    append_segment(url, "cast-stream");
    append_segment(url, capability);
    append_segment(url, session_id);
    append_segment(url, "master.m3u8");
    return url;
}

boost::asio::awaitable<cast::CastResult>
cast_play_session(cast::CastHub& hub, const std::shared_ptr<library::LibraryDb>& db,
                  events::SseBus& bus, boost::asio::thread_pool& pool,
                  std::optional<CastServerAddress> server_address,
                  std::string_view media_capability, std::string_view device_id,
                  std::int64_t movie_id, std::int64_t episode, transcode::HlsTuning hls_tuning) {
    auto device = cast::find_cast_device(hub, device_id);
    if (!device) {
        co_return std::unexpected(device.error());
    }
    // Checked before waiting for the lock, since without a server there is no URL to give the
    // receiver.
    if (!server_address) {
        co_return std::unexpected(cast::CastError::server_not_running());
    }
    auto operation = co_await cast::lock_cast_hub(hub);
    if (!operation) {
        co_return std::unexpected(cast::lock_wait_cancelled());
    }

    // Episode 0 of a movie with a list plays (and is recorded as) its first.
    auto source = co_await load_cast_source(pool, *db, movie_id, episode);
    if (!source) {
        co_return std::unexpected(source.error());
    }
    // Episode and title are taken out now because the source may be moved away further down. The
    // effective episode is also what the paused session is compared with, so a request for episode
    // 0 can match a session recorded under the first episode.
    const std::int64_t effective_episode = source->episode;
    std::string title = source->movie.title.value_or(std::string(untitled_cast_title));

    // Play on a paused cast of the same media is Resume: the receiver goes on where it paused.
    const std::optional<double> paused = paused_position(hub, *device, movie_id, effective_episode);
    if (paused) {
        auto resumed = co_await cast::receiver_action(pool, *device, cast::ReceiverCommand::play());
        if (resumed) {
            cast::CastState copy = resume_session(hub);
            events::publish_cast_state(bus, copy);
            hub.poller_wake.notify();
            co_return copy;
        }
        // Most often the receiver has dropped the media: it is loaded again below.
        util::log_line("cast resume refused, loading the media again: " +
                       util::escape_controls(cast::cast_error_message(resumed.error())));
    }

    // A refused resume arrives here with `paused` still set, which later sends the reloaded media
    // back to that position.
    std::expected<CastMedia, cast::CastError> media;
    if (device->protocol == cast::CastProtocol::Chromecast) {
        media = co_await chromecast_media(db, pool, *server_address, media_capability,
                                          std::move(*source), std::move(hls_tuning));
    } else {
        // DLNA renderers and AirPlay receivers get the file itself, unprobed.
        media = CastMedia{cast_media_url(*server_address, media_capability, source->file), "direct",
                          std::nullopt};
    }
    if (!media) {
        co_return std::unexpected(media.error());
    }

    // A refused load leaves everything as it was; an HLS session just started ends when idle.
    const auto load = cast::ReceiverCommand::load(media->url, title);
    // The load comes before any other receiver is stopped, so when it is refused the cast on the
    // old device goes on undisturbed.
    auto loaded = co_await cast::receiver_action(pool, *device, load);
    if (!loaded) {
        co_return std::unexpected(loaded.error());
    }
    // A play that was not a resume starts at 0 without a seek.
    const double position = paused ? co_await seek_loaded(pool, *device, *paused) : 0.0;
    // This reads the old device from the state, so it must run before start_session overwrites it.
    // When the old session is on this same device no Stop is sent, which would end the media just
    // loaded. The answer is not needed, as start_session advances the session counter either way.
    co_await stop_previous_receiver(hub, pool, device->id);

    cast::CastState copy = start_session(hub, *device, movie_id, effective_episode,
                                         std::move(title), std::move(*media), position);
    events::publish_cast_state(bus, copy);
    // Woken after the new state is in place, so the poller finds the session that has just
    // started.
    hub.poller_wake.notify();
    co_return copy;
}

} // namespace movanith::session
