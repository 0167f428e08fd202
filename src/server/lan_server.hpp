#pragma once

// The life of the LAN server: start_lan_server binds the first free port of 6600–6609 on all
// IPv4 interfaces, makes the capabilities, records the server in ServerControl and spawns
// lan_server_task, which serves until the one-shot shutdown trigger fires.

#include "http/message.hpp"
#include "http/server.hpp"
#include "server/lan_router.hpp"
#include "server/state.hpp"
#include "util/error.hpp"
#include "util/trigger.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace movanith::server {

// What the server takes from the running application.
struct LanServerServices {
    boost::asio::any_io_executor runtime;              // the asynchronous runtime
    boost::asio::thread_pool* blocking_pool = nullptr; // long jobs: probes, stream starts, casts
    // Short blocking steps of requests (file opens, library queries); null: the blocking pool.
    boost::asio::thread_pool* request_pool = nullptr;
    std::shared_ptr<library::LibraryDb> db;
    std::shared_ptr<events::SseBus> bus;
    std::shared_ptr<cast::CastHub> hub;
    std::shared_ptr<ServerControl> control;
    // The per-user application data folder; empty means platform::resolve_app_data_dir.
    std::function<util::Result<std::filesystem::path>()> app_data_dir;
};

struct LanServerOptions {
    std::uint16_t first_port = 6600;
    std::uint16_t port_count = 10;
    std::string bind_address = "0.0.0.0";
    int backlog = 128;
    http::ServerOptions http;
    LanRouterOptions router;
    // The capability source; empty means generate_capability.
    std::function<util::Result<Capability>()> generate;
};

// Starts the server once (nothing when one is recorded). A missing free port or a refused
// non-blocking switch is printed ("LAN server not started: …") and tolerated; a failure to
// resolve the data folder, create the "cover" folder or make a capability is returned, with the
// context "start LAN server".
util::Status start_lan_server(const LanServerServices& services,
                              const LanServerOptions& options = {});

// Serves `router` on the listener until the trigger fires (or its sender is dropped), or until
// accepting fails for good ("LAN server stopped: " and the cause on standard error), then clears
// `server_info` of `control` only while it still records this instance.
boost::asio::awaitable<void> lan_server_task(std::shared_ptr<platform::UniqueFd> listener,
                                             http::Handler router, util::TriggerReceiver shutdown,
                                             std::uint64_t instance_number,
                                             std::shared_ptr<ServerControl> control,
                                             http::ServerOptions options = {});

// Completes when the trigger fires or its sending half is dropped.
boost::asio::awaitable<void> lan_shutdown_signal(util::TriggerReceiver receiver);

// Fires the trigger (if any) and clears `server_info`, without waiting for the task.
void shutdown_lan_server(ServerControl& control);

} // namespace movanith::server
