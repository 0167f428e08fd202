#include "library/folder_scan.hpp"

#include "library/movies.hpp"
#include "library/probe_stamp.hpp"
#include "library/unicode_text.hpp"
#include "util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

namespace movanith::library {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int max_scan_depth = 32;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The text with `prefix` removed from its start; the whole text when it does not begin with it.
std::string strip_text_prefix(const std::string& text, std::string_view prefix) {
    if (text.compare(0, prefix.size(), prefix) == 0) {
        return text.substr(prefix.size());
    }
    return text;
}

struct SingleFile {
    std::string title;
    std::string relative_path;
};

struct EpisodeFolder {
    std::string title;
    std::string relative_path;
    std::vector<std::string> files;
};

using ScanGroup = std::variant<SingleFile, EpisodeFolder>;

struct PlaceScanContext {
    std::vector<std::string> unreadable_paths;
    std::map<std::string, ScanGroup> groups;
    std::string place_root;
    const std::vector<std::string>* extensions = nullptr;
    std::set<std::pair<dev_t, ino_t>> visited; // folders walked, by device and inode
    std::uint64_t count_at_last_report = 0;
    std::uint64_t total_before = 0;
    ScanProgressReporter* reporter = nullptr;
    std::uint64_t found = 0;
};

void report_progress(PlaceScanContext& context, std::string path_text) {
    context.count_at_last_report = context.found;
    ScanProgress progress{std::move(path_text),
                          saturating_add(context.found, context.total_before)};
    throttle_scan_progress(*context.reporter, std::move(progress), Clock::now());
}

void record_unreadable_path(PlaceScanContext& context, const std::string& path) {
    context.unreadable_paths.push_back(
        strip_text_prefix(util::lossy_utf8(path), context.place_root));
}

// The extension of a file name as the scan matches it: the text after the last dot, lower-cased;
// none for a name without one (or whose only dot leads it), so that it matches no entry, not even
// an empty one; empty for one that is not valid UTF-8.
std::optional<std::string> scan_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    std::string_view extension = name.substr(dot + 1);
    if (!util::is_valid_utf8(extension)) {
        return std::string();
    }
    return unicode_lower(extension);
}

std::string file_stem(std::string_view name) {
    auto dot = name.rfind('.');
    std::string_view stem =
        (name == ".." || dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    return util::is_valid_utf8(stem) ? std::string(stem) : std::string();
}

bool is_episode(const std::string& stem, const std::optional<std::string>& folder_name) {
    if (!folder_name) {
        return false;
    }
    std::string_view trimmed = trim_trailing_numeric(stem);
    if (!has_alphanumeric(trimmed)) {
        return true;
    }
    std::string lower_trimmed = unicode_lower(trimmed);
    std::string lower_folder = unicode_lower(*folder_name);
    if (lower_trimmed == lower_folder) {
        return false;
    }
    return lower_trimmed.starts_with(lower_folder);
}

void scan_file(PlaceScanContext& context, const std::string& folder, const std::string& path,
               std::string_view name, const std::optional<std::string>& folder_name) {
    const std::optional<std::string> extension = scan_extension(name);
    bool wanted = false;
    for (const std::string& entry : *context.extensions) {
        if (extension && entry == *extension) {
            wanted = true;
            break;
        }
    }
    std::string path_text = util::lossy_utf8(path);
    if (!wanted) {
        report_progress(context, std::move(path_text));
        return;
    }
    std::string stem = file_stem(name);
    if (is_episode(stem, folder_name)) {
        std::string folder_text = util::lossy_utf8(folder);
        std::string key = strip_text_prefix(folder_text, context.place_root);
        auto [at, inserted] = context.groups.try_emplace(key, EpisodeFolder{*folder_name, key, {}});
        if (auto* episodes = std::get_if<EpisodeFolder>(&at->second)) {
            episodes->files.push_back(strip_text_prefix(path_text, folder_text));
        }
    } else {
        std::string key = strip_text_prefix(path_text, context.place_root);
        context.groups.try_emplace(key, SingleFile{std::move(stem), key});
    }
    context.found = saturating_add(context.found, 1);
    report_progress(context, std::move(path_text));
}

void scan_folder(PlaceScanContext& context, const std::string& folder,
                 const std::optional<std::string>& folder_name, int depth) {
    if (depth > max_scan_depth) {
        return;
    }
    // A folder reached again through a link is walked once: it is known by its device and inode.
    struct stat identity {};
    if (::stat(folder.c_str(), &identity) == 0 &&
        !context.visited.emplace(identity.st_dev, identity.st_ino).second) {
        return;
    }
    report_progress(context, util::lossy_utf8(folder));

    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        record_unreadable_path(context, folder);
        return;
    }
    // Directories are walked after the listing is closed, so that a deep tree holds one open
    // listing at a time; entries keep the order the file system gave them.
    struct Entry {
        std::string name;
        bool directory;
    };
    std::vector<Entry> entries;
    bool incomplete = false;
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') {
        prefix.push_back('/');
    }
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                incomplete = true; // the rest of the listing cannot be read
            }
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Looked up beside the open listing: no path walk from the root for each entry.
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                incomplete = true;
                continue;
            }
            type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) {
            struct stat target {};
            if (::fstatat(::dirfd(dir), entry->d_name, &target, 0) != 0) {
                incomplete = true;
                record_unreadable_path(context, prefix + std::string(name));
                continue;
            }
            type = S_ISDIR(target.st_mode) ? DT_DIR : DT_REG;
        }
        entries.push_back({std::string(name), type == DT_DIR});
    }
    ::closedir(dir);

    for (const Entry& entry : entries) {
        std::string path = prefix + entry.name;
        if (entry.directory) {
            std::optional<std::string> name;
            if (util::is_valid_utf8(entry.name)) {
                name = entry.name;
            }
            scan_folder(context, path, name, depth + 1);
        } else {
            scan_file(context, folder, path, entry.name, folder_name);
        }
    }
    if (incomplete) {
        record_unreadable_path(context, folder);
    }
}

} // namespace

PlaceFolderScan scan_place_folder(const std::string& place_root,
                                  const std::vector<std::string>& extensions,
                                  std::uint64_t found_before, ScanProgressReporter& reporter) {
    PlaceScanContext context;
    context.place_root = place_root;
    context.extensions = &extensions;
    context.total_before = found_before;
    context.reporter = &reporter;
    scan_folder(context, place_root, std::nullopt, 0);

    PlaceFolderScan scan;
    scan.unreadable_paths = std::move(context.unreadable_paths);
    scan.found_total = saturating_add(found_before, context.count_at_last_report);
    scan.movies.reserve(context.groups.size());
    scan.stamps.reserve(context.groups.size());
    for (auto& [key, group] : context.groups) {
        // The episode list is known here: the primary file comes from it, not from its JSON.
        if (auto* episodes = std::get_if<EpisodeFolder>(&group)) {
            std::stable_sort(episodes->files.begin(), episodes->files.end());
            scan.stamps.push_back(probe_source_stamp(
                join_episode_entry(place_root + episodes->relative_path, episodes->files.front())));
            scan.movies.push_back({std::move(episodes->title), std::move(episodes->relative_path),
                                   episode_list_text(episodes->files)});
        } else {
            auto& single = std::get<SingleFile>(group);
            scan.stamps.push_back(probe_source_stamp(place_root + single.relative_path));
            scan.movies.push_back(
                {std::move(single.title), std::move(single.relative_path), std::nullopt});
        }
    }
    return scan;
}

} // namespace movanith::library
