// Chromecast control against a real Cast v2 receiver: node + castv2 on loopback, TLS with a
// certificate made for the test binary. The receiver logs every message it gets, so each test
// checks the exact messages and payload bytes an operation sent.

#include "cast/chromecast/channel.hpp"
#include "cast/chromecast/command.hpp"
#include "cast/chromecast/control.hpp"
#include "cast/chromecast/messages.hpp"
#include "support/airplay_fake.hpp"
#include "support/cast_printers.hpp"
#include "support/chromecast_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace movanith::chromecast {
namespace {

using nlohmann::json;
using test::ChromecastPeer;
using test::ChromecastPeerOptions;

constexpr std::string_view host = "127.0.0.1";

// The ASSERT macros cannot be used in a function that returns a value, so a failed start is
// recorded here and null is returned. Callers must stop with ASSERT_TRUE(peer) before they use it.
std::unique_ptr<ChromecastPeer> start_peer(const ChromecastPeerOptions& options = {}) {
    auto peer = ChromecastPeer::start(options);
    if (!peer) {
        ADD_FAILURE() << peer.error().message;
        return nullptr;
    }
    return std::move(*peer);
}

// What a message of the receiver's log reads as: destination, namespace's last part, payload.
struct Sent {
    std::string destination;
    std::string space;
    std::string payload;
    // Whole vectors of messages are compared and counted through this, so a difference in one of
    // the three texts is enough to fail a test.
    bool operator==(const Sent&) const = default;
};

// gtest finds this operator through the type's namespace and prints readable messages when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    return out << sent.destination << " " << sent.space << " " << sent.payload;
}

// The messages of the operation, once its connection has ended.
std::vector<Sent> sent_messages(const ChromecastPeer& peer, std::size_t connections = 1) {
    // The log is complete for an operation once its connection has ended, so the wait comes before
    // the read. The number counts from the receiver's start, not from the last call: a test that
    // reads after one operation and again after two more passes 1 and then 3. A failed wait is
    // recorded, and the messages logged so far are still returned.
    EXPECT_TRUE(peer.wait_closed(connections))
        << "waited for " << connections << " sender connection(s) to end; the receiver logged "
        << json(peer.events()).dump();
    std::vector<Sent> sent;
    for (const json& m : peer.messages()) {
        // Checked here for each message, so that the expected lists need not repeat the source.
        EXPECT_EQ(m.at("source"), "sender-0");
        std::string space = m.at("namespace");
        // Keeps what follows the last dot, so a namespace ending in ".media" reads as "media".
        // Without a dot, npos + 1 wraps to 0 and the whole text stays.
        space = space.substr(space.rfind('.') + 1);
        sent.push_back({m.at("destination"), space, m.at("payload")});
    }
    return sent;
}

// Payloads are compared as text, so the order of the keys and the way numbers are written count
// too: the same JSON with "userAgent" first would not match.
const Sent connect_receiver{"receiver-0", "connection",
                            R"({"type":"CONNECT","userAgent":"Movanith"})"};
const Sent ping{"receiver-0", "heartbeat", R"({"type":"PING"})"};
const Sent close_receiver{"receiver-0", "connection", R"({"type":"CLOSE","userAgent":"Movanith"})"};
// CONNECT, PING and CLOSE carry no request id, so the first real request of a connection has id 1.
const Sent receiver_status{"receiver-0", "receiver", R"({"requestId":1,"type":"GET_STATUS"})"};

// Media messages go to the application's transport id and not to receiver-0, and that destination
// needs a CONNECT of its own first.
Sent connect_to(std::string transport) {
    return {std::move(transport), "connection", R"({"type":"CONNECT","userAgent":"Movanith"})"};
}

// The opening of pause, stop, seek and status on a device playing in `transport`.
std::vector<Sent> media_status_steps(const std::string& transport) {
    // Each step supplies what the next one needs: the receiver status gives the transport id, and
    // the media status gives the media session id. These two requests use ids 1 and 2, which is
    // why the command that follows has id 3.
    return {connect_receiver, ping, receiver_status, connect_to(transport),
            Sent{transport, "media", R"({"requestId":2,"type":"GET_STATUS"})"}};
}

// Drops the position and the playing flag so that a status call fits into a table beside the other
// operations. An error is passed on unchanged.
Outcome status_outcome(const std::expected<ChromecastStatus, cast::CastError>& status) {
    if (!status) {
        return std::unexpected(status.error());
    }
    return {};
}

