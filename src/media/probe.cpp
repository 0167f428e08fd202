/*
 * Runs ffprobe on a media file, reads its JSON into a MediaProbe and rates from the codecs and the
 * container how the file can be played. For a library movie the work starts with a lookup under
 * the database lock, which may answer from the stored verdict. Otherwise the lock is released,
 * ffprobe runs, and the lock is taken again to store the result. A source stamp of the file, taken
 * before and after the probe, ties the stored columns to the file state they were read from.
 */
#include "media/probe.hpp"

#include "library/movies.hpp"
#include "library/probe_store.hpp"
#include "library/unicode_text.hpp"
#include "media/sidecar.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <array>
#include <cmath>
#include <system_error>
#include <vector>

namespace movanith::media {

namespace {

using util::Json;

std::string media_text(const std::filesystem::path& media) {
    return library::path_text(media);
}

// "15s" for whole seconds, else the seconds with their fraction ("0.2s").
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return util::format_int(limit.count() / 1000) + "s";
    }
    return util::format_double(static_cast<double>(limit.count()) / 1000.0) + "s";
}

// The part of the file name after its last dot; none without a dot, for a name whose only dot
// leads it, and for an extension that is not valid UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& file) {
    std::string name = file.filename().native();
    // The last dot of ".." is at index 1, so the check for a leading dot below would let it
    // through with an empty extension.
    if (name == "..") {
        return std::nullopt;
    }
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return std::nullopt;
    }
    // "film.part.MKV" gives "MKV", case kept. A name that ends in its dot gives an empty text,
    // which is not the same as none.
    std::string extension = name.substr(dot + 1);
    // The lossy conversion alters invalid bytes, so a text that comes back changed was not valid
    // UTF-8.
    if (util::lossy_utf8(extension) != extension) {
        return std::nullopt;
    }
    return extension;
}

// An optional member: absent and null are none, anything but the type asked for is an error.
template <class T>
util::Result<std::optional<T>> optional_member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::optional<T>{};
    }
    auto read = util::json_as<T>(*found);
    if (!read) {
        // The key leads the message, and callers put their own context before it, so a bad width
        // names both the streams and the member.
        return util::fail(std::string(key) + ": " + read.error());
    }
    return std::optional<T>{std::move(*read)};
}

// The type name serves the error text alone; whatever object is passed, its members are checked
// later by optional_member.
util::Status expect_object(const Json& value, std::string_view type_name) {
    if (!value.is_object()) {
        return util::fail("invalid type: " + util::describe_json_value(value) +
                          ", expected struct " + std::string(type_name));
    }
    return {};
}

// One entry of ffprobe's stream list. All members are optional because the list mixes kinds: an
// audio stream, for example, has no width.
struct FfStream {
    std::optional<std::string> codec_type;
    std::optional<std::string> codec_name;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

util::Result<FfStream> read_stream(const Json& value) {
    if (auto ok = expect_object(value, "FfStream"); !ok) {
        return std::unexpected(ok.error());
    }
    FfStream stream;
    auto codec_type = optional_member<std::string>(value, "codec_type");
    auto codec_name = optional_member<std::string>(value, "codec_name");
    auto width = optional_member<std::int64_t>(value, "width");
    auto height = optional_member<std::int64_t>(value, "height");
    // All four members are read before any error is reported, and the first failure in this order
    // wins. The dereferences after the loop rely on it having returned for every failed member.
    for (const util::Error* error :
         {codec_type ? nullptr : &codec_type.error(), codec_name ? nullptr : &codec_name.error(),
          width ? nullptr : &width.error(), height ? nullptr : &height.error()}) {
        if (error != nullptr) {
            return std::unexpected(*error);
        }
    }
    return FfStream{*codec_type, *codec_name, *width, *height};
}

} // namespace

std::string_view playability_text(Playability playability) {
    switch (playability) {
    case Playability::Direct:
        return "direct";
    case Playability::Remux:
        return "remux";
    case Playability::Transcode:
        return "transcode";
    }
    // Reached for a value outside the enumerators, which is given the most cautious verdict.
    return "transcode";
}

