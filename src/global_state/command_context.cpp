/*
 * Packs the shared services and a set of callbacks into the one object through which commands
 * reach the application. Callbacks that need the application lock a weak handle on each call;
 * after its end they give the error `ended_text`, or do nothing in the case of the exit. The
 * autostart and URL callbacks work without it. The executor and the pool pointer own nothing, so
 * they are usable only while the application's io context and pool exist.
 */
#include "global_state/command_context.hpp"

#include "features/updater/app_updater.hpp"
#include "global_state/tray.hpp"
#include "media/cover_backfill.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop/opener.hpp"

#include <boost/asio/io_context.hpp>

namespace movanith::global_state {

namespace {

using platform::desktop::App;
using platform::desktop::AppCore;

constexpr std::string_view ended_text = "the application has ended";

// The desktop events of an application that may already be gone.
class WeakAppEvents final : public platform::AppEvents {
public:
    explicit WeakAppEvents(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

    util::Status emit(std::string_view name, const util::Json& payload) override {
        auto core = core_.lock();
        if (!core) {
            return util::fail(std::string(ended_text));
        }
        const App app(std::move(core));
        return app.emit(name, payload);
    }

private:
    std::weak_ptr<AppCore> core_;
};

// The weak handle is taken by value so that it lives in the coroutine's own frame; a reference
// could dangle once the calling lambda has returned. The lock is tried when the coroutine is first
// resumed, not when the command asks for it.
boost::asio::awaitable<util::Result<bool>> check_update_of(std::weak_ptr<AppCore> weak) {
    auto core = weak.lock();
    if (!core) {
        co_return util::fail(std::string(ended_text));
    }
    co_return co_await updater::check_update_command(App(std::move(core)));
}

} // namespace

std::shared_ptr<const commands::CommandContext>
make_command_context(const App& app, std::shared_ptr<library::LibraryDb> db,
                     std::shared_ptr<events::SseBus> bus, std::shared_ptr<cast::CastHub> hub,
                     std::shared_ptr<server::ServerControl> control) {
    // Copied into the callbacks below. Capturing `app` itself would close a circle of ownership,
    // as the application stores this context.
    std::weak_ptr<AppCore> weak = app.core_handle();
    auto context = std::make_shared<commands::CommandContext>();
    context->db = std::move(db);
    context->bus = std::move(bus);
    context->hub = std::move(hub);
    context->control = std::move(control);
    context->events = std::make_shared<WeakAppEvents>(weak);
    context->runtime = app.io().get_executor();
    context->pool = &app.blocking_pool();
    context->version = app.package_info().version;
    context->backfill = media::start_cover_backfill(); // for the program's lifetime
    context->app_data_dir = [weak]() -> util::Result<std::filesystem::path> {
        auto core = weak.lock();
        if (!core) {
            return util::fail(std::string(ended_text));
        }
        return App(std::move(core)).app_data_dir();
    };
    // Registered under the product name, with no extra launch arguments.
    const std::string name = app.package_info().name;
    // Each lambda keeps its own copy of the name, because the local ends with this function.
    context->autostart_is_enabled = [name] { return platform::autostart_is_enabled(name); };
    context->autostart_enable = [name] { return platform::autostart_enable(name); };
    context->autostart_disable = [name] { return platform::autostart_disable(name); };
    context->open_url = [](const std::string& url) { return platform::desktop::open_url(url); };
    context->check_update = [weak] { return check_update_of(weak); };
    // Without the application its exit is already under way.
    context->exit_app_now = [weak] {
        if (auto core = weak.lock()) {
            exit_app_now(App(std::move(core)));
        }
    };
    return context;
}

} // namespace movanith::global_state
