/*
 * Brings the main window up, creating it if needed, and answers the event loop's exit and close
 * events. A close request for this window only hides it, so show_main_window can later find it by
 * its label and bring back the same window. The exit event is handled first and returns at once;
 * events of other kinds or for other windows are left untouched.
 */
#include "global_state/main_window.hpp"

#include "media/transcode/hls_session.hpp"
#include "server/exit_teardown.hpp"
#include "server/state.hpp"

namespace movanith::global_state {

using platform::desktop::App;
using platform::desktop::RunEvent;
using platform::desktop::RunEventKind;

platform::desktop::WindowOptions main_window_options() {
    return {
        .label = std::string(main_window_label),
        .page = "index.html",
        .title = "Movanith",
        .width = 1280,
        .height = 800,
        .min_width = 960,
        .min_height = 600,
    };
}

util::Status show_main_window(const App& app) {
    if (auto window = app.window(main_window_label)) {
        if (auto shown = window->show(); !shown) {
            return shown;
        }
        if (auto restored = window->unminimize(); !restored) {
            return restored;
        }
        return window->set_focus();
    }
    auto created = app.create_window(main_window_options());
    if (!created) {
        return std::unexpected(created.error());
    }
    return created->set_focus();
}

void run_event_handler(const App& app, RunEvent& event) {
    if (event.kind() == RunEventKind::Exit) {
        // Without a LAN server state (a failed setup) there is still no conversion to outlive us.
        if (auto control = app.try_state<server::ServerControl>()) {
            server::exit_teardown(*control);
        } else {
            transcode::end_hls_sessions_at_exit();
        }
        return;
    }
    if (event.kind() != RunEventKind::WindowCloseRequested || event.label() != main_window_label) {
        return;
    }
    // The close is refused before the hide is tried, so a failed hide leaves the window open
    // instead of losing it.
    event.prevent_close();
    if (auto window = app.window(main_window_label)) {
        (void)window->hide();
    }
}

} // namespace movanith::global_state
