/*
 * Binds the update flow to the running desktop application. updater_context gathers what a run
 * needs into one UpdaterContext; the three coroutines each build a fresh one and pass it to the
 * overload of the same name that takes a context.
 */
#include "features/updater/app_updater.hpp"

#include "http/client.hpp"
#include "platform/paths.hpp"

namespace movanith::updater {

namespace {

// One client for every run: the system's trust, no proxy.
const http::Client& update_client() {
    // Built on first use and kept until the program exits, so the raw pointer stored in a context
    // outlasts the run using it.
    static const http::Client client;
    return client;
}

} // namespace

UpdaterContext updater_context(const platform::desktop::App& app) {
    UpdaterContext context;
    const util::Json* settings = app.plugin_config("updater");
    // A missing "updater" entry becomes a null value here, not an error; build_updater receives it
    // as it is.
    context.settings = settings != nullptr ? *settings : util::Json();
    context.running_version = app.package_info().version;
    context.target = platform::executable_path();
    context.client = &update_client();
    context.blocking = &app.blocking_pool();
    // The captures of a coroutine lambda live in the closure, not in the coroutine frame, so the
    // context holding show_dialog must outlive each awaited dialog.
    context.show_dialog = [app](platform::desktop::MessageDialog dialog)
        -> boost::asio::awaitable<platform::desktop::MessageAnswer> {
        platform::desktop::RunOnMain run_on_main = [app](std::function<void()> task) {
            app.run_on_main(std::move(task));
        };
        co_return co_await platform::desktop::show_message_dialog(std::move(run_on_main),
                                                                  std::move(dialog));
    };
    return context;
}

// The context is made before it is awaited: no temporary lives inside a co_await expression.
boost::asio::awaitable<util::Result<bool>> updater_flow(platform::desktop::App app) {
    UpdaterContext context = updater_context(app);
    co_return co_await updater_flow(std::move(context));
}

boost::asio::awaitable<void> update_check_task(platform::desktop::App app) {
    UpdaterContext context = updater_context(app);
    co_await update_check_task(std::move(context));
}

boost::asio::awaitable<util::Result<bool>> check_update_command(platform::desktop::App app) {
    UpdaterContext context = updater_context(app);
    co_return co_await check_update_command(std::move(context));
}

} // namespace movanith::updater
