#pragma once

// The dialog plug-in: the native file and folder chooser the page may open, and native message
// boxes in place of the page's alert and confirm.

#include "platform/desktop/app.hpp"
#include "platform/desktop/invoke.hpp"
#include "platform/desktop/run.hpp"
#include "util/error.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace movanith::platform::desktop {

struct OpenDialogOptions {
    std::string title;
    bool directory = false; // folders, else files
    bool multiple = false;
};

// The chosen absolute paths; none when the chooser was cancelled or chose nothing local. A path
// that is not valid UTF-8 is refused with a text: the page could not hand it back.
using OpenDialogAnswer = util::Result<std::optional<std::vector<std::string>>>;

// Main thread only: shows the chooser modal to the window `parent_label` (free when there is no
// such window) and returns at once; `answered` runs once on the main thread.
void show_open_dialog(const App& app, const std::string& parent_label,
                      const OpenDialogOptions& options,
                      std::function<void(OpenDialogAnswer)> answered);

// "plugin:dialog|open" {directory, multiple, title}: the chooser modal to the calling window;
// answers the path (a list with `multiple`), or null.
void dialog_open_command(const App& app, InvokeRequest request, InvokeReply reply);

// Registers the command and turns the page's alert and confirm into native message boxes.
Plugin dialog_plugin();

} // namespace movanith::platform::desktop