// The first list is taken by value and extended, so the caller's own list stays as it was.
std::vector<Sent> concat(std::vector<Sent> head, const std::vector<Sent>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(ChromecastControl, LoadLaunchesTheDefaultReceiverEveryTimeAndLoadsTheUrlUnchanged) {
    // The escapes %2F and %C3%BC must arrive as written. The quotes around 2 are the one visible
    // difference in the payload, where JSON needs them as \".
    const std::string url = "http://127.0.0.1:9/cast-media/cap%2F1/M%C3%BCnchen.mkv?x=1&y=\"2\"";
    // With "none" no application runs, with "idle" the receiver application runs without media,
    // and with "other" another sender's application is in front.
    for (const std::string state : {"none", "idle", "other"}) {
        SCOPED_TRACE(state);
        auto peer = start_peer({state});
        ASSERT_TRUE(peer);
        auto loaded = chromecast_launch_and_load(host, peer->port(), url);
        ASSERT_TRUE(loaded) << loaded.error().text;
        // A launch while the receiver runs starts a new session; its ids are the ones used.
        const std::string n = state == "idle" ? "2" : "1";
        // The list is compared whole, so a status query before the LAUNCH or a PLAY after the LOAD
        // would fail. Playback is left to the autoplay flag in the LOAD payload.
        EXPECT_EQ(
            sent_messages(*peer),
            (std::vector<Sent>{
                connect_receiver,
                ping,
                {"receiver-0", "receiver", R"({"requestId":1,"type":"LAUNCH","appId":"CC1AD845"})"},
                connect_to("transport-" + n),
                {"transport-" + n, "media",
                 R"({"requestId":2,"sessionId":"session-)" + n +
                     R"(","type":"LOAD","media":{"contentId":"http://127.0.0.1:9/cast-media/cap%2F1/M%C3%BCnchen.mkv?x=1&y=\"2\"","streamType":"BUFFERED","contentType":"video/mp4"},"currentTime":0.0,"customData":{},"autoplay":true})"},
                close_receiver}));
    }
}

// The receiver can fetch what it is told to load, as a real one would: later cast tests rely on it.
TEST(ChromecastControl, TheReceiverFetchesTheLoadedUrl) {
    // These ten bytes are where the expected count of 10 below comes from.
    test::AirPlayFake media_server(test::AirPlayScenario::answer(200, "0123456789"));
    ASSERT_TRUE(media_server.listening());
    ChromecastPeerOptions options;
    options.fetch = true;
    auto peer = start_peer(options);
    ASSERT_TRUE(peer);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(media_server.port()) + "/cast-media/cap/a.mp4";
    ASSERT_TRUE(chromecast_launch_and_load(host, peer->port(), url));
    // A successful load does not say that the fetch is done, so the test waits for the receiver's
    // own event before it looks at status and size.
    ASSERT_TRUE(peer->wait_until([](const std::vector<json>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const json& e) { return e.value("event", "") == "fetched"; });
    }));
    // The defaults let the loop pass over events without these keys. A fetched event that lacks
    // its status or size reads as 0 and fails the check.
    for (const json& e : peer->events()) {
        if (e.value("event", "") == "fetched") {
            EXPECT_EQ(e.value("status", 0), 200);
            EXPECT_EQ(e.value("bytes", 0), 10);
        }
    }
    ASSERT_EQ(media_server.requests().size(), 1u);
    EXPECT_EQ(media_server.requests()[0].target, "/cast-media/cap/a.mp4");
}

