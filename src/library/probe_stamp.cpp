/*
 * Describes the state of a media file as one line of text and reads such text back, so that a
 * stored stamp can be compared with a later one. primary_media_path picks the file that stands for
 * a movie, read_probe_stamp takes its metadata, and text and parse_probe_stamp convert in the two
 * directions. The file's contents are not read; only path, size and modification time enter a
 * stamp.
 */
#include "library/probe_stamp.hpp"

#include "library/movies.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <fcntl.h>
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
        // An unparsable list and an empty one both fall through to the movie path; front() needs
        // at least one entry.
        if (entries && !entries->empty()) {
            return join_episode_entry(movie_path.native(), entries->front());
        }
    }
    return movie_path;
}

std::string ProbeStamp::text() const {
    std::string out = path;
    if (state) {
        // A 700-byte file modified 1.5 s after the epoch gives "/v/a.mkv:700:1500000000".
        out.append(":").append(util::format_uint(state->size));
        out.append(":").append(util::format_uint(state->mtime_ns));
    }
    return out;
}

std::optional<ProbeStamp::FileState> read_file_state_at(int folder_fd, const char* name) {
    struct stat info {};
    // Flag 0 makes fstatat follow a symbolic link, so the state is that of the link's target.
    if (::fstatat(folder_fd, name, &info, 0) != 0) {
        return std::nullopt;
    }
    std::uint64_t nanos = 0;
    // A negative second count cast to unsigned would wrap to a huge number, so times before 1970
    // stay at 0.
    if (info.st_mtim.tv_sec >= 0) {
        nanos = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    }
    return ProbeStamp::FileState{static_cast<std::uint64_t>(info.st_size), nanos};
}

ProbeStamp read_probe_stamp(const std::filesystem::path& file) {
    return ProbeStamp{path_text(file), read_file_state_at(AT_FDCWD, file.c_str())};
}

namespace {

std::optional<std::uint64_t> stamp_number(std::string_view digits) {
    // Requiring digits throughout rejects "+5" and " 5", and also "5:6", which is how a stamp with
    // a third number fails.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    auto value = util::parse_u64(digits);
    return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

} // namespace

std::optional<ProbeStamp> parse_probe_stamp(std::string_view text, std::string_view path) {
    if (text == path) {
        return ProbeStamp{std::string(path), std::nullopt};
    }
    // The length test comes first so that text[path.size()] is in range. For path "/a:b", the text
    // "/a:b:10:20" passes and leaves "10:20" to split.
    if (text.size() <= path.size() || !text.starts_with(path) || text[path.size()] != ':') {
        return std::nullopt;
    }
    std::string_view rest = text.substr(path.size() + 1);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto size = stamp_number(rest.substr(0, colon));
    auto mtime = stamp_number(rest.substr(colon + 1));
    if (!size || !mtime) {
        return std::nullopt;
    }
    return ProbeStamp{std::string(path), ProbeStamp::FileState{*size, *mtime}};
}

std::string probe_source_stamp(const std::filesystem::path& file) {
    return read_probe_stamp(file).text();
}

} // namespace movanith::library
