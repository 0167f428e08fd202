#pragma once

// The notification-area icon: its menu (status line, version, "Open Movanith", "Quit"), what its
// clicks do, and the one way the application is asked to end.

#include "platform/desktop/app.hpp"
#include "platform/desktop/tray.hpp"
#include "util/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace movanith::server {
struct ServerControl;
}

namespace movanith::global_state {

inline constexpr std::string_view tray_id = "main";

// The five entries top to bottom. The status line is worked out once from the LAN server's
// address and never changed afterwards.
std::vector<platform::desktop::TrayMenuEntry>
tray_menu_entries(const server::ServerControl& control,
                  const platform::desktop::PackageInfo& package);

// Builds the icon (main thread, once): "error when loading default tray icon" without a default
// window icon, else the desktop layer's error.
util::Status build_tray(const platform::desktop::App& app);

// The menu's handler: "OpenMovanith" shows the window, "Quit" ends the application, any other
// id does nothing.
void tray_menu_event(const platform::desktop::App& app, std::string_view id);

// The icon's handler: the left button released shows the window; nothing else does anything.
void tray_icon_click(const platform::desktop::App& app,
                     const platform::desktop::TrayIconEvent& event);

// Asks the loop to end the application with exit code 0; the exit teardown runs once on the way
// out, however many roads (tray, command, signal) ask. Safe from any thread.
void exit_app_now(const platform::desktop::App& app);

} // namespace movanith::global_state
