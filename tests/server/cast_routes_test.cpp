// The cast routes over real sockets through the whole LAN router: the access check, the
// cross-origin rules, the body refusals and the hub operations behind them.

#include "cast/hub.hpp"
#include "library/places.hpp"
#include "server/cast_routes.hpp"
#include "server/lan_fixture.hpp"
#include "support/airplay_fake.hpp"
#include "support/chromecast_peer.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "util/async_mutex.hpp"
#include "util/numbers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace movanith::server {
namespace {

using test::http_exchange;
using test::HttpReply;

// GoogleTest builds the fixture anew for each test, so lan and place start fresh. Requests go over
// the socket, while the setup helpers write straight into lan.state; a test can plant a receiver
// or a movie there and then see what the routes make of it.
class CastRoutes : public ::testing::Test {
protected:
    // Builds the request text by hand. Header lines are given without their line ending, which is
    // added here, and nothing is escaped. No capability is added either, which lets a test send a
    // request without one.
    HttpReply send(std::string_view method, std::string_view target,
                   std::vector<std::string> headers, std::string_view body = {}) {
        std::string request =
            std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& line : headers) {
            request += line + "\r\n";
        }
        // A POST announces its length even when the body is empty, so the server knows where it
        // ends. Other methods announce none, so a body passed with them would not count as part of
        // the request.
        if (method == "POST") {
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        request += "\r\n";
        request += body;
        auto reply = http_exchange(lan.port(), request);
        EXPECT_TRUE(reply) << method << " " << target;
        // The expectation above records a failed exchange but does not stop the test. The caller
        // then gets a default reply instead of touching an absent value.
        return reply.value_or(HttpReply{});
    }

    HttpReply get(std::string_view target) {
        return send("GET", target, {"Authorization: Bearer " + lan.control()});
    }

    // The content type is a parameter only so that a test can send a wrong one; the routes expect
    // application/json.
    HttpReply post(std::string_view target, std::string_view body,
                   std::string_view type = "application/json") {
        return send(
            "POST", target,
            {"Authorization: Bearer " + lan.control(), "Content-Type: " + std::string(type)}, body);
    }

    // A receiver in the hub's table, as discovery would have put it there.
    cast::CastDevice add_device(cast::CastProtocol protocol, std::uint16_t port) {
        cast::CastDevice device;
        device.address = "127.0.0.1:" + util::format_int(port);
        device.id = std::string(cast::cast_protocol_name(protocol)) + ":" + device.address;
        device.name = "Receiver " + device.address;
        device.protocol = protocol;
        // All three capabilities are claimed whatever the protocol, so when AirPlay refuses a
        // volume change the reason cannot be a flag left false here.
        device.capabilities = {true, true, true};
        device.online = true;
        // The table is keyed by the device's own id, made of protocol name and address. Adding the
        // same protocol and port again replaces the entry.
        lan.state.hub->devices[device.id] = device;
        return device;
    }

    // As if the LAN server of this router were running: the play routes need its address.
    void record_running_server() {
        // The routes run on the router's threads, hence the lock around the write. The recorded
        // port is the fixture's real one, because the play test looks for it in the URL handed to
        // the receiver.
        std::unique_lock lock(lan.state.control->server_info_mutex);
        lan.state.control->server_info =
            server::LanServerInfo{lan.state.capabilities, 1, lan.port()};
    }

    // Inserts a movie and returns its row id. Without children the column is NULL and the movie is
    // a single film; a series passes its episode paths as the text of a JSON array, such as
    // ["/e1.mp4","/e2.mp4"].
    std::int64_t add_movie(const std::string& relative_path,
                           const std::optional<std::string>& children = std::nullopt) {
        auto guard = library::lock_db(*lan.state.db);
        auto& connection = guard->connection();
        // The first call creates the place and later calls reuse it, so a test's movies share one
        // root. A failed insert leaves 0, and the next call tries again.
        if (place == 0) {
            place = library::insert_place(connection, "/m/Movies", std::nullopt).value_or(0);
        }
        auto statement = connection.prepare("INSERT INTO movie (title, relative_path, place_id, "
                                            "children_json) VALUES ('Film', ?1, ?2, ?3)");
        EXPECT_TRUE(statement->bind_text(1, relative_path));
        EXPECT_TRUE(statement->bind_int(2, place));
        EXPECT_TRUE(statement->bind_optional_text(
            3, children ? std::optional<std::string_view>(*children) : std::nullopt));
        EXPECT_TRUE(statement->run());
        // The database guard is still held, so no other user of the lock can insert a row in
        // between and change this id.
        return connection.last_insert_rowid();
    }

