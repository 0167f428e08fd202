#pragma once

// The records of one running LAN server: its control object (shared application state), the
// capabilities of its start and the state its router hands to every route.

#include "cast/hub.hpp"
#include "events/sse_bus.hpp"
#include "library/database.hpp"
#include "server/capability.hpp"
#include "server/media_files.hpp"
#include "util/trigger.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace movanith::server {

// The three capabilities of one server start, made anew at each start.
struct LanCapabilities {
    Capability control_capability;     // Bearer token or the access cookie of the phone pages
    Capability media_capability;       // first path segment of the receiver URLs
    Capability desktop_sse_capability; // the `desktop` query parameter of /api/sse only
};

// What ServerControl holds while a server runs.
struct LanServerInfo {
    LanCapabilities server_capabilities; // a copy of those in the router state
    std::uint64_t instance_number = 0;   // 1 for the first start
    std::uint16_t bound_port = 0;
};

// Whether a LAN server runs, and on which port. The two locks are never held together, nor
// across a wait or a call that can fail.
struct ServerControl {
    mutable std::shared_mutex server_info_mutex;
    std::optional<LanServerInfo> server_info; // empty while no server runs

    std::mutex shutdown_trigger_mutex;
    std::optional<util::TriggerSender> shutdown_trigger;

    // Incremented once per start; the ending task of an older instance compares it.
    std::atomic<std::uint64_t> instance_counter{0};
};

// A copy of the running server's record, read under the read lock; nothing while none runs.
std::optional<LanServerInfo> lan_server_info(const ServerControl& control);

// What the router hands to every route: one value per server start, every member a shared
// handle or an immutable value.
struct LanRouterState {
    std::filesystem::path cover_dir; // the application data folder joined with "cover"
    LanCapabilities capabilities;    // the same values as in LanServerInfo
    std::shared_ptr<library::LibraryDb> db;
    std::shared_ptr<events::SseBus> bus;
    std::shared_ptr<cast::CastHub> hub;
    std::shared_ptr<ServerControl> control;
    std::shared_ptr<MediaRootCache> media_roots; // starts empty, time-to-live 2 s
};

} // namespace movanith::server