TEST(ChromecastControl, MediaCommandsActOnTheFirstApplicationsFirstSession) {
    struct Case {
        std::string name;
        std::string state;
        // Takes the port as an argument because the receiver, and with it the port, does not exist
        // until the loop below starts it.
        std::function<Outcome(std::uint16_t)> run;
        std::string transport;
        std::string command; // the payload after the media status
    };
    // The media session id is the one the receiver reports: 1 for the application it starts with
    // in "playing" and 7 for the other sender's. A seek to NaN is sent as 0.0, which is valid JSON
    // where NaN would not be.
    const std::vector<Case> cases = {
        {"play", "playing", [](std::uint16_t port) { return chromecast_play(host, port); },
         "transport-1", R"({"requestId":3,"mediaSessionId":1,"type":"PLAY","customData":{}})"},
        {"pause", "playing", [](std::uint16_t port) { return chromecast_pause(host, port); },
         "transport-1", R"({"requestId":3,"mediaSessionId":1,"type":"PAUSE","customData":{}})"},
        {"stop", "playing", [](std::uint16_t port) { return chromecast_stop(host, port); },
         "transport-1", R"({"requestId":3,"mediaSessionId":1,"type":"STOP","customData":{}})"},
        {"seek", "playing", [](std::uint16_t port) { return chromecast_seek(host, port, 83.25); },
         "transport-1",
         R"({"requestId":3,"mediaSessionId":1,"type":"SEEK","resumeState":null,"currentTime":83.25,"customData":{}})"},
        {"seek not finite", "playing",
         [](std::uint16_t port) { return chromecast_seek(host, port, NAN); }, "transport-1",
         R"({"requestId":3,"mediaSessionId":1,"type":"SEEK","resumeState":null,"currentTime":0.0,"customData":{}})"},
        // Another sender's application is acted on like our own.
        {"pause other", "other", [](std::uint16_t port) { return chromecast_pause(host, port); },
         "other-transport", R"({"requestId":3,"mediaSessionId":7,"type":"PAUSE","customData":{}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = start_peer({c.state});
        ASSERT_TRUE(peer);
        auto done = c.run(peer->port());
        ASSERT_TRUE(done) << done.error().text;
        // The shared opening, the command itself and the close of the receiver channel make up the
        // whole exchange. No CLOSE goes to the application's transport.
        EXPECT_EQ(sent_messages(*peer),
                  concat(media_status_steps(c.transport),
                         {{c.transport, "media", c.command}, close_receiver}));
    }
}

TEST(ChromecastControl, VolumeIsClampedAndNeedsNoApplication) {
    // The level is kept within 0.0 and 1.0, so 1.4 becomes 1.0 and -0.3 becomes 0.0. Infinity ends
    // at the upper bound, while NaN is neither above nor below a bound and has to come out as 0.0.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.5, "0.5"}, {1.4, "1.0"}, {-0.3, "0.0"}, {NAN, "0.0"}, {INFINITY, "1.0"}};
    for (const auto& [level, text] : cases) {
        SCOPED_TRACE(text);
        auto peer = start_peer();
        ASSERT_TRUE(peer);
        auto done = chromecast_set_volume(host, peer->port(), level);
        ASSERT_TRUE(done) << done.error().text;
        // The volume belongs to the device, so SET_VOLUME is the first request and goes straight
        // to receiver-0, with no status query and no transport connection. The level is set
        // without touching mute, which is sent as null.
        EXPECT_EQ(sent_messages(*peer),
                  (std::vector<Sent>{connect_receiver,
                                     ping,
                                     {"receiver-0", "receiver",
                                      R"({"requestId":1,"type":"SET_VOLUME","volume":{"level":)" +
                                          text + R"(,"muted":null}})"},
                                     close_receiver}));
    }
}

TEST(ChromecastControl, StatusAsksForTheSessionItFoundAndFollowsPlayback) {
    // One receiver serves the whole test and keeps its playback state, while each operation
    // connects anew. The order of load, seek, pause and stop therefore decides what the status
    // calls see.
    auto peer = start_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(chromecast_launch_and_load(host, peer->port(), "http://127.0.0.1:9/a.mp4"));

    auto playing = chromecast_status(host, peer->port());
    ASSERT_TRUE(playing) << playing.error().text;
    EXPECT_TRUE(playing->playing);
    EXPECT_GE(playing->position_secs, 0.0);

    ASSERT_TRUE(chromecast_seek(host, peer->port(), 30.0));
    ASSERT_TRUE(chromecast_pause(host, peer->port()));
    auto paused = chromecast_status(host, peer->port());
    ASSERT_TRUE(paused) << paused.error().text;
    EXPECT_FALSE(paused->playing);
    // Playback may run on between the seek and the pause, so the position is checked against a
    // range from 30 to 60 and not for equality.
    EXPECT_GE(paused->position_secs, 30.0);
    EXPECT_LT(paused->position_secs, 60.0);

    ASSERT_TRUE(chromecast_stop(host, peer->port()));
    auto stopped = chromecast_status(host, peer->port());
    // Stopping ends the media session but leaves the application running, so the error is "nothing
    // loaded" and not "no app running".
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), cast::CastError::protocol("chromecast: nothing loaded"));

    // The status query of the second operation names the session the media status reported.
    auto sent = sent_messages(*peer, 6);
    // The two status calls that found media each send a further query, with id 3 and the session
    // id. The call after the stop fails before it gets that far, which leaves the count at 2.
    const auto with_session = std::count_if(sent.begin(), sent.end(), [](const Sent& s) {
        return s.payload == R"({"requestId":3,"type":"GET_STATUS","mediaSessionId":1})";
    });
    EXPECT_EQ(with_session, 2);
}