    // Exceptions are switched off, so a body that is not JSON becomes a discarded value instead of
    // throwing from the parse.
    static util::Json json(const HttpReply& reply) {
        return util::Json::parse(reply.body, nullptr, false);
    }

    test::LanRouterFixture lan;
    std::int64_t place = 0;
};

// The extra members are raw JSON text and must bring their own leading comma: ,"level":0.5 gives
// {"deviceId":"...","level":0.5}. The id is not escaped, so it must hold no quotes or backslashes.
std::string device_body(const cast::CastDevice& device, const std::string& more = "") {
    return R"({"deviceId":")" + device.id + "\"" + more + "}";
}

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
        // The guard sits in its own block so that it is released before the request, which has to
        // read the same state. Only the operation lock may still be held by then.
        auto guard = cast::lock_cast_state(*lan.state.hub);
        guard->device_id = "dlna:x";
        guard->device_name = "Den";
        guard->playing = true;
    }
    boost::asio::io_context io;
    auto held =
        boost::asio::co_spawn(io, cast::lock_cast_hub(*lan.state.hub), boost::asio::use_future);
    // The operation lock is free at this point, so the coroutine gets it and run returns with the
    // future ready; get does not block.
    io.run();
    // The result must stay in a named variable: it holds the operation lock until the test ends,
    // and a dropped temporary would free it before the request.
    auto operation = held.get();
    HttpReply reply = get("/api/cast/state");
    EXPECT_EQ(reply.status, 200u);
    auto state = util::Json::parse(reply.body);
    EXPECT_EQ(state["deviceName"], "Den");
    EXPECT_EQ(state["playing"], true);
}

TEST_F(CastRoutes, EveryRouteNeedsTheCapabilityAndAnswersThePreflight) {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/api/cast/state"}, {"GET", "/api/devices"},      {"POST", "/api/cast/select"},
        {"POST", "/api/cast/play"}, {"POST", "/api/cast/pause"},  {"POST", "/api/cast/stop"},
        {"POST", "/api/cast/seek"}, {"POST", "/api/cast/volume"},
    };
    for (const auto& [method, target] : routes) {
        // No capability is sent. An empty object would earn a 422 from a route such as select, so
        // a 401 also shows that access is checked before the body is parsed.
        HttpReply refused = send(method, target, {"Content-Type: application/json"}, "{}");
        EXPECT_EQ(refused.status, 401u) << target;
        // Browsers send no Authorization header with a preflight, so it has to succeed without
        // one. The answer is the same GET,POST for each route, whichever method that route takes.
        HttpReply preflight =
            send("OPTIONS", target,
                 {"Origin: http://localhost:5810", "Access-Control-Request-Method: POST"});
        EXPECT_EQ(preflight.status, 200u) << target;
        ASSERT_NE(preflight.header("Access-Control-Allow-Origin"), nullptr) << target;
        EXPECT_EQ(*preflight.header("Access-Control-Allow-Methods"), "GET,POST") << target;
    }
}

