/*
 * Turns a ClipSpec into an ffmpeg command line, runs it once for a distinct spec, and hands out
 * the path of the result from a cache shared by the whole process. media_clip, garbage_clip and
 * clip_dir each lock the cache's mutex and then ask it for the folder, which is made at the first
 * request. The mutex stays locked while ffmpeg runs, so two threads asking for the same clip get
 * one run and one file. copy_clip takes no lock itself, because media_clip locks the same
 * non-recursive mutex.
 */
#include "support/media_clips.hpp"

#include "platform/process.hpp"
#include "support/tool_run.hpp"
#include "util/numbers.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

namespace movanith::test {

namespace {

struct ClipCache {
    std::mutex mutex;
    std::filesystem::path dir;
    std::map<std::string, std::filesystem::path> clips;
    int next = 0;

    // Runs at normal process exit. An empty dir means that no folder was made, and the error_code
    // overload keeps a failed removal from throwing out of a destructor.
    ~ClipCache() {
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }

    // Caller holds the mutex.
    util::Result<std::filesystem::path> folder() {
        if (dir.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "movanith-clips-XXXXXX").native();
            // mkdtemp replaces the X's in place, so the pattern must be a writable string and
            // holds the real path afterwards. dir is set only on success, so a later call tries
            // again after a failure.
            if (mkdtemp(pattern.data()) == nullptr) {
                return util::fail("make clip folder: " + std::system_category().message(errno));
            }
            dir = pattern;
        }
        return dir;
    }
};

ClipCache& cache() {
    static ClipCache instance;
    return instance;
}

// Every field of ClipSpec goes into the key; a field left out would let two different specs share
// one file. The default size and rate give "160x120@25". Extra arguments count in their order, so
// the same ones swapged make another clip.
std::string spec_key(const ClipSpec& spec) {
    std::string key = spec.video + "|" + spec.audio + "|" + spec.format + "|" + spec.extension +
                      "|" + util::format_double(spec.seconds) + "|" + util::format_int(spec.width) +
                      "x" + util::format_int(spec.height) + "@" + util::format_int(spec.fps);
    for (const std::string& arg : spec.extra_args) {
        key += "|" + arg;
    }
    return key;
}

ClipSpec with(std::string video, std::string audio, std::string format, std::string extension) {
    ClipSpec spec;
    spec.video = std::move(video);
    spec.audio = std::move(audio);
    spec.format = std::move(format);
    spec.extension = std::move(extension);
    return spec;
}

} // namespace

ClipSpec h264_aac_mp4() {
    return with("libx264", "aac", "mp4", "mp4");
}
ClipSpec h264_aac_mkv() {
    return with("libx264", "aac", "matroska", "mkv");
}
ClipSpec h264_mkv() {
    return with("libx264", "", "matroska", "mkv");
}
ClipSpec mpeg4_mkv() {
    return with("mpeg4", "aac", "matroska", "mkv");
}
ClipSpec hevc_mkv() {
    return with("libx265", "aac", "matroska", "mkv");
}
ClipSpec audio_only_m4a() {
    return with("", "aac", "mp4", "m4a");
}
ClipSpec h264_aac_no_extension() {
    return with("libx264", "aac", "mp4", "");
}

std::filesystem::path clip_dir() {
    ClipCache& c = cache();
    std::lock_guard lock(c.mutex);
    auto dir = c.folder();
    return dir ? *dir : std::filesystem::path();
}

util::Result<std::filesystem::path> media_clip(const ClipSpec& spec) {
    ClipCache& c = cache();
    std::lock_guard lock(c.mutex);
    std::string key = spec_key(spec);
    if (auto found = c.clips.find(key); found != c.clips.end()) {
        return found->second;
    }
    auto dir = c.folder();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // The number is used up even when ffmpeg fails, so a retry writes to a new name and not over a
    // partial file.
    std::string name = "clip-" + util::format_int(c.next++);
    if (!spec.extension.empty()) {
        name += "." + spec.extension;
    }
    std::filesystem::path output = *dir / name;

    std::string seconds = util::format_double(spec.seconds);
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    if (!spec.video.empty()) {
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "testsrc2=size=" + util::format_int(spec.width) + "x" +
                                     util::format_int(spec.height) + ":rate=" +
                                     util::format_int(spec.fps) + ":duration=" + seconds});
    }
    if (!spec.audio.empty()) {
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000:duration=" + seconds});
    }
    // Options act on the next file named, so the encoder settings must come after both inputs to
    // apply to the output.
    if (!spec.video.empty()) {
        args.insert(args.end(), {"-c:v", spec.video, "-pix_fmt", "yuv420p"});
        if (spec.video == "libx264") {
            args.insert(args.end(), {"-preset", "ultrafast"});
        } else if (spec.video == "libx265") {
            args.insert(args.end(), {"-preset", "ultrafast", "-x265-params", "log-level=error"});
        }
    }
    if (!spec.audio.empty()) {
        args.insert(args.end(), {"-c:a", spec.audio});
    }
    args.insert(args.end(), spec.extra_args.begin(), spec.extra_args.end());
    // The muxer is always named, because ffmpeg would otherwise derive it from the file name,
    // which has no extension for h264_aac_no_extension.
    args.insert(args.end(), {"-f", spec.format, output.native()});

    auto run = test::run_tool("ffmpeg", args);
    if (!run) {
        return util::fail_with("start ffmpeg", run.error().cause);
    }
    // A failed run returns before the cache entry is made, so the same spec is tried again at the
    // next request.
    if (!run->status.success()) {
        return util::fail("ffmpeg could not make clip " + key + ": " + run->err);
    }
    c.clips.emplace(key, output);
    return output;
}

util::Result<std::filesystem::path> garbage_clip() {
    ClipCache& c = cache();
    std::lock_guard lock(c.mutex);
    auto dir = c.folder();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    std::filesystem::path output = *dir / "garbage.mp4";
    if (!std::filesystem::exists(output)) {
        std::ofstream file(output, std::ios::binary);
        // A xorshift generator with a fixed seed: the bytes are the same in every run. The seed
        // must not be zero, since the state would then stay zero and so would every byte.
        std::uint32_t state = 0x2545F491u;
        for (int i = 0; i < 4096; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            file.put(static_cast<char>(state & 0xFF));
        }
        if (!file) {
            return util::fail("write garbage clip");
        }
    }
    return output;
}

util::Status copy_clip(const ClipSpec& spec, const std::filesystem::path& destination) {
    auto clip = media_clip(spec);
    if (!clip) {
        return std::unexpected(clip.error());
    }
    std::error_code ec;
    if (destination.has_parent_path()) {
        std::filesystem::create_directories(destination.parent_path(), ec);
    }
    // This call sets ec anew, so an error from create_directories is not reported by itself: a
    // parent folder that is still missing shows up as the copy's failure.
    std::filesystem::copy_file(*clip, destination,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        return util::fail("copy clip to " + destination.native() + ": " + ec.message());
    }
    return {};
}

} // namespace movanith::test
