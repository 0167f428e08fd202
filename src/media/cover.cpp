#include "media/cover.hpp"

#include "util/numbers.hpp"

namespace movanith::media {

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string cover_file_name(std::int64_t movie_id, std::string_view stamp) {
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t hash = fnv1a_64(stamp);
    std::string hex(16, '0');
    for (int i = 15; i >= 0; --i) {
        hex[static_cast<std::size_t>(i)] = digits[hash & 0xF];
        hash >>= 4;
    }
    return util::format_int(movie_id) + "-" + hex + ".jpg";
}

double cover_seek_seconds(std::optional<double> duration) {
    if (duration && *duration > 0.0 && *duration < 16.0) {
        return *duration / 2.0;
    }
    return 8.0;
}

std::vector<std::string> cover_ffmpeg_arguments(double seek_seconds,
                                                const std::filesystem::path& file,
                                                const std::filesystem::path& cover) {
    return {"-y",
            "-ss",
            util::format_fixed(seek_seconds, 3),
            "-i",
            file.string(),
            "-frames:v",
            "1",
            "-an",
            "-vf",
            "scale=-2:720",
            "-q:v",
            "3",
            cover.string()};
}

util::Status render_cover(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                          const std::filesystem::path& cover, double seek_seconds) {
    (void)ffmpeg;
    (void)cover;
    (void)seek_seconds;
    return util::fail("spawn ffmpeg for " + file.string());
}

} // namespace movanith::media
