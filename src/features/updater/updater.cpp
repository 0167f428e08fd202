/*
 * Turns the JSON settings and the version text into a checked Updater, or into the first error
 * met. The checks run in a fixed order, endpoints, key, then running version, so a returned
 * Updater has at least one endpoint, https ones only, and an already parsed key and version.
 * build_updater only puts its prefix on whatever error read_settings gives.
 */
#include "features/updater/updater.hpp"

#include "features/updater/url.hpp"

namespace movanith::updater {

namespace {

util::Result<Updater> read_settings(const util::Json& settings, std::string_view running_version) {
    if (!settings.is_object()) {
        return util::fail("the settings are not an object");
    }
    Updater updater;
    auto endpoints = settings.find("endpoints");
    // The end test must come first, since the iterator may not be dereferenced otherwise; an empty
    // list counts as no endpoint.
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
        return util::fail("no update endpoint is configured");
    }
    for (const auto& endpoint : *endpoints) {
        auto text = util::json_as<std::string>(endpoint);
        if (!text) {
            return util::fail("endpoints: " + text.error());
        }
        // One bad entry fails the whole list instead of being skipped.
        if (!is_https_url(*text)) {
            return util::fail("the endpoint `" + *text + "` is not an https URL");
        }
        updater.endpoints.push_back(std::move(*text));
    }
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end()) {
        return util::fail("missing field `pubkey`");
    }
    auto key_text = util::json_as<std::string>(*pubkey);
    if (!key_text) {
        return util::fail("pubkey: " + key_text.error());
    }
    auto key = parse_minisign_public_key(*key_text);
    if (!key) {
        return util::fail_with("pubkey", key.error());
    }
    updater.key = *key;
    auto running = util::parse_semver(running_version);
    if (!running) {
        return util::fail_with("running version", running.error());
    }
    updater.running = std::move(*running);
    updater.running_text = std::string(running_version);
    return updater;
}

} // namespace

util::Result<Updater> build_updater(const util::Json& settings, std::string_view running_version) {
    return util::context("invalid updater configuration", read_settings(settings, running_version));
}

} // namespace movanith::updater
