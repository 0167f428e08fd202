#pragma once

// What the window driver of the tests needs of the desktop layer beyond the program's own use:
// a window's web view, loading another page, the open message dialogs, the tray icon. Main
// thread only; each callback runs once on the main thread.

#include "platform/desktop/app.hpp"
#include "platform/desktop/message_dialog.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct _WebKitWebView;

namespace movanith::platform::desktop {

// The web view of an open window (null once it is closed), for the driver's scripts and
// pictures.
_WebKitWebView* web_view_of(const Window& window);

// Loads the page file `page` (a key without the leading "/") of the page scheme.
void load_page(const Window& window, const std::string& page);

// Calls `done` once the page's current load has finished (at once when it has).
void when_loaded(const Window& window, std::function<void()> done);

// The message dialogs open now, oldest first, with the text each shows.
struct ShownMessageDialog {
    std::string title;
    std::string text;
};
std::vector<ShownMessageDialog> shown_message_dialogs();

// Presses the button of `answer` in the open dialog `index` of that list; Closed closes it as the
// window manager does.
util::Status answer_message_dialog(std::size_t index, MessageAnswer answer);

// The tray icon `id` as the toolkit holds it: "backend" ("status-icon" or "indicator"),
// "tooltip", "menu" (entries with "id", "text", "enabled", or "separator"), "menu_visible", and
// for a status icon "embedded" and its "geometry" on the screen.
util::Result<util::Json> tray_state(const App& app, std::string_view id);

} // namespace movanith::platform::desktop
