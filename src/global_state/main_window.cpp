#include "global_state/main_window.hpp"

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
    if (event.kind() != RunEventKind::WindowCloseRequested || event.label() != main_window_label) {
        return;
    }
    event.prevent_close();
    if (auto window = app.window(main_window_label)) {
        (void)window->hide();
    }
}

util::Status setup_app(const App& app) {
    return show_main_window(app);
}

} // namespace movanith::global_state
