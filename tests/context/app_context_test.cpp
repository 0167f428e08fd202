/*
 * Pins the values that build_app_context assembles and then probes the permission rules that come
 * with them. Most tests build a fresh context, stop if the build failed, and compare what it holds
 * with literals written out here, so an intended change to a configured value has to be repeated
 * in this code. The page policy test also draws on the desktop asset provider, because the script
 * hashes in the policy come from the embedded scripts. The last test needs no context and calls
 * the window pattern functions directly.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace movanith::context {
namespace {

// The adjacent literals join into one string that is compared byte for byte, so the space that
// ends each piece counts. The script-src directive holds only 'self' here and is directly followed
// by style-src; the hash test below relies on that order when it looks for the hashes between the
// two.
constexpr std::string_view base_policy =
    "default-src 'self' movanith-app: asset:; "
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* "
    "ws://127.0.0.1:* ws://localhost:*; "
    "img-src 'self' asset: http://asset.localhost data: http://127.0.0.1:* http://localhost:*; "
    "media-src 'self' http://127.0.0.1:* http://localhost:*; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline';";

TEST(AppContext, BuildsTheConfiguredValues) {
    auto context = build_app_context();
    // The lines below read through context, which is valid only when the build succeeded, so this
    // has to be an ASSERT that ends the test. The streamed message shows why the build failed.
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(context->identity.identifier, "com.movanith.desktop");
    EXPECT_EQ(context->package_info.name, "Movanith");
    EXPECT_EQ(context->package_info.version, "0.2.2");
    // Checks that the version text was also split into numbers: 0.2.2 has the minor part 2.
    EXPECT_EQ(context->package_info.semver.minor, 2u);
    // The escape spells the three UTF-8 bytes of an em dash. A hex escape takes in every hex digit
    // that follows it, so the space after \x94 also marks where the escape ends.
    EXPECT_EQ(context->package_info.description,
              "Movanith \xE2\x80\x94 local media library + cast to TV");
    EXPECT_EQ(context->security.policy, base_policy);
    // Comparing the whole vector means that a second scope entry fails the test just as a changed
    // one does.
    EXPECT_EQ(context->security.asset_scope, std::vector<std::string>{"$APPDATA/cover/**"});
    EXPECT_FALSE(context->security.freeze_prototype);
    EXPECT_EQ(context->front_end.dev_url.buffer(), "http://localhost:5810/");
    // Comparing the dumped text pins the complete object: an extra key or a different value
    // changes the string. The expected text has no spaces because dump() without arguments writes
    // compact JSON.
    EXPECT_EQ(context->plugins["deep-link"].dump(), R"({"desktop":{"schemes":["movanith"]}})");
    EXPECT_EQ(context->plugins["updater"]["windows"].dump(), R"({"installMode":"passive"})");
    ASSERT_TRUE(context->default_icon);
    EXPECT_EQ(context->default_icon->width, 256);
    // The pixel data holds four bytes per pixel without row padding, so 256 by 256 pixels must
    // give exactly 262144 bytes.
    EXPECT_EQ(context->default_icon->rgba.size(), 256u * 256u * 4u);
}

// Rebuilds the script-src directive from the provider's hashes and looks for it in the finished
// page policy. With two hashes h1 and h2 the text searched for is "script-src 'self' h1 h2;
// style-src", so the order of the hashes and the single spaces between them matter.
TEST(AppContext, HtmlPagesGetTheirScriptHashesInScriptSrc) {
    auto context = build_app_context();
    ASSERT_TRUE(context);
    const auto hashes = desktop_asset_provider().script_hashes("/index.html");
    // Without this check an empty hash list would leave an expected text that the base policy
    // already contains, and the test would pass without having seen a hash.
    ASSERT_FALSE(hashes.empty());
    std::string expected = "script-src 'self'";
    for (auto hash : hashes) {
        expected.append(" ").append(hash);
    }
    // Ending the expected text with the start of the next directive proves that nothing else
    // follows the last hash in script-src.
    expected += "; style-src";
    const std::string policy = context->page_policy("/index.html");
    EXPECT_NE(policy.find(expected), std::string::npos) << policy;
    // The hashes go into the middle of the policy, so its tail has to stay as it is in
    // base_policy.
    EXPECT_TRUE(policy.ends_with("'unsafe-inline';"));
}

// Each row spoils one of the three constants and keeps the other two valid, so the error can come
// only from the constant that the row names.
TEST(AppContext, RefusesBadConstants) {
    const struct {
        const char* name;
        // Filled by position: version, development server address, then the list of window
        // patterns. Reordering the members of ContextConstants would change what these rows mean.
        ContextConstants constants;
        // Only the beginning of the message is compared, which leaves the details after it free to
        // change.
        std::string_view error_start;
    } cases[] = {
        {"version", {"0.2", "http://localhost:5810/", {"Main"}}, "invalid version `0.2`"},
        {"address", {"0.2.2", "not a url", {"Main"}}, "invalid development server address"},
        {"pattern", {"0.2.2", "http://localhost:5810/", {"Ma[in"}}, "invalid window pattern"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = build_app_context(c.constants);
        // error() may be read only when there is no value, so a build that wrongly succeeds ends
        // the test here, and the rows after it are not run.
        ASSERT_FALSE(context);
        EXPECT_TRUE(context.error().message.starts_with(c.error_start)) << context.error().message;
    }
}

// Compares the allowed commands with the full list in both directions: a command that is added
// fails the test just as one that is dropped does.
TEST(PagePermissions, AllowExactlyTheNinetyFourCommands) {
    auto context = build_app_context();
    ASSERT_TRUE(context);
    // A set ignores the order of the entries, which is why framework_version can stand after
    // version.
    const std::set<std::string> expected = {"plugin:app|bundle_type",
                                            "plugin:app|identifier",
                                            "plugin:app|name",
                                            "plugin:app|register_listener",
                                            "plugin:app|remove_listener",
                                            "plugin:app|supports_multiple_windows",
                                            "plugin:app|version",
                                            "plugin:app|framework_version",
                                            "plugin:deep-link|get_current",
                                            "plugin:dialog|open",
                                            "plugin:event|emit",
                                            "plugin:event|emit_to",
                                            "plugin:event|listen",
                                            "plugin:event|unlisten",
                                            "plugin:image|from_bytes",
                                            "plugin:image|from_path",
                                            "plugin:image|new",
                                            "plugin:image|rgba",
                                            "plugin:image|size",
                                            "plugin:menu|append",
                                            "plugin:menu|create_default",
                                            "plugin:menu|get",
                                            "plugin:menu|insert",
                                            "plugin:menu|is_checked",
                                            "plugin:menu|is_enabled",
                                            "plugin:menu|items",
                                            "plugin:menu|new",
                                            "plugin:menu|popup",
                                            "plugin:menu|prepend",
                                            "plugin:menu|remove",
                                            "plugin:menu|remove_at",
                                            "plugin:menu|set_accelerator",
                                            "plugin:menu|set_as_app_menu",
                                            "plugin:menu|set_as_help_menu_for_nsapp",
                                            "plugin:menu|set_as_window_menu",
                                            "plugin:menu|set_as_windows_menu_for_nsapp",
                                            "plugin:menu|set_checked",
                                            "plugin:menu|set_enabled",
                                            "plugin:menu|set_icon",
                                            "plugin:menu|set_text",
                                            "plugin:menu|text",
                                            "plugin:path|basename",
                                            "plugin:path|dirname",
                                            "plugin:path|extname",
                                            "plugin:path|is_absolute",
                                            "plugin:path|join",
                                            "plugin:path|normalize",
                                            "plugin:path|resolve",
                                            "plugin:path|resolve_directory",
                                            "plugin:resources|close",
                                            "plugin:tray|get_by_id",
                                            "plugin:tray|new",
                                            "plugin:tray|remove_by_id",
                                            "plugin:tray|set_icon",
                                            "plugin:tray|set_icon_as_template",
                                            "plugin:tray|set_icon_with_as_template",
                                            "plugin:tray|set_menu",
                                            "plugin:tray|set_show_menu_on_left_click",
                                            "plugin:tray|set_temp_dir_path",
                                            "plugin:tray|set_title",
                                            "plugin:tray|set_tooltip",
                                            "plugin:tray|set_visible",
                                            "plugin:webview|get_all_webviews",
                                            "plugin:webview|internal_toggle_devtools",
                                            "plugin:webview|webview_position",
                                            "plugin:webview|webview_size",
                                            "plugin:window|activity_name",
                                            "plugin:window|available_monitors",
                                            "plugin:window|current_monitor",
                                            "plugin:window|cursor_position",
                                            "plugin:window|get_all_windows",
                                            "plugin:window|inner_position",
                                            "plugin:window|inner_size",
                                            "plugin:window|internal_toggle_maximize",
                                            "plugin:window|is_always_on_top",
                                            "plugin:window|is_closable",
                                            "plugin:window|is_decorated",
                                            "plugin:window|is_enabled",
                                            "plugin:window|is_focused",
                                            "plugin:window|is_fullscreen",
                                            "plugin:window|is_maximizable",
                                            "plugin:window|is_maximized",
                                            "plugin:window|is_minimizable",
                                            "plugin:window|is_minimized",
                                            "plugin:window|is_resizable",
                                            "plugin:window|is_visible",
                                            "plugin:window|monitor_from_point",
                                            "plugin:window|outer_position",
                                            "plugin:window|outer_size",
                                            "plugin:window|primary_monitor",
                                            "plugin:window|scale_factor",
                                            "plugin:window|scene_identifier",
                                            "plugin:window|theme",
                                            "plugin:window|title"};
    // A name entered twice would collapse into one set element and go unnoticed, leaving 93
    // elements. This count catches that and has to be changed together with the list.
    ASSERT_EQ(expected.size(), 94u);
    std::set<std::string> allowed;
    for (const auto& [name, entry] : context->permissions.allowed()) {
        allowed.insert(name);
        // Each command is limited to local pages and to the one window pattern "Main". The name is
        // streamed because a bare mismatch would not tell which command failed.
        EXPECT_TRUE(entry.local_only) << name;
        EXPECT_EQ(entry.windows, std::vector<std::string>{"Main"}) << name;
    }
    EXPECT_EQ(allowed, expected);
    // With no deny entries, a command is refused because no allow entry fits it, which is what the
    // next test exercises.
    EXPECT_TRUE(context->permissions.denied().empty());
}

// Starts from a call that is admitted and varies the command, the window label or the origin, so
// each refusal has a single cause.
TEST(PagePermissions, AdmitsByOriginAndWindowLabel) {
    auto context = build_app_context();
    ASSERT_TRUE(context);
    constexpr std::string_view ours = "movanith-app://localhost";
    // The label rows show that case matters ("main") and that the whole label must match
    // ("Main2"). The text "null" is what browsers report as the origin of a page with an opaque
    // origin, and it must not count as local.
    const struct {
        const char* command;
        std::string_view origin;
        const char* label;
        bool admitted;
    } cases[] = {
        {"plugin:dialog|open", ours, "Main", true},
        {"plugin:event|listen", ours, "Main", true},
        {"plugin:dialog|message", ours, "Main", false},
        {"plugin:dialog|save", ours, "Main", false},
        {"plugin:updater|check", ours, "Main", false},
        {"plugin:updater|download", ours, "Main", false},
        {"plugin:updater|install", ours, "Main", false},
        {"plugin:updater|download_and_install", ours, "Main", false},
        {"plugin:opener|open_url", ours, "Main", false},
        {"plugin:autostart|enable", ours, "Main", false},
        {"plugin:app|exit", ours, "Main", false},
        {"plugin:dialog|open", ours, "main", false},
        {"plugin:dialog|open", ours, "Main2", false},
        {"plugin:dialog|open", "http://127.0.0.1:6600", "Main", false},
        {"plugin:dialog|open", "null", "Main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.origin) + " " + c.label);
        auto admitted = context->permissions.admit(c.command, c.origin, c.label);
        EXPECT_EQ(admitted.has_value(), c.admitted);
        if (!admitted) {
            // The refusal has the same wording whichever of the three checks failed, so it names
            // the command but not the origin or the label.
            EXPECT_EQ(admitted.error().message,
                      "Command " + std::string(c.command) + " not allowed by ACL");
        }
    }
}

TEST(PagePermissions, WindowPatternsAreWholeLabelWildcards) {
    // A pattern has to cover the whole label: "Main" does not match "Main " with a trailing space.
    // A star takes any run of characters, so "Ma*" covers "in", a question mark takes one
    // character, and [!M] takes one character other than M. An unclosed bracket and a backslash
    // with nothing after it make a pattern invalid.
    const struct {
        const char* pattern;
        const char* label;
        bool valid;
        // Read only when valid is true; the false in the two invalid rows is a filler.
        bool matches;
    } cases[] = {
        {"Main", "Main", true, true},     {"Main", "Main ", true, false},
        {"Ma*", "Main", true, true},      {"M?in", "Main", true, true},
        {"[A-Z]ain", "Main", true, true}, {"[!M]ain", "Main", true, false},
        {"Ma[in", "Main", false, false},  {"Main\\", "Main", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(valid_window_pattern(c.pattern), c.valid);
        // Invalid patterns are not passed to the matcher, so the test makes no statement about
        // what it returns for them.
        if (c.valid) {
            EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.matches);
        }
    }
}

} // namespace
} // namespace movanith::context