// Each case breaks a body in one way: a missing, mistyped, null or repeated member, a bare number,
// the wrong content type, cut-off JSON, or too many bytes. When both members of a play are
// missing, deviceId is the one named; movieId is reported once deviceId is there.
TEST_F(CastRoutes, BodiesAreRefusedByTheFrameworkBeforeAnyOperation) {
    struct Case {
        std::string target;
        std::string body;
        std::string type;
        unsigned status;
        std::string text; // the reply's opening words, the reason included where it matters
    };
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    // An explicit null differs from an absent member: "episode":null is refused here, while a play
    // without an episode is accepted. In the last case 2,097,152 letters plus 15 bytes of JSON
    // around them exceed the length limit; an id of half that size passes in the next test.
    const std::vector<Case> cases = {
        {"/api/cast/select", "{}", "application/json", 422, shape + "missing field `deviceId`"},
        {"/api/cast/play", "{}", "application/json", 422, shape + "missing field `deviceId`"},
        {"/api/cast/play", R"({"deviceId":"x"})", "application/json", 422,
         shape + "missing field `movieId`"},
        {"/api/cast/play", R"({"deviceId":"x","movieId":"7"})", "application/json", 422,
         shape + "movieId: invalid type"},
        {"/api/cast/play", R"({"deviceId":"x","movieId":7,"episode":null})", "application/json",
         422, shape + "episode: invalid type: null"},
        {"/api/cast/pause", "{}", "application/json", 422, shape + "missing field `deviceId`"},
        {"/api/cast/stop", R"({"deviceId":5})", "application/json", 422,
         shape + "deviceId: invalid type"},
        {"/api/cast/seek", R"({"deviceId":null})", "application/json", 422,
         shape + "deviceId: invalid type: null"},
        {"/api/cast/seek", R"({"deviceId":"x","positionSecs":"1"})", "application/json", 422,
         shape + "positionSecs: invalid type"},
        {"/api/cast/volume", R"({"deviceId":"x","deviceId":"y"})", "application/json", 422,
         shape + "duplicate field `deviceId`"},
        {"/api/cast/volume", "7", "application/json", 422, shape + "invalid type"},
        {"/api/cast/volume", R"({"deviceId":"x"})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"/api/cast/select", R"({"deviceId":)", "application/json", 400,
         "Failed to parse the request body as JSON"},
        {"/api/cast/select", R"({"deviceId":")" + std::string(2 * 1024 * 1024, 'a') + "\"}",
         "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (const Case& c : cases) {
        // The cut keeps the oversized body out of the failure output.
        SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
        HttpReply reply = post(c.target, c.body, c.type);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    }
    // Had any refused body reached an operation that changed the state, it would show here, since
    // the comparison comes after all the cases.
    EXPECT_EQ(cast::cast_state_snapshot(*lan.state.hub), cast::initial_cast_state());
}

TEST_F(CastRoutes, AnUnknownDeviceIsTheOperationsAnswerNotARefusal) {
    record_running_server();
    // The movie exists and the server is recorded, so the unknown device is the only thing left to
    // fail. Without the server record a play would answer 503 instead.
    const std::int64_t movie = add_movie("/a.mp4");
    // The id reaches the hub as it came, however long.
    const std::string long_id(1024 * 1024, 'd');
    // A body may also be an array giving the members by position: the device id comes first, and
    // for play the movie id follows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/cast/select", R"({"deviceId":"nobody"})"},
        {"/api/cast/select", R"({"deviceId":")" + long_id + "\"}"},
        {"/api/cast/select", R"(["nobody"])"},
        {"/api/cast/play", R"({"deviceId":"nobody","movieId":)" + util::format_int(movie) + "}"},
        {"/api/cast/play", R"(["nobody",)" + util::format_int(movie) + "]"},
        {"/api/cast/pause", R"({"deviceId":"nobody"})"},
        {"/api/cast/volume", R"(["nobody",1,0.5])"},
    };
    for (const auto& [target, body] : cases) {
        SCOPED_TRACE(target + " " + body.substr(0, 40));
        HttpReply reply = post(target, body);
        EXPECT_EQ(reply.status, 404u);
        EXPECT_EQ(json(reply)["kind"], "deviceNotFound");
        // Only the long-id body is over 1000 bytes, so its reply must hold all 1,048,576
        // characters. The others must return the 6 of "nobody".
        EXPECT_EQ(json(reply)["id"].get<std::string>().size(),
                  body.size() > 1000 ? long_id.size() : 6u);
    }
    // A known receiver that is not the session's: nothing is sent to it.
    test::AirPlayFake airplay;
    ASSERT_TRUE(airplay.listening());
    const cast::CastDevice device = add_device(cast::CastProtocol::AirPlay, airplay.port());
    // The device is in the table but was not selected, so the answer is 409 and not the 404 of an
    // unknown id.
    HttpReply control = post("/api/cast/stop", device_body(device));
    EXPECT_EQ(control.status, 409u);
    EXPECT_EQ(json(control)["kind"], "sessionChanged");
    EXPECT_TRUE(airplay.requests().empty());
}

