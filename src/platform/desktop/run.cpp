#include "platform/desktop/run.hpp"

#include "platform/desktop/core.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

#include <malloc.h>

namespace movanith::platform::desktop {

void register_app_core(const std::shared_ptr<AppCore>& core);

namespace {

// glibc's own first mmap threshold, kept fixed.
constexpr int large_block_bytes = 128 * 1024;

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
    // Set here, before the runtime's threads start. The web process paints with the CPU unless
    // the user chose otherwise: painting through GL (the software one where there is no GPU) left
    // it about 250 MB larger once the library had been scrolled past 2,000 covers.
    set_web_view_variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    // glibc lifts its mmap threshold to the size of each large block freed: after the first
    // library list, large blocks came from the heap and stayed there once freed. With 20,000
    // titles the program held 93 MB more than with none (28 MB with a fixed threshold), and the
    // web process 525 MB after 2,000 covers (495 MB). A fixed threshold keeps large blocks
    // mapped, and each goes back to the system when freed.
    ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
    ::mallopt(M_TRIM_THRESHOLD, large_block_bytes);
    const std::string large_block_text = std::to_string(large_block_bytes);
    set_web_view_variable("MALLOC_MMAP_THRESHOLD_", large_block_text.c_str());
    set_web_view_variable("MALLOC_TRIM_THRESHOLD_", large_block_text.c_str());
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
