/*
 * Decides which framework and plug-in commands a page may call. Catalogues list what each module
 * offers, and `PermissionAuthority::build` expands the granted identifiers through them, sets
 * within sets included, into a map keyed by the full command text. `admit` then looks a call up in
 * that map and checks the page's origin and the window's label against the entry. A command
 * without an entry is refused, so a new command stays closed until a granted identifier reaches
 * it.
 */
#include "context/permissions.hpp"

#include "platform/desktop/app.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <functional>
#include <set>

namespace movanith::context {

namespace {

using Commands = std::vector<std::string>;

// Identifiers are written with dashes while the command itself keeps its underscores: "get_by_id"
// is offered as "allow-get-by-id" but still called as "get_by_id".
std::string dashed(std::string_view command) {
    std::string name(command);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// "allow-<command>" and "deny-<command>" for each command; the default set allows `defaults`.
Catalogue module_catalogue(std::string module, const Commands& commands, const Commands& defaults) {
    Catalogue catalogue{std::move(module), {}, {}};
    for (const auto& command : commands) {
        catalogue.permissions.push_back({"allow-" + dashed(command), {command}, {}, {}});
        catalogue.permissions.push_back({"deny-" + dashed(command), {}, {command}, {}});
    }
    // Each default must also be in `commands`. Otherwise the set names a permission that does not
    // exist, and `build` fails as soon as the set is granted.
    for (const auto& command : defaults) {
        catalogue.default_set.push_back("allow-" + dashed(command));
    }
    return catalogue;
}

// `a` is taken by value, so the caller's list stays as it was; `app` is used again as the default
// set after being joined.
Commands joined(Commands a, const Commands& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The module a catalogue's commands are called under: "core:app" → "app".
std::string command_module(std::string_view catalogue) {
    // Names without the prefix, such as "dialog", pass through unchanged.
    constexpr std::string_view core = "core:";
    return std::string(catalogue.starts_with(core) ? catalogue.substr(core.size()) : catalogue);
}

// The pointer refers into `catalogues` and holds only while that vector is neither changed nor
// moved from.
const Catalogue* find_catalogue(const std::vector<Catalogue>& catalogues, std::string_view name) {
    for (const auto& catalogue : catalogues) {
        if (catalogue.module == name) {
            return &catalogue;
        }
    }
    return nullptr;
}

} // namespace

std::vector<Catalogue> permission_catalogues() {
    const Commands app = {"bundle_type",       "identifier",       "name",
                          "register_listener", "remove_listener",  "supports_multiple_windows",
                          "version",           "framework_version"};
    // Offered by "core:app" but left out of its default set, so "core:app:default" does not open
    // "exit", for example; each needs a grant of its own.
    const Commands app_more = {"app_hide",
                               "app_show",
                               "default_window_icon",
                               "exit",
                               "fetch_data_store_identifiers",
                               "remove_data_store",
                               "set_app_theme",
                               "set_dock_visibility"};
    const Commands event = {"emit", "emit_to", "listen", "unlisten"};
    const Commands image = {"from_bytes", "from_path", "new", "rgba", "size"};
    const Commands menu = {"append",
                           "create_default",
                           "get",
                           "insert",
                           "is_checked",
                           "is_enabled",
                           "items",
                           "new",
                           "popup",
                           "prepend",
                           "remove",
                           "remove_at",
                           "set_accelerator",
                           "set_as_app_menu",
                           "set_as_help_menu_for_nsapp",
                           "set_as_window_menu",
                           "set_as_windows_menu_for_nsapp",
                           "set_checked",
                           "set_enabled",
                           "set_icon",
                           "set_text",
                           "text"};
    const Commands path = {"basename", "dirname",   "extname", "is_absolute",
                           "join",     "normalize", "resolve", "resolve_directory"};
    const Commands resources = {"close"};
    const Commands tray = {"get_by_id",
                           "new",
                           "remove_by_id",
                           "set_icon",
                           "set_icon_as_template",
                           "set_icon_with_as_template",
                           "set_menu",
                           "set_show_menu_on_left_click",
                           "set_temp_dir_path",
                           "set_title",
                           "set_tooltip",
                           "set_visible"};
    const Commands webview = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                              "webview_size"};
    const Commands window = {
        "activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"};

    std::vector<Catalogue> catalogues;
    // Has no permissions of its own. Its default set names the default sets of the other core
    // modules in full, so a core module missing from this list is not reached through
    // "core:default".
    Catalogue core{"core", {}, {}};
    for (const char* module :
         {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
        core.default_set.push_back("core:" + std::string(module) + ":default");
    }
    catalogues.push_back(std::move(core));
    catalogues.push_back(module_catalogue("core:app", joined(app, app_more), app));
    catalogues.push_back(module_catalogue("core:event", event, event));
    catalogues.push_back(module_catalogue("core:image", image, image));
    catalogues.push_back(module_catalogue("core:menu", menu, menu));
    catalogues.push_back(module_catalogue("core:path", path, path));
    catalogues.push_back(module_catalogue("core:resources", resources, resources));
    catalogues.push_back(module_catalogue("core:tray", tray, tray));
    catalogues.push_back(module_catalogue("core:webview", webview, webview));
    catalogues.push_back(module_catalogue("core:window", window, window));

    catalogues.push_back(module_catalogue("autostart", {"enable", "disable", "is_enabled"},
                                          {"enable", "disable", "is_enabled"}));
    // The default set covers reading the current link; registering and unregistering need their
    // own grants.
    catalogues.push_back(module_catalogue(
        "deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}));

    Catalogue dialog =
        module_catalogue("dialog", {"message", "save", "open"}, {"message", "save", "open"});
    // Both extra names lead to the `message` command, so granting either one yields the same entry
    // as "allow-message".
    dialog.permissions.push_back({"allow-ask", {"message"}, {}, {}});
    dialog.permissions.push_back({"allow-confirm", {"message"}, {}, {}});
    catalogues.push_back(std::move(dialog));

    Catalogue opener = module_catalogue("opener", {"open_url", "reveal_item_in_dir", "open_path"},
                                        {"open_url", "reveal_item_in_dir"});
    // Carries URL patterns and no command, so granting it succeeds without adding an entry to the
    // allowed map.
    opener.permissions.push_back(
        {"allow-default-urls", {}, {}, {"mailto:*", "tel:*", "http://*", "https://*"}});
    opener.default_set.push_back("allow-default-urls");
    catalogues.push_back(std::move(opener));

    const Commands updater = {"check", "download", "install", "download_and_install"};
    catalogues.push_back(module_catalogue("updater", updater, updater));
    return catalogues;
}

// "dialog:allow-open" names a single permission rather than the dialog's default set, so `message`
// and `save` stay refused.
std::vector<std::string> granted_permissions() {
    return {"core:default", "deep-link:default", "dialog:allow-open"};
}

// One pass over the pattern that stops at the first fault. An empty pattern is valid.
bool valid_window_pattern(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            // Steps over the escaped character, so "\[" does not open a class.
            if (++i >= pattern.size()) {
                return false;
            }
        } else if (pattern[i] == '[') {
            // `j` looks for the closing bracket, past a leading negation and a leading "]". In
            // "[]a]" the class closes at index 3, while "[]" and "[!]" run off the end and are
            // invalid.
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
                ++j;
            }
            if (j < pattern.size() && pattern[j] == ']') {
                ++j; // a "]" first in the class is a member
            }
            while (j < pattern.size() && pattern[j] != ']') {
                ++j;
            }
            if (j >= pattern.size()) {
                return false;
            }
            i = j;
        }
    }
    return true;
}

// The copies give `fnmatch` the null-terminated strings it needs, which a view does not promise.
// With no flags set, "*" also matches "/" and a leading dot, and case counts: "Main" does not
// match "main".
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    const std::string p(pattern);
    const std::string l(label);
    return ::fnmatch(p.c_str(), l.c_str(), 0) == 0;
}

// Checks the patterns before resolving anything, then expands each granted identifier depth first.
// The first failure ends the build with its error, so a partly filled authority is never returned.
util::Result<PermissionAuthority>
PermissionAuthority::build(std::vector<Catalogue> catalogues,
                           const std::vector<std::string>& granted,
                           const std::vector<std::string>& windows) {
    for (const auto& pattern : windows) {
        if (!valid_window_pattern(pattern)) {
            return util::fail("invalid window pattern `" + pattern + "`");
        }
    }
    PermissionAuthority authority;
    std::set<std::string> seen;
    // Resolves "<catalogue>:<permission>" (sets included) into allowed commands.
    std::function<util::Status(const std::string&)> grant = [&](const std::string& id) {
        // Marked before it is resolved, so an identifier met again succeeds at once. Without this,
        // sets that name each other would recurse without end.
        if (!seen.insert(id).second) {
            return util::Status{};
        }
        // Splits at the last colon because module names can contain one: "core:app:default" gives
        // "core:app" and "default", where the first colon would give the unknown permission
        // "app:default" of "core".
        const auto colon = id.rfind(':');
        if (colon == std::string::npos) {
            return util::Status(util::fail("unknown permission `" + id + "`"));
        }
        const std::string module = id.substr(0, colon);
        const std::string name = id.substr(colon + 1);
        const Catalogue* catalogue = find_catalogue(catalogues, module);
        if (catalogue == nullptr) {
            return util::Status(util::fail("unknown permission `" + id + "`"));
        }
        if (name == "default") {
            for (const auto& member : catalogue->default_set) {
                // A local member gets its module's name in front, so "allow-version" in "core:app"
                // becomes "core:app:allow-version". A member with a colon, such as
                // "core:window:default", is already complete.
                const std::string full =
                    member.find(':') == std::string::npos ? module + ":" + member : member;
                if (auto ok = grant(full); !ok) {
                    return ok;
                }
            }
            return util::Status{};
        }
        for (const auto& permission : catalogue->permissions) {
            if (permission.name != name) {
                continue;
            }
            for (const auto& command : permission.allows) {
                // The key must equal the text a page calls: "core:app:allow-version" yields
                // "plugin:app|version".
                const std::string full = "plugin:" + command_module(module) + "|" + command;
                // Several permissions may allow the same command; the later one replaces an equal
                // entry, so one remains per command.
                authority.allowed_.insert_or_assign(full, PermissionEntry{full, true, windows});
            }
            return util::Status{};
        }
        return util::Status(util::fail("unknown permission `" + id + "`"));
    };
    for (const auto& id : granted) {
        if (auto ok = grant(id); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // Moved last, since `grant` reads `catalogues` throughout the loop above.
    authority.catalogues_ = std::move(catalogues);
    return authority;
}

util::Status PermissionAuthority::admit(std::string_view command, std::string_view origin,
                                        std::string_view label) const {
    // Every refusal has the same text, so the caller cannot tell an unknown command from a wrong
    // origin or window.
    auto refuse = [&] {
        return util::fail("Command " + std::string(command) + " not allowed by ACL");
    };
    if (denied_.contains(command)) {
        return refuse();
    }
    auto it = allowed_.find(command);
    if (it == allowed_.end()) {
        return refuse();
    }
    const PermissionEntry& entry = it->second;
    // The origin must equal the page origin exactly. `build` sets `local_only` on every entry it
    // makes, so pages of another origin are refused even for a granted command.
    if (entry.local_only && origin != platform::desktop::page_origin) {
        return refuse();
    }
    // One matching pattern is enough. An entry with no patterns matches no window, so building
    // with an empty window list refuses every call.
    for (const auto& pattern : entry.windows) {
        if (window_pattern_matches(pattern, label)) {
            return {};
        }
    }
    return refuse();
}

} // namespace movanith::context
