// Casting end to end, as a phone drives it: the LAN server as the program runs it (the harness)
// in namespace A over ffmpeg-made clips, curl as the phone there, and real receivers in
// namespace B (gmediarender, the Cast v2 receiver, an AirPlay fake and one that wants pairing).
// The receivers' side is checked through their own interfaces (SOAP, the receiver's log).

#include "cast/dlna/control.hpp"
#include "cast/dlna/upnp.hpp"
#include "platform/process.hpp"
#include "support/cast_peers.hpp"
#include "support/eventually.hpp"
#include "support/lan_harness.hpp"
#include "support/media_clips.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace movanith {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Reply {
    unsigned status = 0;
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

// Runs `body` to its end on an io_context of a thread inside namespace `ns`: every socket it
// opens is one of that namespace.
template <class T>
std::optional<T> inside(const std::string& ns, std::function<asio::awaitable<T>()> body) {
    std::optional<T> out;
    test::in_netns(ns, [&] {
        asio::io_context io;
        auto done = asio::co_spawn(io, body(), asio::use_future);
        io.run();
        out = done.get();
    });
    return out;
}

// Receivers and the server are asked at most every 200 ms: each look is a request.
constexpr std::chrono::milliseconds look_interval = 200ms;

class CastE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::running_as_root()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        places = dir / "places";
        test::ClipSpec ten = test::h264_aac_mp4();
        ten.seconds = 10.0;
        ten.extra_args = {"-g", "25"};
        ASSERT_TRUE(test::copy_clip(ten, places / clip_name));
        test::ClipSpec remux = test::h264_aac_mkv();
        remux.seconds = 10.0;
        remux.extra_args = {"-g", "25"};
        ASSERT_TRUE(test::copy_clip(remux, places / "Remux Film.mkv"));
        ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), places / "Show" / "Show 1.mp4"));
        ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), places / "Show" / "Show 2.mp4"));

        auto started =
            test::CastPeers::start({"10.77.13", dir / "peers", " " + util::format_int(::getpid())});
        ASSERT_TRUE(started) << started.error().message;
        peers = std::move(*started);
        ns = peers->host().name();

        test::LanHarnessOptions options{dir / "data", {places}, true, dir / "harness.log"};
        options.netns = ns;
        harness = test::LanHarness::start(options);
        ASSERT_TRUE(harness) << read_file(dir / "harness.log");
        capabilities = {harness->control(), harness->media(), harness->desktop()};

        platform::SpawnOptions sse_options;
        sse_options.out = platform::StdioTarget::to_file(dir / "sse.txt");
        auto stream = platform::ChildProcess::spawn("ip",
                                                    {"netns", "exec", ns, "curl", "-sS", "-N", "-H",
                                                     "Authorization: Bearer " + harness->control(),
                                                     url("/api/sse")},
                                                    sse_options);
        ASSERT_TRUE(stream);
        sse.emplace(std::move(*stream));
    }

    void TearDown() override {
        if (sse) {
            (void)sse->kill();
            (void)sse->wait();
        }
        if (harness) {
            EXPECT_TRUE(harness->stop()) << read_file(dir / "harness.log");
        }
        // No line the server printed may carry a capability.
        const std::string log = read_file(dir / "harness.log");
        for (const auto& capability : capabilities) {
            EXPECT_EQ(log.find(capability), std::string::npos);
        }
    }

    std::string url(const std::string& target) const {
        return "http://" + peers->host_address() + ":" + util::format_int(harness->port()) + target;
    }

    // curl in namespace A, paired by the access cookie.
    Reply curl(const std::string& target, std::vector<std::string> extra = {}) {
        const fs::path body = dir / "curl-body";
        std::vector<std::string> args = {
            "netns",      "exec",        ns,           "curl",         "-sS",
            "-o",         body.string(), "-w",         "%{http_code}", "-b",
            jar.string(), "-c",          jar.string(), "--max-time",   "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(target));
        auto run = test::run_tool("ip", args);
        EXPECT_TRUE(run && run->status.success()) << target << (run ? run->err : "");
        Reply reply;
        if (run) {
            reply.status = static_cast<unsigned>(util::parse_i64(run->out).value_or(0));
        }
        reply.body = read_file(body);
        return reply;
    }

    // A cast route; each state it answers is remembered for the event stream's check.
    Reply post(const std::string& target, const Json& body) {
        Reply reply = curl(target, {"-X", "POST", "-H", "Content-Type: application/json",
                                    "--data-binary", body.dump()});
        if (reply.status == 200) {
            returned.push_back(reply.json());
        }
        return reply;
    }

    Json state() { return curl("/api/cast/state").json(); }

    // The state once `done` accepts it (asked every 200 ms, 40 s at most), else the last one.
    Json state_until(const std::function<bool(const Json&)>& done) {
        Json last;
        (void)test::eventually(
            [&] {
                last = state();
                return done(last);
            },
            40s, look_interval);
        return last;
    }

    Json movie(std::int64_t id) { return curl("/api/movie/" + util::format_int(id)).json(); }

    std::int64_t movie_id(const std::string& title) {
        for (const auto& movie : curl("/api/movies").json()) {
            if (movie["title"] == title) {
                return movie["id"].get<std::int64_t>();
            }
        }
        ADD_FAILURE() << "no movie titled " << title;
        return 0;
    }

    // The renderer's answer to one SOAP action, asked from namespace A.
    std::string soap(const std::string& location, const std::string& service,
                     const std::string& action, const std::string& arguments) {
        auto answer = inside<std::string>(ns, [&]() -> asio::awaitable<std::string> {
            auto description = co_await dlna::upnp_service_lookup(location);
            if (!description) {
                co_return "lookup: " + description.error().text;
            }
            auto reply = co_await dlna::soap_call(*description, service, action, arguments);
            co_return reply ? *reply : "soap: " + reply.error().text;
        });
        return answer.value_or("");
    }

    std::string transport_state(const std::string& location) {
        const std::string info =
            soap(location, "AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>");
        const auto from = info.find("<CurrentTransportState>");
        const auto to = info.find("</CurrentTransportState>");
        if (from == std::string::npos || to == std::string::npos) {
            return info;
        }
        const auto begin = from + std::string_view("<CurrentTransportState>").size();
        return info.substr(begin, to - begin);
    }

    double renderer_position(const Json& device) {
        auto status = inside<double>(ns, [&]() -> asio::awaitable<double> {
            cast::CastDevice renderer;
            renderer.id = device["id"];
            renderer.name = device["name"];
            renderer.protocol = cast::CastProtocol::Dlna;
            renderer.address = device["address"];
            auto got = co_await dlna::dlna_receiver_status(renderer);
            co_return got ? got->position_secs : -1.0;
        });
        return status.value_or(-1.0);
    }

    // The cast events of the stream so far, without their "type".
    std::vector<Json> cast_events() {
        std::vector<Json> events;
        std::istringstream lines(read_file(dir / "sse.txt"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("data:")) {
                continue;
            }
            Json event = Json::parse(line.substr(5), nullptr, false);
            if (!event.is_discarded() && event.value("type", "") == "cast") {
                event.erase("type");
                events.push_back(std::move(event));
            }
        }
        return events;
    }

    const std::string clip_name = "Clip & #1 100% \u00dcn\u00ef.mp4";
    test::TempDir dir{"movanith-cast-e2e"};
    fs::path places;
    fs::path jar = dir / "cookies";
    std::unique_ptr<test::CastPeers> peers;
    std::string ns;
    std::optional<test::LanHarness> harness;
    std::vector<std::string> capabilities;
    std::optional<platform::ChildProcess> sse;
    std::vector<Json> returned;
};

