#pragma once

// What the window driver of the tests needs of a window beyond the program's own use: run a
// script in its page, take a picture, load another page. Main thread only; each callback runs
// once on the main thread.

#include "platform/desktop/app.hpp"
#include "platform/desktop/message_dialog.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::platform::desktop {

// Runs `body` as the body of an async function in the page's own world and hands back its
// result as JSON (a promise is awaited; undefined comes back as null).
void evaluate_in_page(const Window& window, const std::string& body,
                      std::function<void(util::Result<util::Json>)> done);

// Saves the visible part of the page as a PNG file.
void snapshot_page(const Window& window, const std::filesystem::path& png,
                   std::function<void(util::Status)> done);

// Saves what the X server shows where the window's view is, as a PNG file: unlike the page's
// own snapshot, it holds whatever the screen really has there (a box the view left unpainted, a
// toolkit popup over it).
util::Status capture_view_on_screen(const Window& window, const std::filesystem::path& png);

// A rectangle of a picture, in pixels from its top left corner.
struct PictureBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// How many pixels of `box` differ between two PNG files of the same size, in any colour channel
// by more than `tolerance` (0-255).
util::Result<std::size_t> count_changed_pixels(const std::filesystem::path& a,
                                               const std::filesystem::path& b, PictureBox box,
                                               int tolerance);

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
