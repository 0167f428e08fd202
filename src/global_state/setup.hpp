#pragma once

// The setup hook: the data folder, the library, the shared state, the LAN server, the update
// check and the main window, in that order, once the loop is ready.

#include "platform/desktop/app.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <string_view>

namespace movanith::global_state {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// A payload that is a JSON array of absolute URLs brings the main window forward; anything
// else does nothing. The URLs themselves are not used.
void surface_main_window_for_link(const platform::desktop::App& app, const util::Json& payload);

// Main thread, once. A fatal step's error is only its own context ("create app_data_dir",
// "open library db", "start LAN server", ...), or the framework's error for the window.
util::Status setup_app(const platform::desktop::App& app);

} // namespace movanith::global_state
