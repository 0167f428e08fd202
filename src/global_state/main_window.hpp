#pragma once

// The main window "Main": shown (created when missing), and hidden instead of closed.

#include "platform/desktop/app.hpp"
#include "platform/desktop/run.hpp"
#include "util/error.hpp"

#include <string_view>

namespace movanith::global_state {

inline constexpr std::string_view main_window_label = "Main";

// The window "Main" as it is created: the desktop page, title, size and smallest size.
platform::desktop::WindowOptions main_window_options();

// An existing "Main" is shown, restored and focused (the first failing request ends it); a
// missing one is created and focused. Main thread only.
util::Status show_main_window(const platform::desktop::App& app);

// The run-event callback: a close request of exactly "Main" is refused and the window hidden
// (page, state and connections kept); other windows close; at the loop's last event every HLS
// conversion ends and the LAN server is told to stop, without waiting for anything; every other
// event passes.
void run_event_handler(const platform::desktop::App& app, platform::desktop::RunEvent& event);

} // namespace movanith::global_state
