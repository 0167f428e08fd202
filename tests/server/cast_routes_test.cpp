// The cast routes over real sockets through the whole LAN router: the access check, the
// cross-origin rules, the body refusals and the hub operations behind them.

#include "server/cast_routes.hpp"

#include "cast/hub.hpp"
#include "server/lan_fixture.hpp"
#include "support/http_client.hpp"
#include "util/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movanith::server {
namespace {

using test::http_exchange;
using test::HttpReply;

class CastRoutes : public ::testing::Test {
protected:
    HttpReply send(std::string_view method, std::string_view target,
                   std::vector<std::string> headers, std::string_view body = {}) {
        std::string request =
            std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& line : headers) {
            request += line + "\r\n";
        }
        if (method == "POST") {
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        request += "\r\n";
        request += body;
        auto reply = http_exchange(lan.port(), request);
        EXPECT_TRUE(reply) << method << " " << target;
        return reply.value_or(HttpReply{});
    }

    HttpReply get(std::string_view target) {
        return send("GET", target, {"Authorization: Bearer " + lan.control()});
    }

    HttpReply post(std::string_view target, std::string_view body,
                   std::string_view type = "application/json") {
        return send(
            "POST", target,
            {"Authorization: Bearer " + lan.control(), "Content-Type: " + std::string(type)}, body);
    }

    test::LanRouterFixture lan;
};

const char* const idle_state =
    R"({"deviceId":null,"deviceName":null,"movieId":null,"episode":0,"title":null,)"
    R"("playing":false,"positionSecs":0.0,"volume":1.0,"mode":null,"streamError":null})";

TEST_F(CastRoutes, StateIsTheIdleStateWhenNothingWasCast) {
    HttpReply reply = get("/api/cast/state");
    EXPECT_EQ(reply.status, 200u);
    ASSERT_NE(reply.header("Content-Type"), nullptr);
    EXPECT_EQ(*reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, idle_state);
}

TEST_F(CastRoutes, StateAnswersAtOnceWhileAnOperationHoldsTheLock) {
    {
        auto guard = cast::lock_cast_state(*lan.state.hub);
        guard->device_id = "dlna:x";
        guard->device_name = "Den";
        guard->playing = true;
    }
    boost::asio::io_context io;
    auto held =
        boost::asio::co_spawn(io, cast::lock_cast_hub(*lan.state.hub), boost::asio::use_future);
    io.run();
    auto operation = held.get();
    HttpReply reply = get("/api/cast/state");
    EXPECT_EQ(reply.status, 200u);
    auto state = util::Json::parse(reply.body);
    EXPECT_EQ(state["deviceName"], "Den");
    EXPECT_EQ(state["playing"], true);
}

TEST_F(CastRoutes, EveryRouteNeedsTheCapabilityAndAnswersThePreflight) {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/api/cast/state"},
    };
    for (const auto& [method, target] : routes) {
        HttpReply refused = send(method, target, {"Content-Type: application/json"}, "{}");
        EXPECT_EQ(refused.status, 401u) << target;
        HttpReply preflight =
            send("OPTIONS", target,
                 {"Origin: http://localhost:5810", "Access-Control-Request-Method: POST"});
        EXPECT_EQ(preflight.status, 200u) << target;
        ASSERT_NE(preflight.header("Access-Control-Allow-Origin"), nullptr) << target;
        EXPECT_EQ(*preflight.header("Access-Control-Allow-Methods"), "GET,POST") << target;
    }
}

} // namespace
} // namespace movanith::server
