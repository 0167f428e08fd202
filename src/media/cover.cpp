/*
 * Names a movie's cover picture, picks the moment it is taken from and renders it with an ffmpeg
 * child process. The file name depends only on the movie id and the stamp, so the same pair leads
 * to the same file. Rendering runs the child under a time limit, passes its output on and turns
 * its end into a Status.
 */
#include "media/cover.hpp"

#include "platform/process.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"

#include <iostream>
#include <system_error>

namespace movanith::media {

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : bytes) {
        // Without the cast, a byte of 0x80 or more could sign-extend and flip the upper bits of
        // the hash too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string cover_file_name(std::int64_t movie_id, std::string_view stamp) {
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t hash = fnv1a_64(stamp);
    std::string hex(16, '0');
    // Fills from the right, lowest four bits first, so leading zeros stay: a hash of 0x2f gives
    // fourteen zeros and then "2f".
    for (int i = 15; i >= 0; --i) {
        hex[static_cast<std::size_t>(i)] = digits[hash & 0xF];
        hash >>= 4;
    }
    return util::format_int(movie_id) + "-" + hex + ".jpg";
}

double cover_seek_seconds(std::optional<double> duration) {
    // An unknown, zero or negative duration falls through to 8 s. A 10 s clip gives 5 s, and just
    // below 16 s the half approaches 8, so the two cases meet without a jump.
    if (duration && *duration > 0.0 && *duration < 16.0) {
        return *duration / 2.0;
    }
    return 8.0;
}

namespace {

// A relative path could read as an option: ffmpeg always gets absolute ones.
std::string absolute_text(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path.string() : absolute.string();
}

} // namespace

std::vector<std::string> cover_ffmpeg_arguments(double seek_seconds,
                                                const std::filesystem::path& file,
                                                const std::filesystem::path& cover) {
    // -ss stands before -i so that ffmpeg seeks in the input instead of decoding up to that point.
    // -y overwrites an existing picture without asking, and a width of -2 keeps the aspect ratio
    // with an even number of pixels.
    return {"-y",
            "-ss",
            util::format_fixed(seek_seconds, 3),
            "-i",
            absolute_text(file),
            "-frames:v",
            "1",
            "-an",
            "-vf",
            "scale=-2:720",
            "-q:v",
            "3",
            absolute_text(cover)};
}

util::Status render_cover(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                          const std::filesystem::path& cover, double seek_seconds,
                          std::chrono::milliseconds limit) {
    // ffmpeg's own diagnostics belong on our standard error: they are captured and passed on,
    // since the child's descriptors are never inherited.
    platform::RunOptions options;
    options.limit = limit;
    options.poll_interval = std::chrono::milliseconds(50);
    auto run = platform::run_captured(ffmpeg.string(),
                                      cover_ffmpeg_arguments(seek_seconds, file, cover), options);
    if (!run) {
        return util::fail_with("spawn ffmpeg for " + file.string(), run.error().cause);
    }
    if (!run->out.empty()) {
        std::cout.write(run->out.data(), static_cast<std::streamsize>(run->out.size()));
        std::cout.flush();
    }
    // One call for the whole text, so another thread's line cannot land inside it.
    std::string_view err = run->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) {
        err.remove_suffix(1);
    }
    if (!err.empty()) {
        util::log_line(err);
    }
    std::error_code ec;
    if (run->timed_out) {
        std::filesystem::remove(cover, ec); // a partly written picture is no cover
        return util::fail("ffmpeg stopped after " +
                          util::format_double(std::chrono::duration<double>(limit).count()) +
                          " s without a cover for " + file.string());
    }
    // A failed look at the file makes exists() return false, so it counts as no cover as well.
    if (!run->status.success() || !std::filesystem::exists(cover, ec)) {
        return util::fail("ffmpeg produced no cover for " + file.string());
    }
    return {};
}

} // namespace movanith::media
