#include "platform/desktop/run.hpp"

#include "platform/desktop/core.hpp"
#include "util/log.hpp"

#include <cstdlib>

namespace movanith::platform::desktop {

void register_app_core(const std::shared_ptr<AppCore>& core);

namespace {

// "$APPDATA/<folder>/**" → "<folder>"; the only form of scope this program has.
util::Result<AssetFolder> asset_folder(std::string_view pattern) {
    constexpr std::string_view head = "$APPDATA/";
    constexpr std::string_view tail = "/**";
    if (!pattern.starts_with(head) || !pattern.ends_with(tail) ||
        pattern.size() <= head.size() + tail.size()) {
        return util::fail("asset scope `" + std::string(pattern) +
                          "` is not of the form $APPDATA/<folder>/**");
    }
    std::string folder(pattern.substr(head.size(), pattern.size() - head.size() - tail.size()));
    for (std::string_view part : {std::string_view(".."), std::string_view(".")}) {
        if (folder == part || folder.starts_with(std::string(part) + "/") ||
            folder.find("/" + std::string(part) + "/") != std::string::npos ||
            folder.ends_with("/" + std::string(part))) {
            return util::fail("asset scope `" + std::string(pattern) + "` leaves its folder");
        }
    }
    if (folder.find_first_of("*?[") != std::string::npos) {
        return util::fail("asset scope `" + std::string(pattern) +
                          "` has a wildcard in its folder");
    }
    return AssetFolder{std::move(folder)};
}

} // namespace

util::Result<App> build_app(AppSettings settings) {
    std::vector<AssetFolder> folders;
    for (const auto& pattern : settings.asset_scope) {
        auto folder = asset_folder(pattern);
        if (!folder) {
            return std::unexpected(folder.error());
        }
        folders.push_back(std::move(*folder));
    }
    // The web process paints with the CPU unless the user chose otherwise: painting through GL
    // (the software one where there is no GPU) left it about 250 MB larger once the library had
    // been scrolled past 2,000 covers. The web process takes it from our environment; it is set
    // here, before the runtime's threads start, because setenv is not safe beside them.
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    auto core = std::make_shared<AppCore>(std::move(settings));
    core->asset_folders = std::move(folders);
    if (auto started = start_gtk(*core); !started) {
        return std::unexpected(started.error());
    }
    register_app_core(core);
    App app(core);
    for (const auto& plugin : core->settings.plugins_in_order) {
        if (!plugin.setup) {
            continue;
        }
        if (auto ok = plugin.setup(app); !ok) {
            return util::fail_with("plug-in " + plugin.name, ok.error());
        }
    }
    return app;
}

int run_app(const App& app, RunEventHandler handler) {
    AppCore& core = app.core();
    core.on_event = std::move(handler);
    core.running = true;
    bool setup_failed = false;
    // The setup hook runs first thing in the loop, before any queued task.
    core.post([&] {
        if (core.settings.setup) {
            if (auto ok = core.settings.setup(app); !ok) {
                util::log_line("Failed to setup app: error encountered during setup hook: " +
                               ok.error().message);
                setup_failed = true;
                quit_loop();
                return;
            }
        }
        RunEvent ready(RunEventKind::Ready, {});
        if (core.on_event) {
            core.on_event(app, ready);
        }
    });
    watch_exit_signals();
    run_loop();
    core.ending = true;
    if (setup_failed) {
        destroy_all_windows(core);
        return 1;
    }
    RunEvent exit(RunEventKind::Exit, {}, core.exit_code);
    if (core.on_event) {
        core.on_event(app, exit);
    }
    destroy_all_windows(core);
    core.stop_runtime();
    return core.exit_code;
}

} // namespace movanith::platform::desktop