TEST_F(CastRoutes, ControlsPassTheirNumbersAsTheyCameAndIgnoreTheOthers) {
    test::AirPlayFake airplay;
    ASSERT_TRUE(airplay.listening());
    const cast::CastDevice device = add_device(cast::CastProtocol::AirPlay, airplay.port());
    // Selecting makes this receiver the session's; without it the controls below would answer 409.
    ASSERT_EQ(post("/api/cast/select", device_body(device)).status, 200u);

    struct Case {
        std::string target;
        std::string more;
        std::string airplay_target;
        double position_secs; // the state's afterwards
    };
    // The order matters, because the state carries over. The seek to 12 is why the pause, which
    // ignores its own 99, still reports 12. For -1e308 the receiver is sent 0.000 while the state
    // keeps the number as it came.
    const std::vector<Case> cases = {
        {"/api/cast/seek", "", "/scrub?position=0.000", 0.0},
        {"/api/cast/seek", R"(,"positionSecs":12)", "/scrub?position=12.000", 12.0},
        {"/api/cast/pause", R"(,"positionSecs":99,"level":0.5)", "/rate?value=0.0", 12.0},
        {"/api/cast/seek", R"(,"positionSecs":-1e308)", "/scrub?position=0.000", -1e308},
        {"/api/cast/seek", R"(,"positionSecs":1e308,"level":-3)",
         "/scrub?position=" + util::format_fixed(1e308, 3), 1e308},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + c.more);
        // Counting from here leaves out whatever came before, so each control must cause exactly
        // one request.
        const std::size_t before = airplay.requests().size();
        HttpReply reply = post(c.target, device_body(device, c.more));
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(json(reply)["positionSecs"].get<double>(), c.position_secs);
        const auto requests = airplay.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, c.airplay_target);
    }
    // AirPlay has no volume: the receiver's refusal is the answer, and nothing changes.
    HttpReply volume = post("/api/cast/volume", device_body(device, R"(,"level":0.5)"));
    EXPECT_EQ(volume.status, 400u);
    EXPECT_EQ(json(volume)["kind"], "unsupported");
    // The state is fetched again because the refusal's body holds an error, not the state. The
    // volume must still be the initial 1.0, not the 0.5 that was asked for.
    EXPECT_EQ(json(get("/api/cast/state"))["volume"], 1.0);
}

TEST_F(CastRoutes, VolumeWithoutALevelIsZeroAndTheHubClampsWhatComes) {
    auto peer = test::ChromecastPeer::start({"idle"});
    ASSERT_TRUE(peer) << peer.error().message;
    const cast::CastDevice device = add_device(cast::CastProtocol::Chromecast, (*peer)->port());
    ASSERT_EQ(post("/api/cast/select", device_body(device)).status, 200u);
    // Levels are clamped to the range 0 to 1: 1e308 becomes 1.0, -1e308 becomes 0.0 and 0.25 stays
    // as it is.
    const std::vector<std::pair<std::string, double>> cases = {
        {"", 0.0},
        {R"(,"level":1e308)", 1.0},
        {R"(,"level":0.25,"positionSecs":40)", 0.25},
        {R"(,"level":-1e308)", 0.0},
    };
    for (const auto& [more, volume] : cases) {
        SCOPED_TRACE(more);
        HttpReply reply = post("/api/cast/volume", device_body(device, more));
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(json(reply)["volume"].get<double>(), volume);
        // The 0.25 case also sends a position of 40, which a volume change must ignore.
        EXPECT_EQ(json(reply)["positionSecs"].get<double>(), 0.0);
    }
    // The receiver logs a message apart from its reply: the last one can reach its log after
    // the route has answered.
    const auto set_volume = [](const std::vector<nlohmann::json>& events) {
        // The payload is searched as text. The empty defaults let events without these members
        // pass through uncounted instead of throwing.
        return std::ranges::count_if(events, [](const nlohmann::json& event) {
            return event.value("event", "") == "message" &&
                   event.value("payload", "").find("SET_VOLUME") != std::string::npos;
        });
    };
    const auto expected = static_cast<std::ptrdiff_t>(cases.size());
    EXPECT_TRUE((*peer)->wait_until(
        [&](const std::vector<nlohmann::json>& events) { return set_volume(events) >= expected; },
        std::chrono::seconds(60)))
        << "waited 60 s for " << expected << " SET_VOLUME messages in the receiver's log; it has "
        << set_volume((*peer)->events());
    // The wait above ends at four or more messages; this exact count also catches a volume sent
    // twice for one request.
    EXPECT_EQ(set_volume((*peer)->events()), expected);
}

