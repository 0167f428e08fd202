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

// A file's state as read beside the open listing. `exact`: the file was named by the very path
// its stamp names (valid UTF-8), so the state stands for that path; otherwise the stamp reads
// the path text again.
struct ListedState {
    bool exact = false;
    std::optional<ProbeStamp::FileState> state;
};

struct SingleFile {
    std::string title;
    std::string relative_path;
    ListedState listed;
};

struct EpisodeFile {
    std::string entry; // the episode list entry
    ListedState listed;
};

struct EpisodeFolder {
    std::string title;
    std::string relative_path;
    std::vector<EpisodeFile> files;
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

bool wanted_file(const PlaceScanContext& context, std::string_view name) {
    const std::optional<std::string> extension = scan_extension(name);
    if (!extension) {
        return false;
    }
    for (const std::string& entry : *context.extensions) {
        if (entry == *extension) {
            return true;
        }
    }
    return false;
}

// One entry of a folder listing, as the walk looks at it.
struct ListedEntry {
    std::string name;
    bool directory = false;
    bool wanted = false;  // a video file
    bool episode = false; // a video file that is an episode of its folder
    bool stated = false;  // `state` was read beside the listing
    std::optional<ProbeStamp::FileState> state;
};

void scan_file(PlaceScanContext& context, const std::string& folder, const std::string& path,
               const ListedEntry& file, const std::optional<std::string>& folder_name) {
    std::string path_text = util::lossy_utf8(path);
    if (!file.wanted) {
        report_progress(context, std::move(path_text));
        return;
    }
    ListedState listed{file.stated && path_text == path, file.state};
    if (file.episode) {
        std::string folder_text = util::lossy_utf8(folder);
        std::string key = strip_text_prefix(folder_text, context.place_root);
        auto at = context.groups.find(key);
        if (at == context.groups.end()) {
            at = context.groups.emplace(key, EpisodeFolder{*folder_name, key, {}}).first;
        }
        if (auto* episodes = std::get_if<EpisodeFolder>(&at->second)) {
            episodes->files.push_back({strip_text_prefix(path_text, folder_text), listed});
        }
    } else {
        std::string key = strip_text_prefix(path_text, context.place_root);
        context.groups.try_emplace(key, SingleFile{file_stem(file.name), key, listed});
    }
    context.found = saturating_add(context.found, 1);
    report_progress(context, std::move(path_text));
}

// A folder is walked once within the depth limit: reached again through a link, it is known by
// its device and inode. False when it is not to be walked.
bool enter_folder(PlaceScanContext& context, const std::string& folder, int depth) {
    if (depth > max_scan_depth) {
        return false;
    }
    struct stat identity {};
    if (::stat(folder.c_str(), &identity) == 0 &&
        !context.visited.emplace(identity.st_dev, identity.st_ino).second) {
        return false;
    }
    report_progress(context, util::lossy_utf8(folder));
    return true;
}

enum class EntryKind { Folder, File, Unknown, BrokenLink };

// What an entry is, looked up beside the open listing where the listing does not say, a link
// followed to what it names: Unknown when the entry cannot be looked at, BrokenLink when a link's
// target cannot.
EntryKind entry_kind(DIR* dir, const dirent& entry) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return EntryKind::Unknown;
        }
        type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
        struct stat target {};
        if (::fstatat(::dirfd(dir), entry.d_name, &target, 0) != 0) {
            return EntryKind::BrokenLink;
        }
        type = S_ISDIR(target.st_mode) ? DT_DIR : DT_REG;
    }
    return type == DT_DIR ? EntryKind::Folder : EntryKind::File;
}

struct FolderListing {
    std::vector<ListedEntry> entries; // in the order the file system gave them
    bool incomplete = false;          // some of the listing could not be read
};

