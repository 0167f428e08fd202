#include "library/probe_stamp.hpp"

#include "library/movies.hpp"
#include "util/numbers.hpp"

#include <sys/stat.h>

#include <cstdint>

namespace movanith::library {

namespace {

// Length of the valid UTF-8 sequence at `i`, or the length of its longest valid start (at least
// 1) negated when it is invalid, so that each maximal invalid part becomes one U+FFFD.
int utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        low = b == 0xE0 ? 0xA0 : 0x80;
        high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        low = b == 0xF0 ? 0x90 : 0x80;
        high = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            return -k;
        }
        unsigned char c = byte(i + k);
        unsigned char lo = k == 1 ? low : 0x80;
        unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            return -k;
        }
    }
    return length;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        int n = utf8_sequence(bytes, i);
        if (n > 0) {
            text.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            text.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return text;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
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