TEST(ChromecastControl, StatusReadsPlayerStateAndTimeWithDefaults) {
    struct Case {
        std::string entry;
        double position;
        bool playing;
    };
    // BUFFERING counts as playing just like PLAYING; the other states do not. Missing or mistyped
    // fields are no error: the state 7 reads as not playing, and the text "12" reads as position
    // 0.
    const std::vector<Case> cases = {
        {R"({"mediaSessionId":3,"playerState":"BUFFERING","currentTime":12.5})", 12.5, true},
        {R"({"mediaSessionId":3,"playerState":"PLAYING","currentTime":4})", 4.0, true},
        {R"({"mediaSessionId":3,"playerState":"PAUSED","currentTime":9})", 9.0, false},
        {R"({"mediaSessionId":3,"playerState":"IDLE"})", 0.0, false},
        {R"({"mediaSessionId":3,"playerState":"LOADING","currentTime":1})", 1.0, false},
        {R"({"mediaSessionId":3,"playerState":7,"currentTime":"12"})", 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The receiver starts without media, so the one session the sender sees is the entry put
        // in by the override.
        ChromecastPeerOptions options{"idle"};
        // $ID stands for the id of the request being answered, which the sender needs to match the
        // reply. A status call asks for the media status twice, first without and then with the
        // session id, and this reply serves both.
        options.override["media:GET_STATUS"] = {
            {"text", R"({"type":"MEDIA_STATUS","requestId":$ID,"status":[)" + c.entry + "]}"}};
        auto peer = start_peer(options);
        ASSERT_TRUE(peer);
        auto status = chromecast_status(host, peer->port());
        ASSERT_TRUE(status) << status.error().text;
        EXPECT_EQ(status->position_secs, c.position);
        EXPECT_EQ(status->playing, c.playing);
    }
}

TEST(ChromecastControl, MissingApplicationOrMediaFailsTheMediaCommands) {
    // The two states fail at different steps. Without an application the receiver status already
    // ends the operation; with an idle one the media status is asked as well and lists no session.
    const std::vector<std::pair<std::string, std::string>> states = {
        {"none", "chromecast: no app running"}, {"idle", "chromecast: nothing loaded"}};
    for (const auto& [state, message] : states) {
        auto peer = start_peer({state});
        ASSERT_TRUE(peer);
        const auto port = peer->port();
        // The operations run here, one after the other from top to bottom, as a braced list is
        // evaluated in order. The loop below just inspects their results.
        const std::vector<std::pair<std::string, Outcome>> outcomes = {
            {"pause", chromecast_pause(host, port)},
            {"stop", chromecast_stop(host, port)},
            {"seek", chromecast_seek(host, port, 5.0)},
            {"status", status_outcome(chromecast_status(host, port))},
        };
        for (const auto& [name, outcome] : outcomes) {
            SCOPED_TRACE(state + " " + name);
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), cast::CastError::protocol(message));
        }
        // Each of them still closed the receiver channel.
        auto sent = sent_messages(*peer, outcomes.size());
        EXPECT_EQ(std::count(sent.begin(), sent.end(), close_receiver), 4);
        // Volume works in both states since it needs no application. It runs after the log has
        // been read, so its own close is not part of the four counted above.
        EXPECT_TRUE(chromecast_set_volume(host, port, 0.2));
    }
}

TEST(ChromecastControl, UnsolicitedMessagesAndPingsBeforeAReplyAreSkippedOrAnswered) {
    ChromecastPeerOptions options{"playing"};
    options.override["receiver:GET_STATUS"] = {{"unsolicited", true}, {"pings", 3}};
    // Two hundred pings arrive ahead of a single reply, so a sender that gives up after a small
    // number of skipped messages would fail.
    options.override["media:GET_STATUS"] = {{"unsolicited", true}, {"pings", 200}};
    auto peer = start_peer(options);
    ASSERT_TRUE(peer);
    auto status = chromecast_status(host, peer->port());
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_TRUE(status->playing);
    auto sent = sent_messages(*peer);
    const Sent pong{"receiver-0", "heartbeat", R"({"type":"PONG"})"};
    // The receiver status is asked once, with 3 pings before its reply, and the media status
    // twice, with 200 each: 403 pongs in all.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), pong), 3 + 200 + 200);
    EXPECT_EQ(sent.back(), close_receiver);
}

