/*
 * Decides which addresses may go to the user's default programs, and launches them through GIO.
 * Both the click test and the launch check the scheme against the same fixed list, so open_url
 * does not depend on its caller having checked. The plug-in only sets a flag on the core.
 */
#include "platform/desktop/opener.hpp"

#include "platform/desktop/core.hpp"
#include "platform/process.hpp"

#include <gio/gio.h>

#include <array>
#include <cctype>

namespace movanith::platform::desktop {

namespace {

std::string lower_scheme(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string scheme(uri.substr(0, colon));
    for (char& c : scheme) {
        // tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

} // namespace

bool external_scheme(std::string_view uri) {
    static constexpr std::array<std::string_view, 4> schemes = {"http", "https", "mailto", "tel"};
    const std::string scheme = lower_scheme(uri);
    for (const auto known : schemes) {
        if (scheme == known) {
            return true;
        }
    }
    return false;
}

util::Status open_url(const std::string& url) {
    if (!external_scheme(url)) {
        const std::string scheme = lower_scheme(url);
        return util::fail("refused to open " + (scheme.empty()
                                                    ? std::string("an address without a scheme")
                                                    : "a " + scheme + ": address"));
    }
    // A browser started for the link gets the user's environment, not the web view's settings.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const std::string& name : web_view_variable_names()) {
        g_app_launch_context_unsetenv(context, name.c_str());
    }
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    g_object_unref(context);
    if (!opened) {
        std::string message = error != nullptr ? error->message : "no program opened it";
        g_clear_error(&error);
        return util::fail(std::move(message));
    }
    return {};
}

bool opens_outside(const LinkClick& click) {
    // Button 0: the link was activated from the keyboard, which counts as a plain left click.
    if (!click.link || click.button > 1 || !external_scheme(click.uri)) {
        return false;
    }
    // Alt and Meta rule out only the plain click on a new-window link. With Ctrl or Shift held
    // they do not matter: Ctrl+Alt on an ordinary link gives true, Alt alone on a "_blank" link
    // gives false.
    return (click.new_window && !click.meta && !click.alt) || click.ctrl || click.shift;
}

Plugin opener_plugin() {
    return {"opener", [](const App& app) {
                app.core().open_links_outside = true;
                return util::Status{};
            }};
}

} // namespace movanith::platform::desktop
