#pragma once

// The window driver's look at a window's page: run a script in it, take its picture, read what
// the screen shows over it, compare two pictures. Main thread only; each callback runs once on
// the main thread.

#include "platform/desktop/app.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace movanith::driver {

// Runs `body` as the body of an async function in the page's own world and hands back its
// result as JSON (a promise is awaited; undefined comes back as null).
void evaluate_in_page(const platform::desktop::Window& window, const std::string& body,
                      std::function<void(util::Result<util::Json>)> done);

// Saves the visible part of the page as a PNG file.
void snapshot_page(const platform::desktop::Window& window, const std::filesystem::path& png,
                   std::function<void(util::Status)> done);

// Saves what the X server shows where the window's view is, as a PNG file: unlike the page's
// own snapshot, it holds whatever the screen really has there (a box the view left unpainted, a
// toolkit popup over it).
util::Status capture_view_on_screen(const platform::desktop::Window& window,
                                    const std::filesystem::path& png);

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

} // namespace movanith::driver