// A failing step: the operation, the receiver's state and override, the expected message, and
// whether the receiver still got the close.
struct FailureCase {
    std::string name;
    std::string op;
    std::string state;
    // Keys join the namespace's last part and the message type, as in "media:LOAD". A list is used
    // up one entry per request: in "final status silent" the first media status is answered
    // normally and the second not at all.
    json override;
    // The full error text. An ending of ": timed out" also makes the test body choose the short
    // time limits.
    std::string message;
    bool closed;
};

// The inner pair begins with a string, so the json library builds an object with the key "text"
// and not an array.
json text_action(const std::string& text) {
    return {{"text", text}};
}

// A frame header declaring `length` and then `body_hex`.
json raw_frame(std::uint64_t length, const std::string& body_hex = "", bool end = false) {
    // Room for eight hex digits and the final zero. The digits are the four length bytes, highest
    // first: 65537 becomes 00010001. A length above 0xffffffff would need a ninth digit and be
    // cut.
    char header[9];
    std::snprintf(header, sizeof header, "%08llx", static_cast<unsigned long long>(length));
    // The body need not match the declared length: raw_frame(100, "0800", true) announces 100
    // bytes, delivers two and then ends the connection.
    return {{"raw", std::string(header) + body_hex}, {"end", end}};
}

// The deadline is a point in time, so a timing has to be made shortly before the operation that
// uses it. The 1.5 seconds for a reply run out well before the 8 seconds for the whole operation.
ChromecastTiming short_timing() {
    ChromecastTiming timing = chromecast_timing(std::chrono::seconds(8));
    timing.reply = std::chrono::milliseconds(1500);
    timing.connect = std::chrono::seconds(3);
    return timing;
}

Outcome run_op(const std::string& op, std::uint16_t port, const ChromecastTiming& timing) {
    if (op == "load") {
        return chromecast_launch_and_load(host, port, "http://127.0.0.1:9/a.mp4", timing);
    }
    if (op == "pause") {
        return chromecast_pause(host, port, timing);
    }
    if (op == "stop") {
        return chromecast_stop(host, port, timing);
    }
    if (op == "seek") {
        return chromecast_seek(host, port, 1.0, timing);
    }
    if (op == "volume") {
        return chromecast_set_volume(host, port, 0.5, timing);
    }
    // Reached for "status" and also for a name that matches none of the above, so a misspelt
    // operation in a case would run as a status query.
    return status_outcome(chromecast_status(host, port, timing));
}

