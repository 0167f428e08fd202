/*
 * Reads the JSON manifest into an UpdateManifest and picks the update for this machine from it.
 * parse_update_manifest checks the shape and types through required_text and optional_text and
 * stops at the first error. select_update then judges version, platform and URL, which parsing
 * takes as plain text, so a manifest that parses can still be refused there.
 */
#include "features/updater/manifest.hpp"

#include "features/updater/url.hpp"
#include "util/json.hpp"

namespace movanith::updater {

namespace {

using util::Json;

// Has three outcomes: an error for a value that is not text, an empty optional for an absent or
// null key, and otherwise the text, which may be empty.
util::Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::optional<std::string>{};
    }
    auto text = util::json_as<std::string>(*it);
    if (!text) {
        return util::fail(std::string(key) + ": " + text.error());
    }
    return std::optional<std::string>{std::move(*text)};
}

// `where` is a suffix for the messages, empty at the top level. For an entry "x" without a url the
// error reads "missing field `url` of platform `x`". Unlike in optional_text, null is not treated
// as absent but goes to json_as like other values.
util::Result<std::string> required_text(const Json& object, const std::string& key,
                                        const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) {
        return util::fail("missing field `" + key + "`" + where);
    }
    auto text = util::json_as<std::string>(*it);
    if (!text) {
        return util::fail(key + where + ": " + text.error());
    }
    return std::move(*text);
}

} // namespace

util::Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    auto json = util::parse_json_strict(text);
    if (!json) {
        return util::fail(json.error().message);
    }
    if (!json->is_object()) {
        return util::fail("invalid type: " + util::describe_json_value(*json) +
                          ", expected struct UpdateManifest");
    }
    UpdateManifest manifest;
    auto version = required_text(*json, "version", "");
    if (!version) {
        return std::unexpected(version.error());
    }
    manifest.version = std::move(*version);
    auto notes = optional_text(*json, "notes");
    if (!notes) {
        return std::unexpected(notes.error());
    }
    manifest.notes = std::move(*notes);
    auto pub_date = optional_text(*json, "pub_date");
    if (!pub_date) {
        return std::unexpected(pub_date.error());
    }
    manifest.pub_date = std::move(*pub_date);

    auto platforms = json->find("platforms");
    if (platforms == json->end()) {
        return util::fail("missing field `platforms`");
    }
    if (!platforms->is_object()) {
        return util::fail("platforms: invalid type: " + util::describe_json_value(*platforms) +
                          ", expected a map");
    }
    // Every entry is checked, not just the one for this machine, so a broken entry for another
    // platform refuses the whole manifest.
    for (const auto& [name, entry] : platforms->items()) {
        std::string where = " of platform `" + name + "`";
        if (!entry.is_object()) {
            return util::fail("platform `" + name + "`: invalid type: " +
                              util::describe_json_value(entry) + ", expected struct PlatformEntry");
        }
        auto url = required_text(entry, "url", where);
        if (!url) {
            return std::unexpected(url.error());
        }
        auto signature = required_text(entry, "signature", where);
        if (!signature) {
            return std::unexpected(signature.error());
        }
        manifest.platforms.emplace_back(name,
                                        PlatformEntry{std::move(*url), std::move(*signature)});
    }
    return manifest;
}

util::Result<std::optional<AvailableUpdate>>
select_update(const UpdateManifest& manifest, const util::SemVer& running,
              std::span<const std::string_view> target_names) {
    auto offered = util::parse_semver(manifest.version);
    if (!offered) {
        return util::fail_with("parse update manifest: version", offered.error());
    }
    // With 0.2.2 running, an offer of 0.2.2 or 0.2.1 ends here, while 0.2.10 goes on, since the
    // parts compare as numbers. This comes before the platform search, so an up-to-date program
    // gets no error when its platform is not listed.
    if (util::compare_precedence(*offered, running) <= 0) {
        return std::optional<AvailableUpdate>{};
    }
    // Targets form the outer loop, so their order decides and not the manifest's: with targets a,
    // b and a manifest listing b before a, the entry of a is taken.
    for (std::string_view target : target_names) {
        for (const auto& [name, entry] : manifest.platforms) {
            if (name != target) {
                continue;
            }
            // A refused URL ends the search; later targets are not tried in its place.
            if (!is_https_url(entry.url)) {
                return util::fail("the url of platform `" + name + "` is not an https URL");
            }
            return std::optional<AvailableUpdate>{
                AvailableUpdate{manifest.version, manifest.notes, entry.url, entry.signature}};
        }
    }
    // Joins the names for the message: the first adds "`a`", the next adds ", `b`".
    std::string names;
    for (std::string_view target : target_names) {
        names += (names.empty() ? "`" : ", `") + std::string(target) + "`";
    }
    return util::fail("the platform " + names + " was not found in the update manifest");
}

} // namespace movanith::updater
