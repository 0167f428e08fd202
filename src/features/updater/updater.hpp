#pragma once

// The self-update plug-in: an updater built from the configuration's "updater" settings.

#include "features/updater/minisign.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/semver.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace movanith::updater {

struct Updater {
    std::vector<std::string> endpoints; // https addresses, asked in this order
    MinisignPublicKey key;
    util::SemVer running;
    std::string running_text;
};

// Fails with "invalid updater configuration: …" on settings it cannot use: no endpoint, an
// endpoint that is not an https URL, a key that is not a minisign public key, or a running
// version that is not a semantic version.
util::Result<Updater> build_updater(const util::Json& settings, std::string_view running_version);

} // namespace movanith::updater