// Each case starts a receiver of its own, which takes seconds on a loaded machine: as tests of
// their own, every case gets its own time and names itself when it fails.
const std::vector<FailureCase>& failure_cases() {
    // An override changes the answer to one kind of request, and the steps before it get normal
    // replies. The start of the message names the step that failed, not the operation: a pause
    // whose media status goes unanswered reports "chromecast media status".
    static const std::vector<FailureCase> cases = {
        {"launch error",
         "load",
         "none",
         {{"receiver:LAUNCH",
           text_action(R"({"type":"LAUNCH_ERROR","reason":"NOT_FOUND","requestId":$ID})")}},
         "chromecast launch: LAUNCH_ERROR (NOT_FOUND)",
         true},
        {"launch invalid",
         "load",
         "none",
         {{"receiver:LAUNCH", text_action(R"({"type":"INVALID_REQUEST","requestId":$ID})")}},
         "chromecast launch: INVALID_REQUEST",
         true},
        {"launch lists another app",
         "load",
         "none",
         {{"receiver:LAUNCH",
           text_action(
               R"({"type":"RECEIVER_STATUS","requestId":$ID,"status":{"applications":[{"appId":"X","sessionId":"s","transportId":"t"}]}})")}},
         "chromecast launch: reply does not list CC1AD845",
         true},
        {"launch transport id mistyped",
         "load",
         "none",
         {{"receiver:LAUNCH",
           text_action(
               R"({"type":"RECEIVER_STATUS","requestId":$ID,"status":{"applications":[{"appId":"CC1AD845","sessionId":"s","transportId":5}]}})")}},
         "chromecast launch: application without sessionId or transportId",
         true},
        {"load failed",
         "load",
         "none",
         {{"media:LOAD", text_action(R"({"type":"LOAD_FAILED","requestId":$ID})")}},
         "chromecast load: LOAD_FAILED",
         true},
        {"load cancelled",
         "load",
         "none",
         {{"media:LOAD", text_action(R"({"type":"LOAD_CANCELLED","requestId":$ID})")}},
         "chromecast load: LOAD_CANCELLED",
         true},
        // A reason that is not a protocol token (here an echo of the URL) is not repeated.
        {"load failed echoing",
         "load",
         "none",
         {{"media:LOAD",
           text_action(
               R"({"type":"LOAD_FAILED","reason":"http://127.0.0.1:9/a.mp4","requestId":$ID})")}},
         "chromecast load: LOAD_FAILED",
         true},
        {"pause invalid state",
         "pause",
         "playing",
         {{"media:PAUSE", text_action(R"({"type":"INVALID_PLAYER_STATE","requestId":$ID})")}},
         "chromecast pause: INVALID_PLAYER_STATE",
         true},
        {"stop invalid",
         "stop",
         "playing",
         {{"media:STOP", text_action(R"({"type":"INVALID_REQUEST","requestId":$ID})")}},
         "chromecast stop: INVALID_REQUEST",
         true},
        {"seek unexpected type",
         "seek",
         "playing",
         {{"media:SEEK", text_action(R"({"type":"RECEIVER_STATUS","requestId":$ID})")}},
         "chromecast seek: unexpected reply RECEIVER_STATUS",
         true},
        {"volume invalid",
         "volume",
         "none",
         {{"receiver:SET_VOLUME",
           text_action(
               R"({"type":"INVALID_REQUEST","reason":"INVALID_COMMAND","requestId":$ID})")}},
         "chromecast volume: INVALID_REQUEST (INVALID_COMMAND)",
         true},
        {"status silent",
         "status",
         "playing",
         {{"receiver:GET_STATUS", "silent"}},
         "chromecast status: timed out",
         true},
        {"media status silent",
         "pause",
         "playing",
         {{"media:GET_STATUS", "silent"}},
         "chromecast media status: timed out",
         true},
        {"final status silent",
         "status",
         "playing",
         {{"media:GET_STATUS", json::array({json::object(), "silent"})}},
         "chromecast status: timed out",
         true},
        {"load silent",
         "load",
         "none",
         {{"media:LOAD", "silent"}},
         "chromecast load: timed out",
         true},
        {"request id as text",
         "status",
         "playing",
         {{"receiver:GET_STATUS", text_action(R"({"type":"RECEIVER_STATUS","requestId":"1"})")}},
         "chromecast status: timed out",
         true},
        {"closed mid-operation",
         "load",
         "none",
         {{"receiver:LAUNCH", "close"}},
         "chromecast launch: connection closed",
         false},
        {"binary payload",
         "status",
         "playing",
         {{"receiver:GET_STATUS", {{"binary", "00ff"}}}},
         "chromecast status: binary payload",
         true},
        {"not JSON",
         "status",
         "playing",
         {{"receiver:GET_STATUS", text_action("{\"type\":")}},
         "chromecast status: payload is not JSON",
         true},
        {"duplicate keys",
         "status",
         "playing",
         {{"receiver:GET_STATUS",
           text_action(R"({"type":"RECEIVER_STATUS","requestId":$ID,"type":"X"})")}},
         "chromecast status: payload: duplicate field `type`",
         true},
        {"applications not a list",
         "status",
         "playing",
         {{"receiver:GET_STATUS",
           text_action(
               R"({"type":"RECEIVER_STATUS","requestId":$ID,"status":{"applications":{}}})")}},
         "chromecast status: applications is not a list",
         true},
        {"transport id missing",
         "pause",
         "playing",
         {{"receiver:GET_STATUS",
           text_action(
               R"({"type":"RECEIVER_STATUS","requestId":$ID,"status":{"applications":[{"appId":"CC1AD845","sessionId":"s"}]}})")}},
         "chromecast status: application without transportId",
         true},
        {"media session id as text",
         "seek",
         "playing",
         {{"media:GET_STATUS",
           text_action(
               R"({"type":"MEDIA_STATUS","requestId":$ID,"status":[{"mediaSessionId":"1"}]})")}},
         "chromecast media status: media session without mediaSessionId",
         true},
        {"media status not a list",
         "stop",
         "playing",
         {{"media:GET_STATUS",
           text_action(R"({"type":"MEDIA_STATUS","requestId":$ID,"status":3})")}},
         "chromecast media status: media status is not a list",
         true},
        {"frame of 65537 bytes",
         "stop",
         "playing",
         {{"media:GET_STATUS", raw_frame(65537)}},
         "chromecast media status: frame too large",
         true},
        {"frame of 4 GiB",
         "status",
         "playing",
         {{"receiver:GET_STATUS", raw_frame(0xffffffff)}},
         "chromecast status: frame too large",
         true},
        {"empty frame",
         "status",
         "playing",
         {{"receiver:GET_STATUS", raw_frame(0)}},
         "chromecast status: not a CastMessage",
         true},
        {"no CastMessage",
         "status",
         "playing",
         {{"receiver:GET_STATUS", raw_frame(5, "ffffffffff")}},
         "chromecast status: not a CastMessage",
         true},
        {"truncated frame",
         "status",
         "playing",
         {{"receiver:GET_STATUS", raw_frame(100, "0800", true)}},
         "chromecast status: connection closed",
         false},
    };
    // The frame cases sit around the size cap. A declared 65537 is one byte over 65536 and is
    // refused from the header alone, with no body sent. A length of 0 passes that check but leaves
    // an empty body, which is no message. The sender still closes its channel after these; in the
    // two cases with closed set to false the connection is already gone.
    return cases;
}

// gtest calls this to show the parameter; without it a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ChromecastControlFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ChromecastControlFailure, FailsItsStep) {
    const FailureCase& c = GetParam();
    auto peer = start_peer({c.state, c.override});
    ASSERT_TRUE(peer);
    // Only the cases the receiver leaves unanswered run into the reply limit, kept short so that
    // they end soon. An answered case waits for its reply as long as a loaded machine needs: at
    // load 90 the receiver's answer came after the short limit.
    const bool unanswered = c.message.ends_with(": timed out");
    ChromecastTiming timing = short_timing();
    if (!unanswered) {
        // An answered case returns when its reply arrives, so these generous limits cost no time
        // when things go well.
        timing = chromecast_timing(std::chrono::seconds(120));
        timing.reply = std::chrono::seconds(30);
        timing.connect = std::chrono::seconds(30);
    }
    auto outcome = run_op(c.op, peer->port(), timing);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), cast::CastError::protocol(c.message));
    // Ending before the overall deadline shows that an unanswered case was stopped by the 1.5
    // second reply limit and not by the 8 second total.
    EXPECT_LT(Clock::now(), timing.deadline);
    auto sent = sent_messages(*peer);
    ASSERT_FALSE(sent.empty());
    // Two truth values are compared, so a case with closed set to false also fails if the receiver
    // did log a close at the end.
    EXPECT_EQ(sent.back() == close_receiver, c.closed);
}

