#pragma once

// Building and running the desktop application: what the program hands the layer (its pages,
// their policy, the permission check, the command handler and the setup hook) and the run events
// the loop reports.

#include "platform/desktop/app.hpp"
#include "platform/desktop/invoke.hpp"
#include "platform/runtime_sizes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::platform::desktop {

// An RGBA picture, rows top first.
struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

enum class RunEventKind {
    Ready,                // the loop runs; the setup hook has just returned successfully
    ExitRequested,        // App::exit was called
    Exit,                 // the loop's last event
    WindowCloseRequested, // the user asked to close the window `label`
    WindowDestroyed,      // the window `label` is gone
};

class RunEvent {
public:
    RunEvent(RunEventKind kind, std::string label, int exit_code = 0)
        : kind_(kind), label_(std::move(label)), exit_code_(exit_code) {}

    RunEventKind kind() const { return kind_; }
    const std::string& label() const { return label_; }
    int exit_code() const { return exit_code_; }

    // For WindowCloseRequested: the window stays open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    RunEventKind kind_;
    std::string label_;
    int exit_code_;
    bool close_prevented_ = false;
};

using RunEventHandler = std::function<void(const App&, RunEvent&)>;

// The program's own commands (names without "plugin:"). Called on the main thread.
using CommandHandler = std::function<void(const App&, InvokeRequest, InvokeReply)>;

// Called once on the main thread when the loop is ready. Its error's message is printed after
// "Failed to setup app: error encountered during setup hook: ", so it should be the outermost
// context only.
using SetupHook = std::function<util::Status(const App&)>;

// Whether a "plugin:" command may run for a page of `origin` in the window `label`; the error
// is the page's rejection text.
using AdmissionCheck = std::function<util::Status(std::string_view command, std::string_view origin,
                                                  std::string_view label)>;

// The pages: their bytes by key ("/" + path) and the content-security policy of an HTML page.
struct PageSource {
    std::function<std::optional<std::string>(std::string_view key)> file;
    std::function<std::string(std::string_view key)> policy;
};

// A plug-in: its name and what it sets up on the application once GTK and the runtime run,
// before the setup hook. Plug-ins are set up in the order given.
struct Plugin {
    std::string name;
    std::function<util::Status(const App&)> setup; // may be empty
};

struct AppSettings {
    PackageInfo package;
    std::vector<Plugin> plugins_in_order;
    PageSource pages;
    AdmissionCheck admit;
    // Folders the asset scheme may read, each "$APPDATA/<folder>/**".
    std::vector<std::string> asset_scope;
    util::Json plugins = util::Json::object(); // plug-in name → its settings
    std::optional<Icon> default_icon;
    CommandHandler commands;
    SetupHook setup;
    // The runtime's shape; the defaults fit this machine (platform/runtime_sizes.hpp).
    std::size_t io_threads = machine_runtime_sizes().io_threads;
    std::size_t blocking_threads = machine_runtime_sizes().job_threads;
    std::size_t request_threads = machine_runtime_sizes().request_threads;
};

// Starts GTK (failing without a display) and the runtime. The loop does not run yet.
util::Result<App> build_app(AppSettings settings);

// Runs the loop on the calling (main) thread: the setup hook once, then every run event through
// `handler`, until the application exits. Returns the exit code: the one requested, or 1 when
// the setup hook failed.
int run_app(const App& app, RunEventHandler handler);

} // namespace movanith::platform::desktop
