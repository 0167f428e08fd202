/*
 * Keeps one process as the running instance and passes later launches to it through a socket.
 * check_single_instance either sends this launch away and yields an exit code, or starts a
 * listener that feeds a LaunchQueue; attach_single_instance then gives the queue its App and
 * empties it. Both sides touch the queue only under its mutex, and forward_on_main moves the
 * window and link work to the main thread. The first launch's own link takes another path: it is
 * read once and answered by a plug-in command.
 */
#include "global_state/second_launch.hpp"

#include "global_state/main_window.hpp"
#include "global_state/setup.hpp"
#include "platform/single_instance.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace movanith::global_state {

using platform::desktop::App;

namespace {

// Launches wait here until the application can take them.
struct LaunchQueue {
    // Guards both fields below. Once `app` is set, nothing more is added to `waiting`.
    std::mutex mutex;
    std::optional<App> app;
    std::vector<platform::SecondLaunch> waiting;
};

void forward_on_main(const App& app, platform::SecondLaunch launch) {
    // The task may run after this call has returned, so it owns copies of the handle and the
    // launch.
    app.run_on_main([app, launch = std::move(launch)] {
        forward_second_instance_links(app, launch.args, launch.cwd);
    });
}

} // namespace

class SingleInstance {
public:
    platform::InstanceClaim claim;
    std::shared_ptr<LaunchQueue> queue = std::make_shared<LaunchQueue>();
    // Declared last and so destroyed first: the listener goes before the claim whose socket it
    // uses.
    std::unique_ptr<platform::LaunchListener> listener;
};

std::optional<std::string> first_app_link(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.size() >= app_link_prefix.size() &&
            std::string_view(arg).substr(0, app_link_prefix.size()) == app_link_prefix) {
            return arg;
        }
    }
    return std::nullopt;
}

void forward_second_instance_links(const LaunchTarget& target, const std::vector<std::string>& args,
                                   std::string_view) {
    (void)target.show_main_window();
    if (auto link = first_app_link(args)) {
        (void)target.emit(deep_link_event, util::Json::array({*link}));
    }
}

void forward_second_instance_links(const App& app, const std::vector<std::string>& args,
                                   std::string_view cwd) {
    const LaunchTarget target{
        [&app] { return show_main_window(app); },
        [&app](std::string_view event, const util::Json& payload) {
            return app.emit(event, payload);
        },
    };
    forward_second_instance_links(target, args, cwd);
}

util::Json current_links(const std::vector<std::string>& args) {
    if (auto link = first_app_link(args)) {
        return util::Json::array({util::lossy_utf8(*link)});
    }
    return nullptr;
}

void register_deep_link_commands(const App& app, std::vector<std::string> args) {
    app.register_plugin_command(
        std::string(get_current_command),
        [links = current_links(args)](const App&, platform::desktop::InvokeRequest,
                                      platform::desktop::InvokeReply reply) {
            reply.resolve(links);
        });
}

InstanceCheck check_single_instance(const std::vector<std::string>& args) {
    // Gives neither an exit code nor an instance, so the caller runs on and has nothing to attach.
    auto unavailable = [](const util::Error& error) {
        util::log_line("single instance not available: " + error.message);
        return InstanceCheck{};
    };
    auto dir = platform::instance_dir();
    if (!dir) {
        return unavailable(dir.error());
    }
    auto claim = platform::claim_instance(*dir);
    if (!claim) {
        return unavailable(claim.error());
    }
    if (!claim->first) {
        std::error_code ec;
        // The error_code form does not throw; if the folder cannot be read, an empty text is sent
        // in its place.
        const std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (auto sent = platform::send_launch(claim->socket, {args, ec ? "" : cwd.string()});
            !sent) {
            util::log_line("could not reach the running Movanith: " + sent.error().message);
            return InstanceCheck{1, nullptr};
        }
        return InstanceCheck{0, nullptr};
    }
    auto instance = std::make_shared<SingleInstance>();
    instance->claim = std::move(*claim);
    // A launch can arrive as soon as the listener starts, before there is an App. The callback
    // shares ownership of the queue, so it does not depend on the SingleInstance object.
    auto listener = platform::LaunchListener::start(
        instance->claim.socket, [queue = instance->queue](platform::SecondLaunch launch) {
            std::lock_guard lock(queue->mutex);
            if (queue->app) {
                forward_on_main(*queue->app, std::move(launch));
            } else {
                queue->waiting.push_back(std::move(launch));
            }
        });
    if (!listener) {
        // The lock stays ours: a later launch then fails to reach us instead of starting a
        // second instance.
        util::log_line("single instance not available: " + listener.error().message);
        return InstanceCheck{std::nullopt, instance};
    }
    instance->listener = std::move(*listener);
    return InstanceCheck{std::nullopt, instance};
}

void attach_single_instance(SingleInstance& instance, const App& app) {
    // Held across both the setting of `app` and the loop: with A and B waiting, a launch C
    // arriving now blocks in the callback and is handed on after them.
    std::lock_guard lock(instance.queue->mutex);
    instance.queue->app = app;
    for (auto& launch : instance.queue->waiting) {
        forward_on_main(app, std::move(launch));
    }
    instance.queue->waiting.clear();
}

} // namespace movanith::global_state