// Of a folder's episodes only the first one's stamp is read (its name sorts first).
void state_first_episode(DIR* dir, std::vector<ListedEntry>& entries) {
    ListedEntry* first = nullptr;
    for (ListedEntry& listed : entries) {
        if (listed.episode && util::is_valid_utf8(listed.name) &&
            (first == nullptr || listed.name < first->name)) {
            first = &listed;
        }
    }
    if (first != nullptr) {
        first->state = read_file_state_at(::dirfd(dir), first->name.c_str());
        first->stated = true;
    }
}

// Lists a folder and sorts out its entries: folders, video files, episodes. A single file's
// stamp is read beside the listing, with no path walk from the root for each entry. Nothing when
// the folder cannot be opened.
std::optional<FolderListing> list_folder(PlaceScanContext& context, const std::string& folder,
                                         const std::string& prefix,
                                         const std::optional<std::string>& folder_name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    FolderListing listing;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            listing.incomplete = listing.incomplete || errno != 0;
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const EntryKind kind = entry_kind(dir, *entry);
        if (kind == EntryKind::Unknown || kind == EntryKind::BrokenLink) {
            listing.incomplete = true;
            if (kind == EntryKind::BrokenLink) {
                record_unreadable_path(context, prefix + std::string(name));
            }
            continue;
        }
        ListedEntry listed;
        listed.name = std::string(name);
        listed.directory = kind == EntryKind::Folder;
        if (!listed.directory && wanted_file(context, name)) {
            listed.wanted = true;
            listed.episode = is_episode(file_stem(name), folder_name);
            if (!listed.episode) {
                listed.state = read_file_state_at(::dirfd(dir), entry->d_name);
                listed.stated = true;
            }
        }
        listing.entries.push_back(std::move(listed));
    }
    state_first_episode(dir, listing.entries);
    ::closedir(dir);
    return listing;
}

void scan_folder(PlaceScanContext& context, const std::string& folder,
                 const std::optional<std::string>& folder_name, int depth) {
    if (!enter_folder(context, folder, depth)) {
        return;
    }
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') {
        prefix.push_back('/');
    }
    // Folders are walked after the listing is closed, so that a deep tree holds one open
    // listing at a time.
    std::optional<FolderListing> listing = list_folder(context, folder, prefix, folder_name);
    if (!listing) {
        record_unreadable_path(context, folder);
        return;
    }
    for (const ListedEntry& entry : listing->entries) {
        std::string path = prefix + entry.name;
        if (entry.directory) {
            std::optional<std::string> name;
            if (util::is_valid_utf8(entry.name)) {
                name = entry.name;
            }
            scan_folder(context, path, name, depth + 1);
        } else {
            scan_file(context, folder, path, entry, folder_name);
        }
    }
    if (listing->incomplete) {
        record_unreadable_path(context, folder);
    }
}

// The stamp of the file at `path` (the path text a movie's primary file has), from the state
// read beside its listing when that names the same path.
std::string stamp_text(std::string path, const ListedState& listed) {
    if (!listed.exact) {
        return probe_source_stamp(path);
    }
    return ProbeStamp{std::move(path), listed.state}.text();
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
        if (auto* episodes = std::get_if<EpisodeFolder>(&group)) {
            std::stable_sort(
                episodes->files.begin(), episodes->files.end(),
                [](const EpisodeFile& a, const EpisodeFile& b) { return a.entry < b.entry; });
            scan.stamps.push_back(
                stamp_text(join_episode_entry(place_root + episodes->relative_path,
                                              episodes->files.front().entry)
                               .native(),
                           episodes->files.front().listed));
            std::vector<std::string> entries;
            entries.reserve(episodes->files.size());
            for (EpisodeFile& file : episodes->files) {
                entries.push_back(std::move(file.entry));
            }
            scan.movies.push_back({std::move(episodes->title), std::move(episodes->relative_path),
                                   episode_list_text(entries)});
        } else {
            auto& single = std::get<SingleFile>(group);
            scan.stamps.push_back(stamp_text(place_root + single.relative_path, single.listed));
            scan.movies.push_back(
                {std::move(single.title), std::move(single.relative_path), std::nullopt});
        }
    }
    return scan;
}

} // namespace movanith::library
