#pragma once

// The library refresh: walks every place's folders, groups the video files into movies and
// brings the movie table in step in one transaction.

#include "library/database.hpp"
#include "platform/app_events.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::library {

// Movie ids, in no particular order.
struct RefreshSummary {
    std::vector<std::int64_t> added;
    std::vector<std::int64_t> removed;
    std::vector<std::int64_t> updated;
};

// {"added": [...], "removed": [...], "updated": [...]}
util::Json serialize_refresh_summary(const RefreshSummary& summary);
inline RefreshSummary clone_refresh_summary(const RefreshSummary& summary) {
    return summary;
}

// The payload of "library:scan-progress".
struct ScanProgress {
    std::string path;        // the folder or file visited last, full path text
    std::uint64_t found = 0; // video files found so far in this refresh
};

// {"path": …, "found": …}
util::Json serialize_scan_progress(const ScanProgress& progress);

inline constexpr std::string_view scan_progress_event = "library:scan-progress";
inline constexpr std::string_view library_refresh_event = "library:refresh";

// One refresh's progress reporting: at most one emission per 100 ms, the pending report kept.
struct ScanProgressReporter {
    platform::AppEvents* events = nullptr;
    std::optional<ScanProgress> pending;
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
};

inline constexpr std::chrono::milliseconds scan_progress_interval{100};

// Makes `progress` the pending report and emits it unless an emission was attempted less than
// 100 ms before `now`.
void throttle_scan_progress(ScanProgressReporter& reporter, ScanProgress progress,
                            std::chrono::steady_clock::time_point now);
// Emits the pending report, if any; a failed emission is ignored.
void emit_scan_progress(ScanProgressReporter& reporter, std::chrono::steady_clock::time_point now);

// Whether a movie at `relative_path` lies outside every unreadable path of its place: false when
// an entry is the empty text (the place folder itself), when the path lies at or below an entry,
// or, for a multi-file movie, when an entry lies at or below the path. Components compare exactly.
bool outside_unreadable_paths(const std::vector<std::string>& unreadable,
                              std::string_view relative_path, bool multi_file);

// A movie the folder walk found: one video file, or an episode folder with its files.
struct FoundMovie {
    std::string title;
    std::string relative_path;                // the path text after the place folder's
    std::optional<std::string> children_json; // the episode list of an episode folder
};

// What the movie table holds of a movie that decides how a refresh changes it.
struct StoredMovie {
    std::optional<std::string> title;
    std::optional<std::string> children_json;
    std::optional<std::string> probed_source;
};

// What a refresh does with a movie the walk found again (for a new one: written, nothing else).
struct MovieChange {
    bool write = true; // false: the row stays as stored, it lies at or below an unreadable path
    bool probe_reset = false;  // the probe columns and the cover go: the primary file changed
    bool list_changed = false; // saved episode positions follow their files into the new list
    bool updated = false;      // listed in the summary's "updated"

    bool operator==(const MovieChange&) const = default;
};

// Compares a found movie with its stored row (none for a movie the table does not hold yet);
// `stamp` is the probe stamp of the found movie's primary file.
MovieChange decide_movie_change(const StoredMovie* stored, const FoundMovie& found,
                                std::string_view stamp,
                                const std::vector<std::string>& unreadable_paths);

// The first entry of an episode list; none when absent, unreadable or empty.
std::optional<std::string> first_episode_entry(const std::optional<std::string>& children_json);

// The refresh itself, reporting through `reporter`.
util::Result<RefreshSummary> refresh_library_job(LibraryDb& db, ScanProgressReporter& reporter);

// Runs the refresh (blocking; meant for a worker of the blocking pool), reporting progress
// through `events` at most every 100 ms and the last pending report when it ends.
util::Result<RefreshSummary> refresh_library_task(LibraryDb& db, platform::AppEvents& events);

// Emits "library:refresh" with the summary.
util::Status emit_library_refresh(platform::AppEvents& events, const RefreshSummary& summary);

} // namespace movanith::library
