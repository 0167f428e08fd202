/*
 * Checks how an update manifest is read and how an update is chosen from it, using JSON texts held
 * in the tests. parse_update_manifest turns a text into a structure or an error; select_update
 * then takes that structure, the running version and a list of platform names, and gives an
 * update, nothing or an error. A malformed version number passes the first step and is refused in
 * the second. The tests share no changing state, so their order does not matter.
 */
#include "features/updater/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace movanith::updater {
namespace {

// Passed to select_update as the platform names to look for. The expected errors quote this name,
// so changing it means changing them too.
constexpr std::string_view linux_names[] = {"linux-x86_64"};

// Builds a manifest around a version and a platforms value. Both are spliced in unescaped:
// `version` must hold no quotes or backslashes, and `platforms` must be a complete JSON value,
// such as "{}" for no platform at all.
std::string manifest(const std::string& version, const std::string& platforms =
                                                     R"({"linux-x86_64": {"url":
                                                     "https://dl.example/m", "signature": "c2ln"}})") {
    return R"({"version": ")" + version + R"(", "notes": "n", "pub_date": "2026-01-01T00:00:00Z",
              "platforms": )" +
           platforms + "}";
}

TEST(UpdateManifest, ReadsEveryField) {
    // Unknown keys, here `extra` at the top and `more` inside an entry, must not make the manifest
    // fail.
    auto m = parse_update_manifest(R"({"version": "1.0.0", "notes": "Fixes", "pub_date": "d",
        "extra": [1, {"x": null}],
        "platforms": {"windows-x86_64": {"url": "https://w", "signature": "a", "more": 1},
                      "linux-x86_64": {"url": "https://l", "signature": "b"}}})");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->version, "1.0.0");
    EXPECT_EQ(m->notes, "Fixes");
    EXPECT_EQ(m->pub_date, "d");
    ASSERT_EQ(m->platforms.size(), 2u);
    // Index 1 shows that platforms keep the order of the text: sorted by name, linux-x86_64 would
    // come before windows-x86_64 and sit at index 0.
    EXPECT_EQ(m->platforms[1].first, "linux-x86_64");
    EXPECT_EQ(m->platforms[1].second.url, "https://l");
    EXPECT_EQ(m->platforms[1].second.signature, "b");

    // A null for notes or pub_date reads as absent, and leaving the keys out is accepted too. An
    // empty platforms map is valid at this stage; it matters only once a newer version needs an
    // entry.
    auto bare = parse_update_manifest(
        R"({"version": "1.0.0", "notes": null, "pub_date": null, "platforms": {}})");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);
    EXPECT_TRUE(parse_update_manifest(R"({"version": "1.0.0", "platforms": {}})"));
}

TEST(UpdateManifest, RefusesWhatIsNotStrictlyTheFormat) {
    struct Case {
        const char* name;
        std::string text;
        // Empty where only the refusal counts; otherwise the exact message expected.
        std::string error;
    } cases[] = {
        {"not JSON", "<html>", ""},
        {"trailing text", R"({"version": "1.0.0", "platforms": {}} x)", ""},
        {"an array", "[]", "invalid type: sequence, expected struct UpdateManifest"},
        {"duplicate key", R"({"version": "1.0.0", "version": "2.0.0", "platforms": {}})",
         "duplicate field `version`"},
        {"duplicate platform",
         R"({"version": "1.0.0", "platforms": {"a": {"url": "u", "signature": "s"},
             "a": {"url": "u", "signature": "s"}}})",
         "duplicate field `a`"},
        {"no version", R"({"platforms": {}})", "missing field `version`"},
        {"numeric version", R"({"version": 1, "platforms": {}})",
         "version: invalid type: integer `1`, expected a string"},
        {"null version", R"({"version": null, "platforms": {}})",
         "version: invalid type: null, expected a string"},
        {"notes of the wrong type", R"({"version": "1.0.0", "notes": 5, "platforms": {}})",
         "notes: invalid type: integer `5`, expected a string"},
        {"pub_date of the wrong type", R"({"version": "1.0.0", "pub_date": [], "platforms": {}})",
         "pub_date: invalid type: sequence, expected a string"},
        {"no platforms", R"({"version": "1.0.0"})", "missing field `platforms`"},
        {"platforms as a list", R"({"version": "1.0.0", "platforms": []})",
         "platforms: invalid type: sequence, expected a map"},
        {"an entry that is text", R"({"version": "1.0.0", "platforms": {"a": "u"}})",
         "platform `a`: invalid type: string \"u\", expected struct PlatformEntry"},
        {"an entry without a signature",
         R"({"version": "1.0.0", "platforms": {"a": {"url": "u"}}})",
         "missing field `signature` of platform `a`"},
        {"a url of the wrong type",
         R"({"version": "1.0.0", "platforms": {"a": {"url": 1, "signature": "s"}}})",
         "url of platform `a`: invalid type: integer `1`, expected a string"},
        {"deep nesting",
         R"({"version": "1.0.0", "platforms": {}, "x": )" + std::string(5000, '[') +
             std::string(5000, ']') + "}",
         ""},
    };
    // The deep nesting case is well-formed JSON, 5000 brackets opened and 5000 closed, under a key
    // the format does not know. Such keys are otherwise skipped, so the refusal has to come from
    // the depth.
    for (const auto& c : cases) {
        auto m = parse_update_manifest(c.text);
        ASSERT_FALSE(m) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(m.error().message, c.error) << c.name;
        }
    }
}