util::Result<MediaProbe> parse_ffprobe_output(std::string_view json,
                                              const std::filesystem::path& media) {
    auto parsed = util::parse_json_strict(json);
    if (!parsed) {
        return util::fail(parsed.error().message);
    }
    const Json& root = *parsed;
    if (auto ok = expect_object(root, "FfOutput"); !ok) {
        return std::unexpected(ok.error());
    }

    std::vector<FfStream> streams;
    // A missing stream list leaves the vector empty, and the file then rates as transcode for want
    // of a video codec. A null list is an error, unlike a null format below.
    if (auto found = root.find("streams"); found != root.end()) {
        if (!found->is_array()) {
            return util::fail("streams: invalid type: " + util::describe_json_value(*found) +
                              ", expected a sequence");
        }
        for (const Json& item : *found) {
            auto stream = read_stream(item);
            // One malformed stream fails the whole parse, even if it is of a kind that is not used
            // further down.
            if (!stream) {
                return util::fail_with("streams", stream.error());
            }
            streams.push_back(std::move(*stream));
        }
    }

    std::optional<std::string> duration_text;
    if (auto found = root.find("format"); found != root.end() && !found->is_null()) {
        if (auto ok = expect_object(*found, "FfFormat"); !ok) {
            return util::fail_with("format", ok.error());
        }
        // The duration is expected as JSON text, such as "5400.25"; a bare number is a type error.
        // Text that does not parse as a number is milder and just leaves the duration empty.
        auto duration = optional_member<std::string>(*found, "duration");
        if (!duration) {
            return util::fail_with("format", duration.error());
        }
        duration_text = std::move(*duration);
    }

    MediaProbe probe;
    if (duration_text) {
        auto seconds = util::parse_double(*duration_text);
        // A duration that is not a finite positive number is no duration.
        if (seconds && std::isfinite(*seconds) && *seconds > 0) {
            probe.duration = *seconds;
        }
    }
    // Lower case is what rate_playability compares against, exactly and without folding, so "MP4"
    // has to become "mp4" here.
    auto lower = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) {
            return std::nullopt;
        }
        return library::unicode_lower(*text);
    };
    // The first video stream decides alone, even when it lacks a codec name or a size. Without the
    // break a later one would overwrite its values.
    for (const FfStream& stream : streams) {
        if (stream.codec_type == "video") {
            probe.width = stream.width;
            probe.height = stream.height;
            probe.video_codec = lower(stream.codec_name);
            break;
        }
    }
    for (const FfStream& stream : streams) {
        if (stream.codec_type == "audio") {
            probe.audio_codec = lower(stream.codec_name);
            break;
        }
    }
    // The container comes from the file name, not from the format section of the JSON.
    probe.container = lower(file_extension(media));
    return probe;
}

// The checks after the run go from the outside in: no run at all, cut off by the limit, a failing
// exit status, then unreadable output. The timeout is tested before the status so that a run that
// was cut off is reported as such.
util::Result<MediaProbe> probe_media_file(const std::filesystem::path& program,
                                          const std::filesystem::path& media,
                                          std::chrono::milliseconds limit) {
    // An absolute path can never read as an option.
    std::error_code ec;
    std::filesystem::path argument = std::filesystem::absolute(media, ec);
    if (ec) {
        argument = media;
    }
    std::vector<std::string> args = {"-v",           "error",         "-print_format",  "json",
                                     "-show_format", "-show_streams", argument.native()};
    platform::RunOptions options;
    options.limit = limit;
    auto run = platform::run_captured(program.native(), args, options);
    if (!run) {
        const char* what = run.error().failure == platform::RunFailure::Spawn
                               ? "spawn ffprobe for "
                               : "wait on ffprobe for ";
        return util::fail_with(what + media_text(media), run.error().cause);
    }
    if (run->timed_out) {
        return util::fail("ffprobe timed out after " + limit_text(limit) + " for " +
                          media_text(media));
    }
    if (!run->status.success()) {
        return util::fail("ffprobe failed for " + media_text(media) + ": " +
                          util::lossy_utf8(run->err));
    }
    // Tags inside a media file can hold bytes that are not UTF-8. They are replaced before the
    // strict parser sees them.
    auto probe = parse_ffprobe_output(util::lossy_utf8(run->out), media);
    if (!probe) {
        return util::fail_with("parse ffprobe json", probe.error());
    }
    return probe;
}

