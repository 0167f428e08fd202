/*
 * Checks the updater's built-in settings and the refusals of build_updater. The first two tests
 * take the key, endpoint and version from the context functions, so they follow whatever this
 * build is configured with. The last feeds hand-made settings through a table of single mistakes
 * and compares whole error messages, then builds once from good settings to show that the rest of
 * the input was acceptable.
 */
#include "context/updater_settings.hpp"
#include "features/updater/updater.hpp"
#include "minisign_tool.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace movanith::updater {
namespace {

// Gives the same three members that the built-in plugin settings hold, so that a case differs from
// a good configuration only in what it passes here.
util::Json settings_with(util::Json endpoints, std::string pubkey) {
    return util::Json{{"endpoints", std::move(endpoints)},
                      {"pubkey", std::move(pubkey)},
                      {"windows", {{"installMode", "passive"}}}};
}

TEST(UpdaterSettings, TheBuiltInKeyIsAMinisignKeyNamingItsId) {
    std::string_view setting = context::update_public_key();
    // Base64 turns 3 bytes into 4 characters, so 152 characters stand for 38 groups, a key file of
    // 112 to 114 bytes. A key pasted with a line missing would not fit.
    EXPECT_EQ(setting.size(), 152u);
    auto key = parse_minisign_public_key(setting);
    ASSERT_TRUE(key) << key.error().message;
    // The comment line names the key id as 16 hexadecimal digits, most significant first, of
    // the little-endian id bytes.
    std::string text = test::base64_decode(setting);
    std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // If the text ends early, substr returns fewer digits and the comparison below fails rather
    // than reading past the end.
    std::string hex_id = text.substr(prefix.size(), 16);
    std::string expected;
    static constexpr char hex[] = "0123456789ABCDEF";
    // Counts down because the last id byte is the most significant. The test and decrement share
    // one expression, so the unsigned index stops at 0 without wrapping. Within a byte the high
    // half comes first: 0x3D gives "3D".
    for (std::size_t i = key->key_id.size(); i-- > 0;) {
        expected += hex[key->key_id[i] >> 4];
        expected += hex[key->key_id[i] & 0xF];
    }
    EXPECT_EQ(hex_id, expected);
}

TEST(UpdaterSettings, PluginSettingsHoldTheConfiguredValues) {
    util::Json settings = context::updater_plugin_settings();
    EXPECT_EQ(settings["pubkey"], context::update_public_key());
    EXPECT_EQ(settings["windows"], (util::Json{{"installMode", "passive"}}));
    // Either configuration is valid, so the test follows the one built in: without an endpoint the
    // build must be refused, with one it must succeed.
    if (context::update_endpoint().empty()) {
        // No feed is published: the updater refuses to run and nothing leaves the machine.
        EXPECT_EQ(settings["endpoints"], util::Json::array());
        auto updater = build_updater(settings, context::package_version);
        ASSERT_FALSE(updater);
        EXPECT_EQ(updater.error().message,
                  "invalid updater configuration: no update endpoint is configured");
    } else {
        EXPECT_EQ(settings["endpoints"], util::Json::array({context::update_endpoint()}));
        EXPECT_TRUE(build_updater(settings, context::package_version));
    }
}

TEST(UpdaterSettings, BuildRefusesWhatItCannotUse) {
    std::string key(context::update_public_key());
    util::Json one = util::Json::array({"https://updates.example/updater/update.json"});
    // Each case has one thing wrong. The raw key line is itself valid base64, 56 characters for 42
    // bytes, so it passes the decoding step and is refused for its lines instead; "key!" already
    // fails at decoding. The empty key also gets as far as the line check.
    struct Case {
        const char* name;
        util::Json settings;
        std::string version;
        std::string error; // after "invalid updater configuration: "
    } cases[] = {
        {"no endpoint", settings_with(util::Json::array(), key), "0.2.2",
         "no update endpoint is configured"},
        {"plain http", settings_with(util::Json::array({"http://updates.example/u.json"}), key),
         "0.2.2", "the endpoint `http://updates.example/u.json` is not an https URL"},
        {"not a URL", settings_with(util::Json::array({"updates.example"}), key), "0.2.2",
         "the endpoint `updates.example` is not an https URL"},
        {"an endpoint that is not text", settings_with(util::Json::array({5}), key), "0.2.2",
         "endpoints: invalid type: integer `5`, expected a string"},
        {"a key that is not base64", settings_with(one, "key!"), "0.2.2",
         "pubkey: public key is not base64"},
        {"the raw key line",
         settings_with(one, "RWQ9v/qSPKjbn2PLKAbl6OackTL8rLvAG3Q+HLAUv6xU9yKYfwz0Uotr"), "0.2.2",
         "pubkey: public key is not a comment line and a key line"},
        {"an empty key", settings_with(one, ""), "0.2.2",
         "pubkey: public key is not a comment line and a key line"},
        {"the key line alone", settings_with(one, test::base64_encode("RWQ9v\n")), "0.2.2",
         "pubkey: public key is not a comment line and a key line"},
        {"a running version that is not semver", settings_with(one, key), "0.2",
         "running version: invalid semantic version \"0.2\": expected MAJOR.MINOR.PATCH"},
    };
    for (const auto& c : cases) {
        auto updater = build_updater(c.settings, c.version);
        ASSERT_FALSE(updater) << c.name;
        EXPECT_EQ(updater.error().message, "invalid updater configuration: " + c.error) << c.name;
    }
    // The same endpoint and key as in the cases above, now with a full version, must be accepted;
    // otherwise the refusals could come from a shared mistake in the inputs.
    auto updater = build_updater(settings_with(one, key), "0.2.2");
    ASSERT_TRUE(updater) << updater.error().message;
    EXPECT_EQ(updater->endpoints, std::vector<std::string>{one[0]});
    EXPECT_EQ(updater->running_text, "0.2.2");
}

} // namespace
} // namespace movanith::updater