TEST(UpdateManifest, OffersOnlyANewerVersionForThisPlatform) {
    // Semantic version precedence decides against 0.2.2: 0.3.0-beta.1 is newer, 0.2.2-rc.1 is
    // older because a pre-release precedes its release, and 0.2.2+build.7 is equal because build
    // metadata does not count.
    auto running = util::parse_semver("0.2.2").value();
    constexpr auto no_update = "no update";
    struct Case {
        std::string text;
        std::string expected; // the offered version, no_update, or the error
    } cases[] = {
        {manifest("0.2.3"), "0.2.3"},
        {manifest("1.0.0"), "1.0.0"},
        {manifest("0.3.0-beta.1"), "0.3.0-beta.1"},
        {manifest("0.2.2"), no_update},
        {manifest("0.2.1"), no_update},
        {manifest("0.2.2-rc.1"), no_update},
        {manifest("0.2.2+build.7"), no_update},
        // The platform entry matters only for a newer version.
        {manifest("0.2.2", "{}"), no_update},
        {manifest("0.3.0", "{}"),
         "the platform `linux-x86_64` was not found in the update manifest"},
        {manifest("0.3.0", R"({"linux": {"url": "https://x", "signature": "s"}})"),
         "the platform `linux-x86_64` was not found in the update manifest"},
        {manifest("0.3.0", R"({"linux-x86_64": {"url": "http://dl.example/m", "signature": "s"}})"),
         "the url of platform `linux-x86_64` is not an https URL"},
        {manifest("0.3.0", R"({"linux-x86_64": {"url": "dl.example/m", "signature": "s"}})"),
         "the url of platform `linux-x86_64` is not an https URL"},
        {manifest("0.3.0", R"({"linux-x86_64": {"url": "https:///m", "signature": "s"}})"),
         "the url of platform `linux-x86_64` is not an https URL"},
        {manifest("0.3"), "parse update manifest: version: invalid semantic version \"0.3\": "
                          "expected MAJOR.MINOR.PATCH"},
        {manifest("01.2.3"), "parse update manifest: version: invalid semantic version "
                             "\"01.2.3\": major version has a leading zero"},
    };
    for (const auto& c : cases) {
        auto m = parse_update_manifest(c.text);
        // Parsing must succeed even for the versions "0.3" and "01.2.3"; their errors are expected
        // from select_update below.
        ASSERT_TRUE(m) << m.error().message;
        auto update = select_update(*m, running, linux_names);
        // Folds the three outcomes into one string to compare: the error's message, the offered
        // version, or no_update for a success that holds no update.
        std::string got = !update   ? update.error().message
                          : *update ? (*update)->version
                                    : no_update;
        EXPECT_EQ(got, c.expected) << c.text;
        // The cases that offer an update use the default platforms value of manifest(), so these
        // fixed values fit them. A new case that offers an update from its own platforms text
        // would need its own expected values.
        if (update && *update) {
            EXPECT_EQ((*update)->url, "https://dl.example/m");
            EXPECT_EQ((*update)->signature, "c2ln");
            EXPECT_EQ((*update)->notes, "n");
        }
    }
}

} // namespace
} // namespace movanith::updater