// Video is judged first, then audio, then container. h264 with aac in "mp4" is direct, the same
// streams in "mkv" are remux, and hevc is transcode in any container.
Playability rate_playability(const MediaProbe& probe) {
    static constexpr std::array<std::string_view, 3> direct_video = {"h264", "vp9", "av1"};
    static constexpr std::array<std::string_view, 4> direct_audio = {"aac", "opus", "mp3",
                                                                     "vorbis"};
    static constexpr std::array<std::string_view, 4> direct_containers = {"mp4", "m4v", "mov",
                                                                          "webm"};
    auto in = [](const auto& set, const std::string& text) {
        for (std::string_view entry : set) {
            if (entry == text) {
                return true;
            }
        }
        return false;
    };
    if (!probe.video_codec || !in(direct_video, *probe.video_codec)) {
        return Playability::Transcode;
    }
    // A missing audio codec passes, so a silent film can still be direct; a missing video codec
    // does not pass above.
    if (probe.audio_codec && !in(direct_audio, *probe.audio_codec)) {
        return Playability::Transcode;
    }
    if (probe.container && in(direct_containers, *probe.container)) {
        return Playability::Direct;
    }
    return Playability::Remux;
}

library::ProbeColumns probe_columns(const MediaProbe& probe) {
    // The braces fill ProbeColumns by position, so this order must follow its declaration.
    return {probe.duration,
            probe.container,
            probe.video_codec,
            probe.audio_codec,
            probe.width,
            probe.height,
            std::string(playability_text(rate_playability(probe)))};
}

util::Result<std::string> probe_and_rate_movie(const std::shared_ptr<library::LibraryDb>& db,
                                               std::int64_t movie_id, std::int64_t episode) {
    // The program path is looked up before the call, even when the stored verdict then answers
    // without a probe.
    return probe_and_rate_movie_with(db, ffprobe_sidecar_path(), movie_id, episode);
}

util::Result<std::string> probe_and_rate_movie_with(const std::shared_ptr<library::LibraryDb>& db,
                                                    const std::filesystem::path& ffprobe,
                                                    std::int64_t movie_id, std::int64_t episode) {
    std::optional<library::Movie> movie;
    std::optional<std::string> stored_stamp;
    {
        // The guard lives in this block alone, so the database is free for others while ffprobe
        // runs, which may take up to the probe time limit.
        auto guard = library::lock_db_mutex(*db);
        if (!guard) {
            return util::fail_quoting("db lock", guard.error());
        }
        auto loaded = library::load_movie(guard->connection(), movie_id);
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        movie = std::move(*loaded);
        // An unreadable stamp reads as none: the probe then runs and its write is checked.
        stored_stamp =
            library::read_probed_source(guard->connection(), movie_id).value_or(std::nullopt);
    }
    if (!movie) {
        return util::fail("movie " + util::format_int(movie_id) + " not found");
    }
    auto file = library::movie_file_path(*movie, episode);
    if (!file) {
        return util::fail("episode " + util::format_int(episode) + " not found for movie " +
                          util::format_int(movie_id));
    }
    // The row's probe columns describe the primary file: episode 0, or episode 1 of a movie that
    // has children. Any other episode, say 3, is probed at each call and its verdict is returned
    // without being stored.
    bool primary = episode == 0 || (episode == 1 && movie->children_json.has_value());
    std::string stamp = probe_source_stamp(*file);
    // The stored verdict answers when the row has no stamp or its stamp equals the file's present
    // one. A different stamp means the file has changed and leads to a new probe.
    if (primary && movie->playability && (!stored_stamp || *stored_stamp == stamp)) {
        return *movie->playability;
    }

    auto probe = probe_media_file(ffprobe, *file);
    if (!probe) {
        return std::unexpected(probe.error());
    }
    // A file that changed while ffprobe was reading it has another stamp now. Its result is still
    // returned but not stored, since it may describe neither state.
    if (primary && probe_source_stamp(*file) == stamp) {
        std::optional<std::string> old_cover; // the cover of the file's former state
        {
            auto guard = library::lock_db_mutex(*db);
            if (!guard) {
                return util::fail_quoting("db lock", guard.error());
            }
            library::Connection& connection = guard->connection();
            // The row may have changed while the lock was free, so the write is checked against
            // the stamp read at the start, under the same lock that then covers the store.
            auto allowed = probe_write_allowed(connection, movie_id, *file, stored_stamp, stamp);
            if (!allowed) {
                return std::unexpected(allowed.error());
            }
            if (*allowed) {
                auto stored =
                    library::store_probe(connection, movie_id, probe_columns(*probe), stamp);
                if (!stored) {
                    return std::unexpected(stored.error());
                }
                old_cover = std::move(*stored);
            }
        }
        // The old cover is deleted after the row is updated and the lock released. A failed
        // removal is ignored and does not cost the caller the verdict.
        if (old_cover) {
            std::error_code ignored;
            std::filesystem::remove(*old_cover, ignored);
        }
    }
    // The verdict comes from this probe, even when the write was not allowed.
    return std::string(playability_text(rate_playability(*probe)));
}

} // namespace movanith::media