// "frame of 4 GiB" -> FrameOf4GiB
std::string case_name(const ::testing::TestParamInfo<FailureCase>& info) {
    // gtest allows letters, digits and underscores in these names and needs them to be unique.
    // Case names that differ just in spaces, punctuation or the capital at the start of a word
    // would collide.
    std::string name;
    bool upper = true;
    for (char ch : info.param.name) {
        // The cast is needed because isalnum and toupper are undefined for negative values, which
        // a plain char can hold.
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
            upper = true;
            continue;
        }
        name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
                             : ch);
        upper = false;
    }
    return name;
}

// Each case becomes a test that can be selected by name, for example
// RepliesSilenceAndBrokenFrames/ChromecastControlFailure.FailsItsStep/LaunchError.
INSTANTIATE_TEST_SUITE_P(RepliesSilenceAndBrokenFrames, ChromecastControlFailure,
                         ::testing::ValuesIn(failure_cases()), case_name);

// A loopback port with a listener that never accepts (a stalled handshake), or with none at all.
class Listener {
public:
    explicit Listener(bool listen) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so bind takes a free one from the kernel. getsockname can report it
        // only after the bind.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // A bound socket that does not listen refuses connections. Once it listens, the kernel
        // completes TCP connections without an accept, so a client connects and then waits for a
        // TLS answer that does not come.
        if (listen) {
            ::listen(fd_, 4);
        }
    }
    // The socket stays open as long as the object lives, which keeps the port from being given to
    // another process during the test.
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(ChromecastControl, ConnectFailuresEndBeforeAnythingIsSent) {
    Listener refused(false);
    auto outcome = chromecast_pause(host, refused.port(), short_timing());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), cast::CastError::protocol("chromecast connect: Connection refused"));

    Listener stalled(true);
    auto timing = short_timing();
    // The connect limit has to cover the TLS handshake as well as the TCP connection, since TCP
    // succeeds here. It is shortened so that the test ends soon.
    timing.connect = std::chrono::milliseconds(300);
    auto stalled_outcome = chromecast_set_volume(host, stalled.port(), 0.5, timing);
    ASSERT_FALSE(stalled_outcome);
    EXPECT_EQ(stalled_outcome.error(), cast::CastError::protocol("chromecast connect: timed out"));

    // A deadline already spent leaves no time to connect at all.
    auto peer = start_peer();
    ASSERT_TRUE(peer);
    // An empty duration puts the deadline at the present moment. This receiver is up and would
    // answer, so the timeout comes from the spent deadline.
    auto late = chromecast_set_volume(host, peer->port(), 0.5, chromecast_timing({}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), cast::CastError::protocol("chromecast connect: timed out"));
}

