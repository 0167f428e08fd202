#pragma once

// One notification-area icon with a menu. Where the X11 display has an XEmbed tray (an owner of
// "_NET_SYSTEM_TRAY_S<screen>") it is a GtkStatusIcon, which reports every click; elsewhere
// (Wayland included) an ayatana indicator, where the host decides what a click does: there the
// entry named `activate_entry` is the indicator's secondary-activate target. Main thread only.

#include "platform/desktop/app.hpp"
#include "platform/desktop/run.hpp"
#include "util/error.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace movanith::platform::desktop {

struct TrayMenuEntry {
    std::string id; // empty for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;
};

enum class TrayEventKind { Click, DoubleClick };
enum class MouseButton { Left, Right, Middle, Other };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Down;
};

struct TrayOptions {
    std::string id;
    Icon icon;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    bool menu_on_left_click = true;
    std::string activate_entry; // indicator only; empty: none
    std::function<void(const App&, const std::string& id)> on_menu;
    std::function<void(const App&, const TrayIconEvent&)> on_icon;
};

// The application's default window icon, if the configuration has one.
std::optional<Icon> default_window_icon(const App& app);

// Builds the icon and keeps it until the application ends. Fails for a second icon of the same
// id, a malformed picture or a menu the toolkit refuses.
util::Status build_tray_icon(const App& app, TrayOptions options);

} // namespace movanith::platform::desktop
