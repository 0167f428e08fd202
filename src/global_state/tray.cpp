/*
 * Builds the notification-area icon and turns clicks on it into two actions, showing the main
 * window or ending the application. build_tray works out the menu once through tray_menu_entries,
 * then hands the desktop layer the icon, the entries and the two handlers. The handlers keep no
 * state: each gets the App with a menu id or an icon event and acts on that alone.
 */
#include "global_state/tray.hpp"

#include "global_state/main_window.hpp"
#include "server/lan_address.hpp"
#include "server/state.hpp"

namespace movanith::global_state {

using platform::desktop::App;
using platform::desktop::TrayMenuEntry;

std::vector<TrayMenuEntry> tray_menu_entries(const server::ServerControl& control,
                                             const platform::desktop::PackageInfo& package) {
    const auto address = server::lan_server_addr(control);
    const std::string status =
        address ? "Server running \u00b7 " + address->to_string() : "Server stopped";
    // The ids are the link to tray_menu_event, which compares them as plain strings;
    // "OpenMovanith" is also build_tray's activate_entry, so a rename has to reach those places
    // too. Status and AppVersion are disabled and have no branch there.
    return {
        {.id = "Status", .text = status, .enabled = false},
        {.id = "AppVersion", .text = package.name + " " + package.version, .enabled = false},
        {.id = {}, .text = {}, .enabled = true, .separator = true},
        {.id = "OpenMovanith", .text = "Open Movanith"},
        {.id = "Quit", .text = "Quit"},
    };
}

util::Status build_tray(const App& app) {
    auto icon = platform::desktop::default_window_icon(app);
    auto entries = tray_menu_entries(*app.state<server::ServerControl>(), app.package_info());
    if (!icon) {
        return util::fail("error when loading default tray icon");
    }
    return platform::desktop::build_tray_icon(
        app, {
                 .id = std::string(tray_id),
                 .icon = std::move(*icon),
                 .tooltip = app.package_info().name,
                 .menu = std::move(entries),
                 .menu_on_left_click = false,
                 .activate_entry = "OpenMovanith",
                 .on_menu = [](const App& app, const std::string& id) { tray_menu_event(app, id); },
                 .on_icon = tray_icon_click,
             });
}

void tray_menu_event(const App& app, std::string_view id) {
    if (id == "OpenMovanith") {
        (void)show_main_window(app);
    } else if (id == "Quit") {
        exit_app_now(app);
    }
}

void tray_icon_click(const App& app, const platform::desktop::TrayIconEvent& event) {
    using platform::desktop::ButtonState;
    using platform::desktop::MouseButton;
    using platform::desktop::TrayEventKind;
    // Testing for Up keeps the press half of a click from showing the window as well.
    if (event.kind == TrayEventKind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Up) {
        (void)show_main_window(app);
    }
}

void exit_app_now(const App& app) {
    app.exit(0);
}

} // namespace movanith::global_state
