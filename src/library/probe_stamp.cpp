#include "library/probe_stamp.hpp"

#include "library/movies.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <cstdint>

namespace movanith::library {

std::string path_text(const std::filesystem::path& path) {
    return util::lossy_utf8(path.native());
}

std::filesystem::path primary_media_path(const std::filesystem::path& movie_path,
                                         const std::optional<std::string>& children_json) {
    if (children_json) {
        auto entries = parse_episode_list(*children_json);
        if (entries && !entries->empty()) {
            return join_episode_entry(movie_path.native(), entries->front());
        }
    }
    return movie_path;
}

std::string probe_source_stamp(const std::filesystem::path& file) {
    std::string text = path_text(file);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return text;
    }
    std::uint64_t nanos = 0;
    if (info.st_mtim.tv_sec >= 0) {
        nanos = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    }
    text.append(":").append(util::format_uint(static_cast<std::uint64_t>(info.st_size)));
    text.append(":").append(util::format_uint(nanos));
    return text;
}

} // namespace movanith::library
