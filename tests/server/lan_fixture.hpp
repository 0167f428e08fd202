#pragma once

// One LAN router over a fresh library in a temporary folder, served on 127.0.0.1 (any port) by
// the real server loop, with the capabilities at hand for the requests of a test.

#include "cast/hub.hpp"
#include "events/sse_bus.hpp"
#include "http/http_fixture.hpp"
#include "library/database.hpp"
#include "server/capability.hpp"
#include "server/lan_router.hpp"
#include "server/media_files.hpp"
#include "server/state.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace movanith::test {

inline server::LanRouterState make_lan_state(const std::filesystem::path& app_dir) {
    std::filesystem::create_directories(app_dir / "cover");
    server::LanRouterState state;
    state.cover_dir = app_dir / "cover";
    auto db = library::open_library_database(app_dir);
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    state.db = db ? *db : nullptr;
    state.bus = std::make_shared<events::SseBus>();
    state.hub = std::make_shared<cast::CastHub>();
    state.control = std::make_shared<server::ServerControl>();
    state.media_roots = std::make_shared<server::MediaRootCache>();
    auto capability = [] {
        auto made = server::generate_capability();
        EXPECT_TRUE(made);
        return made ? *made : server::Capability{};
    };
    state.capabilities = {capability(), capability(), capability()};
    return state;
}

class LanRouterFixture {
public:
    explicit LanRouterFixture(server::LanRouterOptions options = {},
                              http::ServerOptions server_options = {})
        : state(make_lan_state(dir / "app")),
          served(server::build_lan_router(state, pool, options), server_options) {}
    // A blocking job still finishing holds the server's executor: the server's io_context must
    // outlive it.
    ~LanRouterFixture() { pool.join(); }

    std::uint16_t port() const { return served.port(); }
    const std::string& control() const { return state.capabilities.control_capability.value; }
    const std::string& media() const { return state.capabilities.media_capability.value; }
    const std::string& desktop() const { return state.capabilities.desktop_sse_capability.value; }

    TempDir dir{"movanith-lan"};
    boost::asio::thread_pool pool{1};
    server::LanRouterState state;
    ServedHandler served;
};

} // namespace movanith::test
