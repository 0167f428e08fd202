#pragma once

// What the commands see of the application: the shared state, the runtime and the few
// operations of the desktop shell they call. Filled once from the desktop layer's handle, so the
// commands and their tests need no window.

#include "cast/hub.hpp"
#include "events/sse_bus.hpp"
#include "library/database.hpp"
#include "library/refresh.hpp"
#include "media/cover_backfill.hpp"
#include "platform/app_events.hpp"
#include "server/lan_address.hpp"
#include "server/state.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace movanith::commands {

struct CommandContext {
    std::shared_ptr<library::LibraryDb> db;
    std::shared_ptr<events::SseBus> bus;
    std::shared_ptr<cast::CastHub> hub;
    std::shared_ptr<server::ServerControl> control;
    std::shared_ptr<platform::AppEvents> events; // the desktop events

    boost::asio::any_io_executor runtime;     // the task commands run here
    boost::asio::thread_pool* pool = nullptr; // slow work of the task commands

    std::string version; // of the application configuration
    // The per-user application data folder (the cover backfill's covers live below it).
    std::function<util::Result<std::filesystem::path>()> app_data_dir;
    // Where a refresh hands its new movies to the cover backfill.
    std::shared_ptr<media::CoverBackfillChannel> backfill;

    // The LAN address choice behind the server links.
    server::LanAddressQueries lan_queries = server::system_lan_address_queries();

    // Operations of the desktop shell. A command whose operation is not supplied is not offered:
    // its name answers like an unknown one.
    std::function<void()> exit_app_now;
    std::function<util::Result<bool>()> autostart_is_enabled;
    std::function<util::Status()> autostart_enable;
    std::function<util::Status()> autostart_disable;
    // Hands an URL to the system's default handler.
    std::function<util::Status(const std::string& url)> open_url;
    std::function<boost::asio::awaitable<util::Result<bool>>()> check_update;

    // The refresh as it runs on a worker of the pool.
    std::function<util::Result<library::RefreshSummary>(library::LibraryDb&, platform::AppEvents&)>
        refresh_job = library::refresh_library_task;
};

} // namespace movanith::commands
