#pragma once

// The library refresh: walks every place's folders, groups the video files into movies and
// brings the movie table in step in one transaction.

#include "library/database.hpp"
#include "platform/app_events.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <memory>
#include <string>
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

// Runs the refresh (blocking; meant for a worker of the blocking pool), reporting progress
// through `events` at most every 100 ms and the last pending report when it ends.
util::Result<RefreshSummary> refresh_library_task(LibraryDb& db, platform::AppEvents& events);

// Emits "library:refresh" with the summary.
util::Status emit_library_refresh(platform::AppEvents& events, const RefreshSummary& summary);

} // namespace movanith::library
