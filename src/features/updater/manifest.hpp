#pragma once

// The update feed's JSON manifest and the choice of an update from it.

#include "util/error.hpp"
#include "util/semver.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movanith::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;    // absent or null: none
    std::optional<std::string> pub_date; // absent or null: none
    std::vector<std::pair<std::string, PlatformEntry>> platforms;
};

// Reads the manifest strictly: a key given twice, a value of the wrong type or a platform entry
// without "url" or "signature" is refused; unknown keys are ignored.
util::Result<UpdateManifest> parse_update_manifest(std::string_view text);

// What the flow needs of an offered update.
struct AvailableUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

// An update only when the manifest's version is newer than `running` by semantic-version
// precedence; then the first of `target_names` found among the platforms, whose url must be an
// https URL. A version that is not a semantic version is refused.
util::Result<std::optional<AvailableUpdate>>
select_update(const UpdateManifest& manifest, const util::SemVer& running,
              std::span<const std::string_view> target_names);

} // namespace movanith::updater