TEST_F(CastE2e, APhoneFindsCastsControlsAndSeesThePollerFollowTheTv) {
    // Pairing, then the receivers of the namespace in discovery order: SSDP, then mDNS.
    EXPECT_EQ(curl("/api/cast/state").status, 401u);
    ASSERT_EQ(
        curl("/api/access", {"-X", "POST", "-H", "Authorization: Bearer " + harness->control()})
            .status,
        204u);
    const Json devices = curl("/api/devices").json();
    std::map<std::string, Json> by_name;
    for (const auto& device : devices) {
        by_name[device["name"].get<std::string>()] = device;
    }
    ASSERT_EQ(by_name.count(peers->renderer_name), 1u) << devices.dump();
    ASSERT_EQ(by_name.count(peers->chromecast_name), 1u) << devices.dump();
    ASSERT_EQ(by_name.count(peers->airplay_name), 1u) << devices.dump();
    ASSERT_EQ(by_name.count(peers->locked_airplay_name), 1u) << devices.dump();
    const Json renderer = by_name[peers->renderer_name];
    const Json chromecast = by_name[peers->chromecast_name];
    const Json airplay = by_name[peers->airplay_name];
    const Json locked = by_name[peers->locked_airplay_name];
    EXPECT_EQ(renderer["protocol"], "dlna");
    EXPECT_EQ(chromecast["protocol"], "chromecast");
    EXPECT_EQ(airplay["protocol"], "airplay");
    EXPECT_EQ(devices[0]["protocol"], "dlna");

    // The 10 s clip on gmediarender, fetched from A's address with the path encoded.
    const std::int64_t clip = movie_id("Clip & #1 100% \u00dcn\u00ef");
    const std::string location = renderer["address"];
    Reply played = post("/api/cast/play", {{"deviceId", renderer["id"]}, {"movieId", clip}});
    ASSERT_EQ(played.status, 200u) << played.body;
    EXPECT_EQ(played.json()["mode"], "direct");
    EXPECT_EQ(played.json()["playing"], true);
    EXPECT_TRUE(test::eventually(
        "the renderer in PLAYING", [&] { return transport_state(location) == "PLAYING"; },
        [&] { return transport_state(location); }, 30s, look_interval));
    const std::string media_info =
        soap(location, "AVTransport", "GetMediaInfo", "<InstanceID>0</InstanceID>");
    // Receiver URLs keep "&" as it is (it is XML-escaped in the SOAP reply).
    const std::string expected_url =
        url("/cast-media/" + harness->media() + test::encode_url_path(places.string()) +
            "/Clip%20&amp;%20%231%20100%25%20%C3%9Cn%C3%AF.mp4");
    EXPECT_NE(media_info.find("<CurrentURI>" + expected_url + "</CurrentURI>"), std::string::npos)
        << media_info;
    Json followed = state_until([](const Json& s) { return s["positionSecs"] > 0.0; });
    EXPECT_GT(followed["positionSecs"], 0.0) << followed.dump();

    // Pause reaches the TV; a new play of the same title goes on from there, then seek and
    // volume.
    Reply paused = post("/api/cast/pause", {{"deviceId", renderer["id"]}, {"level", 0.9}});
    ASSERT_EQ(paused.status, 200u) << paused.body;
    EXPECT_EQ(paused.json()["playing"], false);
    EXPECT_TRUE(test::eventually(
        "the renderer in PAUSED_PLAYBACK",
        [&] { return transport_state(location) == "PAUSED_PLAYBACK"; },
        [&] { return transport_state(location); }, 30s, look_interval));
    const double paused_at = renderer_position(renderer);
    Reply resumed = post("/api/cast/play", {{"deviceId", renderer["id"]}, {"movieId", clip}});
    ASSERT_EQ(resumed.status, 200u) << resumed.body;
    EXPECT_EQ(resumed.json()["playing"], true);
    EXPECT_GT(resumed.json()["positionSecs"], 0.0) << resumed.body;
    EXPECT_TRUE(test::eventually(
        "the renderer in PLAYING", [&] { return transport_state(location) == "PLAYING"; },
        [&] { return transport_state(location); }, 30s, look_interval));
    EXPECT_GE(renderer_position(renderer), paused_at);
    Reply sought = post("/api/cast/seek", {{"deviceId", renderer["id"]}, {"positionSecs", 6}});
    ASSERT_EQ(sought.status, 200u) << sought.body;
    EXPECT_EQ(sought.json()["positionSecs"], 6.0);
    EXPECT_TRUE(test::eventually(
        "the renderer at 6 s or later", [&] { return renderer_position(renderer) >= 6.0; },
        [&] { return renderer_position(renderer); }, 30s, look_interval));
    Reply louder = post("/api/cast/volume", {{"deviceId", renderer["id"]}, {"level", 0.4}});
    ASSERT_EQ(louder.status, 200u) << louder.body;
    EXPECT_EQ(louder.json()["volume"], 0.4);
    EXPECT_NE(soap(location, "RenderingControl", "GetVolume",
                   "<InstanceID>0</InstanceID><Channel>Master</Channel>")
                  .find("<CurrentVolume>40</CurrentVolume>"),
              std::string::npos);

    // The clip ends on the TV: the poller keeps only the device (and the volume) and saves the
    // position it last saw.
    Json ended = state_until([](const Json& s) { return s["movieId"].is_null(); });
    EXPECT_EQ(ended["deviceId"], renderer["id"]) << ended.dump();
    EXPECT_EQ(ended["deviceName"], peers->renderer_name);
    EXPECT_EQ(ended["volume"], 0.4);
    EXPECT_EQ(ended["playing"], false);
    const Json saved = movie(clip)["progress"];
    ASSERT_EQ(saved.size(), 1u) << saved.dump();
    EXPECT_GT(saved[0]["positionSecs"], 6.0);

    // The remux title on the Cast receiver, as HLS: the receiver fetches the playlist and a
    // segment, and the poller follows the receiver's clock.
    const std::int64_t remux = movie_id("Remux Film");
    Reply streamed = post("/api/cast/play", {{"deviceId", chromecast["id"]}, {"movieId", remux}});
    ASSERT_EQ(streamed.status, 200u) << streamed.body;
    EXPECT_EQ(streamed.json()["mode"], "remux");
    const auto fetched = [](std::string_view suffix) {
        return [suffix](const std::vector<nlohmann::json>& events) {
            for (const auto& e : events) {
                if (e.value("event", "") == "fetched" && e.value("status", 0) == 200 &&
                    e.value("file", "").ends_with(suffix)) {
                    return true;
                }
            }
            return false;
        };
    };
    EXPECT_TRUE(peers->chromecast().wait_until(fetched("master.m3u8")));
    EXPECT_TRUE(peers->chromecast().wait_until(fetched(".m4s")));
    Json cast_followed = state_until([](const Json& s) { return s["positionSecs"] > 0.0; });
    EXPECT_GT(cast_followed["positionSecs"], 0.0) << cast_followed.dump();
    EXPECT_EQ(cast_followed["deviceId"], chromecast["id"]);
    EXPECT_EQ(cast_followed["streamError"], nullptr);

    // Paused and played again, the Cast receiver goes on with the stream it holds.
    ASSERT_EQ(post("/api/cast/pause", {{"deviceId", chromecast["id"]}}).status, 200u);
    const std::size_t before_resume = peers->chromecast().messages().size();
    Reply cast_resumed =
        post("/api/cast/play", {{"deviceId", chromecast["id"]}, {"movieId", remux}});
    ASSERT_EQ(cast_resumed.status, 200u) << cast_resumed.body;
    EXPECT_EQ(cast_resumed.json()["playing"], true);
    EXPECT_GT(cast_resumed.json()["positionSecs"], 0.0) << cast_resumed.body;
    // The LOAD and PLAY messages the receiver logged after its first `first` messages.
    const auto loads_and_plays = [](const std::vector<nlohmann::json>& events, std::size_t first) {
        std::vector<std::string> types;
        std::size_t index = 0;
        for (const auto& event : events) {
            if (event.value("event", "") != "message" || index++ < first) {
                continue;
            }
            const auto payload = nlohmann::json::parse(event.value("payload", ""), nullptr, false);
            const std::string type = payload.is_object() ? payload.value("type", "") : "";
            if (type == "LOAD" || type == "PLAY") {
                types.push_back(type);
            }
        }
        return types;
    };
    EXPECT_TRUE(peers->chromecast().wait_until([&](const std::vector<nlohmann::json>& events) {
        return !loads_and_plays(events, before_resume).empty();
    })) << "waited for a PLAY or LOAD after the resume";
    EXPECT_EQ(loads_and_plays(peers->chromecast().events(), before_resume),
              std::vector<std::string>{"PLAY"});

    // Choosing the AirPlay receiver stops the Cast receiver first.
    const std::size_t before_select = peers->chromecast().messages().size();
    Reply selected = post("/api/cast/select", {{"deviceId", airplay["id"]}});
    ASSERT_EQ(selected.status, 200u) << selected.body;
    EXPECT_EQ(selected.json()["deviceId"], airplay["id"]);
    EXPECT_EQ(selected.json()["movieId"], nullptr);
    // The receiver's log can trail its replies: wait for the STOP to be read from it.
    const auto stopped = [&](const std::vector<nlohmann::json>& events) {
        std::size_t seen = 0;
        return std::any_of(events.begin(), events.end(), [&](const nlohmann::json& event) {
            if (event.value("event", "") != "message" || seen++ < before_select) {
                return false;
            }
            return event.value("payload", "").find("\"STOP\"") != std::string::npos;
        });
    };
    EXPECT_TRUE(peers->chromecast().wait_until(stopped, std::chrono::seconds(60)))
        << "waited 60 s for a STOP after the select; the receiver logged "
        << nlohmann::json(peers->chromecast().messages()).dump();

    // The receiver that wants pairing: 409, naming it; nothing changes.
    Reply refused = post("/api/cast/play", {{"deviceId", locked["id"]}, {"movieId", clip}});
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_EQ(refused.json()["kind"], "pairingRequired");
    EXPECT_NE(refused.json().value("device", "").find(peers->peer_address()), std::string::npos)
        << refused.body;
    EXPECT_EQ(state()["deviceId"], airplay["id"]);

    // A cast on AirPlay runs while the harness is told to end in the middle of a discovery.
    ASSERT_EQ(post("/api/cast/play", {{"deviceId", airplay["id"]}, {"movieId", clip}}).status,
              200u);

    // Every state a route answered went out on the event stream, in that order.
    std::size_t found = 0;
    ASSERT_TRUE(test::eventually(
        "every answered state, in order, on /api/sse",
        [&] {
            const auto events = cast_events();
            found = 0;
            for (const auto& event : events) {
                if (found < returned.size() && event == returned[found]) {
                    ++found;
                }
            }
            return found == returned.size();
        },
        [&] { return util::format_uint(found) + " of " + util::format_uint(returned.size()); }, 30s,
        look_interval));

    platform::SpawnOptions quiet;
    auto discovering =
        platform::ChildProcess::spawn("ip",
                                      {"netns", "exec", ns, "curl", "-sS", "--max-time", "60", "-o",
                                       "/dev/null", "-b", jar.string(), url("/api/devices")},
                                      quiet);
    ASSERT_TRUE(discovering);
    EXPECT_TRUE(harness->stop()) << read_file(dir / "harness.log");
    harness.reset();
    (void)discovering->wait();
}

} // namespace
} // namespace movanith