TEST_F(CastRoutes, PlayPassesEpisodeZeroWhenAbsentAndAnswersTheReceiversRefusal) {
    test::AirPlayFake airplay;
    ASSERT_TRUE(airplay.listening());
    const cast::CastDevice device = add_device(cast::CastProtocol::AirPlay, airplay.port());
    const std::int64_t single = add_movie("/Single.mp4");
    // Two children make this a series with episodes 1 and 2.
    const std::int64_t series = add_movie("/Show", R"(["/e1.mp4","/e2.mp4"])");

    // Without a running server there is no address to give the receiver.
    HttpReply no_server =
        post("/api/cast/play", device_body(device, R"(,"movieId":)" + util::format_int(single)));
    // Device and movie both exist, so only the server record is missing. The play must fail before
    // anything is sent to the receiver.
    EXPECT_EQ(no_server.status, 503u);
    EXPECT_EQ(json(no_server)["kind"], "serverNotRunning");
    EXPECT_TRUE(airplay.requests().empty());

    record_running_server();
    struct Case {
        std::int64_t movie;
        std::string episode; // the member as sent, empty: absent
        unsigned status;
        std::int64_t state_episode; // 200: the state's; else the error's
    };
    // An absent episode is passed as 0. That selects a single film itself, but for a series the
    // state reports episode 1. Episodes count from 1, so 3 is past the end of two children, and a
    // single film has no episode 1.
    const std::vector<Case> cases = {
        {single, "", 200, 0},
        {single, R"(,"episode":0)", 200, 0},
        {single, R"(,"episode":1)", 404, 1},
        {series, "", 200, 1},
        {series, R"(,"episode":2)", 200, 2},
        {series, R"(,"episode":3)", 404, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(util::format_int(c.movie) + c.episode);
        HttpReply reply =
            post("/api/cast/play",
                 device_body(device, R"(,"movieId":)" + util::format_int(c.movie) + c.episode));
        ASSERT_EQ(reply.status, c.status) << reply.body;
        // State and error both name this member "episode", so one check covers both. In an error
        // it is the number that was asked for.
        EXPECT_EQ(json(reply)["episode"], c.state_episode) << reply.body;
        if (c.status != 200) {
            EXPECT_EQ(json(reply)["kind"], "episodeNotFound");
        }
    }
    // The play's Load carried the receiver URL on this server's port.
    const auto requests = airplay.requests();
    ASSERT_FALSE(requests.empty());
    // The receiver had no requests before the loop, so the first one belongs to the first case,
    // the single film.
    EXPECT_EQ(requests.front().target, "/play");
    // The path after the media capability is the place's root joined with the movie's relative
    // path: /m/Movies and /Single.mp4. The capability in the URL is the media one, not the control
    // one used for the request.
    EXPECT_NE(requests.front().body.find(":" + util::format_int(lan.port()) + "/cast-media/" +
                                         lan.media() + "/m/Movies/Single.mp4"),
              std::string::npos)
        << requests.front().body;

    airplay.set_scenario(test::AirPlayScenario::answer(403));
    HttpReply locked =
        post("/api/cast/play", device_body(device, R"(,"movieId":)" + util::format_int(single)));
    // The receiver's own 403 is not passed on: the route answers 409 with a kind that tells the
    // client to pair.
    EXPECT_EQ(locked.status, 409u);
    EXPECT_EQ(json(locked)["kind"], "pairingRequired");
    // The device is named by host alone, although its address in the table includes the port.
    EXPECT_EQ(json(locked)["device"], "127.0.0.1");
}

TEST_F(CastRoutes, StateAnswersWhileAPlayWaitsOnASilentReceiver) {
    record_running_server();
    const std::int64_t movie = add_movie("/Single.mp4");
    test::AirPlayFake silent(test::AirPlayScenario::of(test::AirPlayScenario::Kind::Silent));
    ASSERT_TRUE(silent.listening());
    const cast::CastDevice device = add_device(cast::CastProtocol::AirPlay, silent.port());
    std::mutex mutex;
    std::condition_variable arrived;
    bool loading = false;
    // The flag is set under the mutex and tested by the wait's predicate, so a request that
    // arrives before the wait begins is not missed.
    silent.on_request([&](const test::AirPlayRequest&) {
        std::lock_guard lock(mutex);
        loading = true;
        arrived.notify_all();
    });
    // A raw connection sends the play without waiting for its reply, which would not come while
    // the receiver is silent. It stays open while the state is read.
    test::RawConnection play(lan.port());
    ASSERT_TRUE(play.connected());
    const std::string body = device_body(device, R"(,"movieId":)" + util::format_int(movie));
    ASSERT_TRUE(play.send("POST /api/cast/play HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                          "Bearer " +
                          lan.control() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    {
        std::unique_lock lock(mutex);
        // Waiting until the receiver has the request proves that the play is under way. Otherwise
        // the state could be read before the play had started, and the test would show nothing.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return loading; }));
    }
    // The play holds the operation lock until its Load gives up; the state answers meanwhile.
    HttpReply reply = get("/api/cast/state");
    EXPECT_EQ(reply.status, 200u);
    // A play that has not finished loading must not show in the state, so the reply is still the
    // idle one.
    EXPECT_EQ(reply.body, idle_state);
}

// This test does without the CastRoutes fixture, whose router would be built before the body runs
// and so outside the namespace.
TEST(CastDeviceRoute, NoReceiverGivesAnEmptyListAndAnEmptyTable) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "a quiet network needs a namespace of its own";
    }
    auto quiet = test::Netns::create();
    ASSERT_TRUE(quiet);
    // The router's threads start inside the namespace, so discovery sees only its loopback.
    ASSERT_TRUE(test::in_netns(quiet->name(), [] {
        test::LanRouterFixture lan;
        // An entry left over from an earlier discovery. It must be gone from both the reply and
        // the table afterwards, which shows that a discovery replaces the table rather than adding
        // to it.
        cast::CastDevice stale;
        stale.id = "dlna:http://192.0.2.1/d.xml";
        lan.state.hub->devices[stale.id] = stale;
        auto reply = http_exchange(
            lan.port(),
            test::get_request("/api/devices", {"Authorization: Bearer " + lan.control()}),
            std::chrono::seconds(15));
        // A failed assertion here leaves only the lambda, not the whole test.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->body, "[]");
        EXPECT_EQ(*reply->header("Content-Type"), "application/json");
        EXPECT_TRUE(cast::lock_device_table(*lan.state.hub)->empty());
    }));
}

TEST(CastDeviceList, IsACompactArrayInDiscoveryOrder) {
    cast::CastDevice b;
    b.id = "airplay:10.0.0.7:7000";
    b.name = "B";
    b.protocol = cast::CastProtocol::AirPlay;
    b.address = "10.0.0.7:7000";
    // The copy keeps b's address and no other is set, so the expected text shows that address
    // under a's different id.
    cast::CastDevice a = b;
    a.id = "chromecast:10.0.0.6:8009";
    a.name = "A";
    a.protocol = cast::CastProtocol::Chromecast;
    // The flags stand for pause, seek and volume in that order; the false in the middle shows up
    // as "seek":false. b keeps the defaults, which are all false.
    a.capabilities = {true, false, true};
    a.online = true;
    // B goes in before A, so a list sorted by name would fail the comparison below.
    const auto reply = device_list_response({b, a});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(std::get<std::string>(reply.body),
              R"([{"id":"airplay:10.0.0.7:7000","name":"B","protocol":"airplay",)"
              R"("address":"10.0.0.7:7000","capabilities":{"pause":false,"seek":false,)"
              R"("volume":false},"online":false},{"id":"chromecast:10.0.0.6:8009","name":"A",)"
              R"("protocol":"chromecast","address":"10.0.0.7:7000","capabilities":)"
              R"({"pause":true,"seek":false,"volume":true},"online":true}])");
}

} // namespace
} // namespace movanith::server