Outcome run_command(const cast::CastDevice& device, const cast::ReceiverCommand& command) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    auto result = boost::asio::co_spawn(io, chromecast_command(pool, device, command),
                                        boost::asio::use_future);
    // Runs on this thread until the coroutine has finished, so get() does not block afterwards; it
    // would rethrow an exception that left the coroutine. The device and command references stay
    // valid throughout, as the caller is still waiting.
    io.run();
    return result.get();
}

TEST(ChromecastCommand, ParsesTheAddressAndRunsTheCommandsOperation) {
    auto peer = start_peer();
    ASSERT_TRUE(peer);
    cast::CastDevice device;
    device.protocol = cast::CastProtocol::Chromecast;
    device.address = "127.0.0.1:" + std::to_string(peer->port());
    {
        // The command borrows its texts; the operation must not outlive them.
        std::string url = "http://127.0.0.1:9/b.mp4";
        auto loaded = run_command(device, cast::ReceiverCommand::load(url, "A title"));
        ASSERT_TRUE(loaded) << loaded.error().text;
    }
    auto sent = sent_messages(*peer);
    // The six are CONNECT, PING, LAUNCH, the transport's CONNECT, LOAD and CLOSE, so index 4 below
    // is the LOAD.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_NE(sent[4].payload.find(R"("contentId":"http://127.0.0.1:9/b.mp4")"), std::string::npos);
    // The title passed to load has no place in the Chromecast payload.
    EXPECT_EQ(sent[4].payload.find("A title"), std::string::npos);

    // The receiver still has the media from the load above, so the seek that follows finds a
    // session to act on.
    EXPECT_TRUE(run_command(device, cast::ReceiverCommand::volume(0.25)));
    EXPECT_TRUE(run_command(device, cast::ReceiverCommand::seek(3.0)));
    auto sent_after = sent_messages(*peer, 3);
    EXPECT_TRUE(std::any_of(sent_after.begin(), sent_after.end(), [](const Sent& s) {
        return s.payload.find(R"("currentTime":3.0)") != std::string::npos;
    }));

    // Without a port the address is refused, and the error has no "chromecast" prefix because no
    // operation was started.
    device.address = "127.0.0.1";
    auto bad = run_command(device, cast::ReceiverCommand::pause());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), cast::CastError::protocol("bad address: 127.0.0.1"));
}

TEST(CastFrames, RoundTripAndRefusals) {
    CastFrame frame{"sender-0", "receiver-0", std::string(connection_namespace),
                    PayloadType::String, connect_payload()};
    auto bytes = encode_cast_frame(frame);
    ASSERT_TRUE(bytes);
    // A reader takes the fixed-size header first to learn how many bytes follow, then decodes the
    // body by itself. The test splits the encoded frame the same way.
    auto length = frame_body_length(std::string_view(*bytes).substr(0, frame_header_size));
    ASSERT_TRUE(length);
    // The declared length counts the body and leaves out the header.
    EXPECT_EQ(*length, bytes->size() - frame_header_size);
    auto decoded = decode_cast_message(std::string_view(*bytes).substr(frame_header_size));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->destination_id, "receiver-0");
    EXPECT_EQ(decoded->payload, frame.payload);

    // A load whose URL would make a frame over the cap is refused before anything is sent.
    frame.payload = load_payload(1, "s", std::string(max_frame_body, 'a'));
    // The URL alone is as long as the largest body, so the JSON and the message fields around it
    // push the frame over the cap.
    EXPECT_EQ(encode_cast_frame(frame).error().message, "frame too large");
    // The length bytes come highest first: 00 01 00 00 is 65536, the largest accepted, and the
    // next line's 65537 is refused. The explicit size of 4 is needed because the text starts with
    // a zero byte, where a plain C string would end.
    EXPECT_TRUE(frame_body_length(std::string("\x00\x01\x00\x00", 4)));
    EXPECT_FALSE(frame_body_length(std::string("\x00\x01\x00\x01", 4)));
}

} // namespace
} // namespace movanith::chromecast
