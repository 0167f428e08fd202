#include "global_state/setup.hpp"

#include "cast/hub.hpp"
#include "cast/session/poller.hpp"
#include "events/sse_bus.hpp"
#include "features/updater/app_updater.hpp"
#include "global_state/command_context.hpp"
#include "global_state/main_window.hpp"
#include "global_state/tray.hpp"
#include "library/database.hpp"
#include "media/transcode/hls_session.hpp"
#include "server/lan_server.hpp"
#include "server/state.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/parse.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace movanith::global_state {

namespace {

using platform::desktop::App;

bool is_list_of_absolute_urls(const util::Json& payload) {
    if (!payload.is_array()) {
        return false;
    }
    // An absolute URL may carry a fragment ("movanith://library#top"); a relative reference
    // never counts.
    for (const auto& element : payload) {
        if (!element.is_string() ||
            !boost::urls::parse_uri(element.get_ref<const std::string&>())) {
            return false;
        }
    }
    return true;
}

// The context of a fatal step, kept apart from its cause: the message is the context alone.
util::Status fatal(std::string_view context) {
    return util::fail(std::string(context));
}

} // namespace

void surface_main_window_for_link(const App& app, const util::Json& payload) {
    if (!is_list_of_absolute_urls(payload)) {
        return;
    }
    if (auto shown = show_main_window(app); !shown) {
        util::log_line("failed to surface main window for deep link: " + shown.error().message);
    }
}

util::Status setup_app(const App& app) {
    // The listener lives as long as the application; it holds the core weakly so that it does
    // not keep the application alive by itself.
    (void)app.listen(deep_link_event,
                     [core = std::weak_ptr(app.core_handle())](const util::Json& payload) {
                         if (auto alive = core.lock()) {
                             surface_main_window_for_link(App(alive), payload);
                         }
                     });

    auto dir = app.app_data_dir();
    if (!dir) {
        return fatal("resolve app_data_dir");
    }
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
        return fatal("create app_data_dir");
    }
    auto db = library::open_library_database(*dir);
    if (!db) {
        return fatal("open library db");
    }

    auto bus = std::make_shared<events::SseBus>();
    auto control = std::make_shared<server::ServerControl>();
    auto hub = std::make_shared<cast::CastHub>();
    app.manage(*db);
    app.manage(bus);
    app.manage(control);
    app.manage(hub);
    app.manage(make_command_context(app, *db, bus, hub, control));

    transcode::remove_stale_hls_root();

    server::LanServerServices services;
    services.runtime = app.io().get_executor();
    services.blocking_pool = &app.blocking_pool();
    services.request_pool = &app.request_pool();
    services.db = *db;
    services.bus = bus;
    services.hub = hub;
    services.control = control;
    services.app_data_dir = [app] { return app.app_data_dir(); };
    server::LanServerOptions options;
    options.router.desktop_origins = {std::string(platform::desktop::page_origin)};
    if (auto started = server::start_lan_server(services, options); !started) {
        return fatal("start LAN server");
    }

    // Detached and never stopped: it follows casts until the process ends. On a strand, like every
    // task of the runtime: its time limits race branches that would else complete on two io
    // threads at once, and cancellation slots are not thread-safe.
    boost::asio::co_spawn(boost::asio::make_strand(app.io()),
                          session::position_poller(hub, *db, bus, app.blocking_pool()),
                          boost::asio::detached);

    if (auto tray = build_tray(app); !tray) {
        return tray;
    }

    // Detached: it ends by itself after its one round.
    boost::asio::co_spawn(boost::asio::make_strand(app.io()), updater::update_check_task(app),
                          boost::asio::detached);

    return show_main_window(app);
}

} // namespace movanith::global_state
