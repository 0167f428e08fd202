#pragma once

// The folder walk of a refresh: lists a place's folders, keeps the video files and groups them
// into single-file movies and episode folders.

#include "library/refresh.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace movanith::library {

struct PlaceFolderScan {
    std::vector<FoundMovie> movies; // by relative path
    // In step with `movies`: the probe stamp of each movie's primary file (its first episode).
    std::vector<std::string> stamps;
    // Relative to the place folder ("" is the folder itself): what could not be listed or
    // followed, so that the movies at or below it are kept as they are.
    std::vector<std::string> unreadable_paths;
    std::uint64_t found_total = 0; // `found_before` plus the files counted in the last report
};

// Walks the folder of a place (at most 32 levels deep, each real folder once), reporting progress
// through `reporter` with counts that go on from `found_before`.
PlaceFolderScan scan_place_folder(const std::string& place_root,
                                  const std::vector<std::string>& extensions,
                                  std::uint64_t found_before, ScanProgressReporter& reporter);

} // namespace movanith::library
