// AirPlay control against the in-process fake receiver: the requests each command sends, byte for
// byte, and what each kind of answer becomes.

#include "cast/airplay/control.hpp"
#include "support/airplay_fake.hpp"
#include "support/cast_printers.hpp"
#include "support/run_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace movanith::airplay {
namespace {

using test::AirPlayFake;
using test::AirPlayScenario;
using test::run_io;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A caller chooses the address alone, and it is stored unchecked, so a malformed one reaches the
// command under test.
cast::CastDevice device_at(std::string address) {
    cast::CastDevice device;
    device.id = "airplay-1";
    device.name = "Living Room TV";
    device.protocol = cast::CastProtocol::AirPlay;
    device.address = std::move(address);
    return device;
}

std::expected<void, cast::CastError> command(const AirPlayFake& fake,
                                             const cast::ReceiverCommand& command) {
    // run_io hands back the finished result, so a test can read the fake's request log as soon as
    // this returns.
    return run_io(airplay_command(device_at("127.0.0.1:" + std::to_string(fake.port())), command));
}

// First in this binary, so that the callers race on the first use.
TEST(AirPlayHttpClient, RacingFirstCallersShareOneClient) {
    constexpr int callers = 8;
    // Each thread counts down and then waits for the other seven, so the calls begin close
    // together. Without the latch the first thread could be done before the last one exists, and
    // nothing would race.
    std::latch start(callers);
    // Each thread writes its own slot, so no lock is needed, and the joins make the writes visible
    // here. A slot stays null when that thread got no client.
    std::vector<const http::Client*> seen(callers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto client = airplay_http_client();
            if (client) {
                seen[i] = client->get();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Eight failed calls would leave eight equal nulls and pass the comparison below, so null is
    // ruled out first.
    ASSERT_NE(seen[0], nullptr);
    for (const http::Client* client : seen) {
        EXPECT_EQ(client, seen[0]);
    }
    // The threads have ended and their own results are gone by now; the client must still be the
    // same one.
    auto later = airplay_http_client();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->get(), seen[0]);
}

// The header fields other than Host and Content-Length, which the client adds itself.
Fields own_fields(const test::AirPlayRequest& request) {
    // Order and repeated fields are kept and names are compared with exact case, so the later
    // comparison with an expected list is strict.
    Fields fields;
    for (const auto& field : request.headers) {
        if (field.first != "Host" && field.first != "Content-Length") {
            fields.push_back(field);
        }
    }
    return fields;
}

TEST(AirPlayCommand, SendsOneRequestPerCommand) {
    struct Case {
        std::string name;
        cast::ReceiverCommand command;
        std::string target;
        Fields fields;
        std::string body;
    };
    // The URL holds an escaped slash, a raw space, an ampersand and angle brackets. The expected
    // body is built from the same string, so escaping or unescaping it on the way would fail the
    // load case.
    const std::string url = "http://192.0.2.7:8080/cast-media/c%2F1/a b.mp4?x=1&y=<2>";
    const Fields play_fields = {{"Content-Type", "text/parameters"},
                                {"User-Agent", "MediaControl/1.0"}};
    // Seek positions carry three decimals: 83.25 is sent as 83.250 and 59.9996 rounds up to
    // 60.000. Negative, NaN and infinite positions are sent as 0.000. The title given to load
    // appears nowhere in the expected request.
    const std::vector<Case> cases = {
        {"load", cast::ReceiverCommand::load(url, "Tom & Jerry"), "/play", play_fields,
         "Content-Location: " + url + "\nStart-Position: 0\n"},
        {"play", cast::ReceiverCommand::play(), "/rate?value=1.0", {}, ""},
        {"pause", cast::ReceiverCommand::pause(), "/rate?value=0.0", {}, ""},
        {"stop", cast::ReceiverCommand::stop(), "/stop", {}, ""},
        {"seek", cast::ReceiverCommand::seek(83.25), "/scrub?position=83.250", {}, ""},
        {"seek rounds", cast::ReceiverCommand::seek(59.9996), "/scrub?position=60.000", {}, ""},
        {"seek below 0", cast::ReceiverCommand::seek(-4), "/scrub?position=0.000", {}, ""},
        {"seek not a number", cast::ReceiverCommand::seek(NAN), "/scrub?position=0.000", {}, ""},
        {"seek infinite", cast::ReceiverCommand::seek(INFINITY), "/scrub?position=0.000", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case keeps its log to one command, which the count of one request
        // below relies on.
        AirPlayFake fake;
        ASSERT_TRUE(fake.listening());
        auto done = command(fake, c.command);
        ASSERT_TRUE(done) << done.error().text;
        auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(own_fields(requests[0]), c.fields);
        // own_fields leaves Host out, so it is checked here: it has to be the first field and
        // include the port.
        EXPECT_EQ(requests[0].headers.front(),
                  (std::pair<std::string, std::string>{"Host", "127.0.0.1:" +
                                                                   std::to_string(fake.port())}));
        EXPECT_EQ(requests[0].body, c.body);
    }
}

TEST(AirPlayCommand, AnswersBecomeSuccessPairingOrProtocolFailures) {
    using Kind = AirPlayScenario::Kind;
    struct Case {
        std::string name;
        AirPlayScenario scenario;
        // The two last members encode three outcomes. A set error must match exactly, a non-empty
        // prefix asks for a protocol error whose text starts with it, and with neither of them the
        // command must succeed.
        std::optional<cast::CastError> error; // none: success
        std::string prefix;                   // a protocol message that starts so
    };
    // The device address includes a port, but the pairing error must name the host alone.
    const auto pairing = cast::CastError::pairing_required("127.0.0.1");
    // Both 200 and 204 are success, and 401, 403 and 453 all ask for pairing. 500 and 302 are
    // reported with their number. The last two cases yield no usable status, so just the start of
    // their text is compared.
    const std::vector<Case> cases = {
        {"200", AirPlayScenario::answer(200, "ok"), std::nullopt, ""},
        {"204", AirPlayScenario::answer(204), std::nullopt, ""},
        {"401", AirPlayScenario::answer(401), pairing, ""},
        {"403", AirPlayScenario::answer(403), pairing, ""},
        {"453", AirPlayScenario::answer(453), pairing, ""},
        {"500", AirPlayScenario::answer(500), cast::CastError::protocol("airplay HTTP 500"), ""},
        {"302 is not followed", AirPlayScenario::answer(302),
         cast::CastError::protocol("airplay HTTP 302"), ""},
        {"closed without answer", AirPlayScenario::of(Kind::Close), std::nullopt, "airplay: "},
        {"broken status line", AirPlayScenario::of(Kind::Raw, "HTTP/1.1 abc\r\n\r\n"), std::nullopt,
         "airplay: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AirPlayFake fake(c.scenario);
        ASSERT_TRUE(fake.listening());
        auto done = command(fake, cast::ReceiverCommand::stop());
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *c.error);
        } else if (!c.prefix.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, cast::CastErrorKind::Protocol);
            EXPECT_TRUE(done.error().text.starts_with(c.prefix)) << done.error().text;
        } else {
            EXPECT_TRUE(done) << done.error().text;
        }
    }
}

TEST(AirPlayCommand, VolumeIsRefusedBeforeTheAddressAndBadAddressesSendNothing) {
    AirPlayFake fake;
    ASSERT_TRUE(fake.listening());
    // The first address cannot be split and the second is the fake's own. Getting the same error
    // for both shows that volume is refused before the address is parsed; in the other order the
    // first would give the "bad address" error checked below.
    for (const std::string& address :
         std::vector<std::string>{"no port here", "127.0.0.1:" + std::to_string(fake.port())}) {
        auto volume =
            run_io(airplay_command(device_at(address), cast::ReceiverCommand::volume(0.5)));
        ASSERT_FALSE(volume);
        EXPECT_EQ(volume.error(),
                  cast::CastError::unsupported("AirPlay classic has no volume control"));
    }
    auto bad = run_io(airplay_command(device_at("no port here"), cast::ReceiverCommand::stop()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), cast::CastError::protocol("bad address: no port here"));
    // One of the volume commands named the port the fake listens on, so the empty log shows that
    // the refusal itself kept the request back.
    EXPECT_TRUE(fake.requests().empty());
}

// The entries are pasted in without escaping, which lets a caller put other markup, such as an XML
// comment, between them.
std::string info_plist(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + entries +
           "</dict></plist>";
}

// The value goes into a real element whatever its text is, so a case can place "nan" or "0x1"
// where a number belongs.
std::string entry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><real>" + value + "</real>";
}

TEST(AirPlayPlaybackInfo, StateFollowsPositionDurationAndRate) {
    using cast::TransportState;
    struct Case {
        std::string name;
        std::string plist;
        // The initializers give position, duration and state in this order. An empty state means
        // the answer does not tell whether the device plays.
        PlaybackInfo info;
    };
    // The end of the media is decided before the rate: 99 of 100 is stopped even at rate 1, and
    // 98.5 of 100 is near enough too. With no duration, 5000 stays playing. A rate of -0.0 equals
    // zero and means paused. An unreadable number acts like a missing entry: 0 for position or
    // duration, no state for the rate.
    const std::vector<Case> cases = {
        {"at the end whatever the rate",
         info_plist(entry("position", "99") + entry("duration", "100") + entry("rate", "1")),
         {99, 100, TransportState::Stopped}},
        {"at the end without rate",
         info_plist(entry("position", "98.5") + entry("duration", "100")),
         {98.5, 100, TransportState::Stopped}},
        {"playing",
         info_plist(entry("position", "10") + entry("duration", "100") + entry("rate", "1")),
         {10, 100, TransportState::Playing}},
        {"paused",
         info_plist(entry("position", "10") + entry("duration", "100") + entry("rate", "0")),
         {10, 100, TransportState::Paused}},
        {"paused negative zero",
         info_plist(entry("position", "10") + entry("duration", "100") + entry("rate", "-0.0")),
         {10, 100, TransportState::Paused}},
        {"no rate",
         info_plist(entry("position", "10") + entry("duration", "100")),
         {10, 100, std::nullopt}},
        {"no duration is never at the end",
         info_plist(entry("position", "5000") + entry("rate", "1")),
         {5000, 0, TransportState::Playing}},
        {"nothing readable", "not xml at all", {0, 0, std::nullopt}},
        {"values that are no numbers",
         info_plist(entry("position", "nan") + entry("duration", "inf") + entry("rate", "0x1")),
         {0, 0, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_playback_info(c.plist), c.info);
    }
}

TEST(AirPlayPlaybackInfo, AsksWithAPlainGetAndReadsTheBody) {
    // Duration comes before position, a comment stands between them and 12.5 has spaces around it,
    // so a reader that depends on order or exact spacing fails here.
    const std::string body = info_plist(entry("duration", "100") + "<!-- now -->" +
                                        entry("position", " 12.5 ") + entry("rate", "1"));
    // The same body is sent in both transfer forms, and the result must not differ.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "sized");
        auto scenario = AirPlayScenario::answer(200, body);
        scenario.chunked = chunked;
        AirPlayFake fake(scenario);
        ASSERT_TRUE(fake.listening());
        auto info = run_io(airplay_playback_info("127.0.0.1", fake.port()));
        ASSERT_TRUE(info) << info.error().text;
        EXPECT_EQ(*info, (PlaybackInfo{12.5, 100, cast::TransportState::Playing}));
        auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/playback-info");
        EXPECT_TRUE(own_fields(requests[0]).empty());
        EXPECT_TRUE(requests[0].body.empty());
    }
}

TEST(AirPlayPlaybackInfo, UnreadableAnswersFailWithinTheClientsLimit) {
    using Kind = AirPlayScenario::Kind;
    struct Case {
        std::string name;
        AirPlayScenario scenario;
        std::string prefix;
    };
    // The first body is 1048577 spaces, one byte over 1 MiB. For the pairing case the prefix is
    // not used.
    const std::vector<Case> cases = {
        {"body over 1 MiB", AirPlayScenario::answer(200, std::string((1 << 20) + 1, ' ')), ""},
        {"trickling body", AirPlayScenario::of(Kind::Trickle), ""},
        {"no answer", AirPlayScenario::of(Kind::Silent), "airplay: "},
        {"pairing", AirPlayScenario::answer(453), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AirPlayFake fake(c.scenario);
        ASSERT_TRUE(fake.listening());
        // The clock starts once the fake listens, so its startup does not count. The trickling and
        // silent cases need the bound most: a client without a limit of its own would keep waiting
        // on them.
        const auto started = std::chrono::steady_clock::now();
        auto info = run_io(airplay_playback_info("127.0.0.1", fake.port()));
        ASSERT_FALSE(info);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
        // This case is picked by its name and has a different error kind, so the protocol checks
        // below must be skipped. If the case is renamed, this text has to change with it.
        if (c.name == "pairing") {
            EXPECT_EQ(info.error(), cast::CastError::pairing_required("127.0.0.1"));
            continue;
        }
        EXPECT_EQ(info.error().kind, cast::CastErrorKind::Protocol);
        // An empty prefix matches every text, so this line tests something in the silent case
        // alone; the check after it covers the others.
        EXPECT_TRUE(info.error().text.starts_with(c.prefix)) << info.error().text;
        // A failure of the body read is the client's own text, without the "airplay: " prefix.
        if (c.prefix.empty()) {
            EXPECT_FALSE(info.error().text.starts_with("airplay")) << info.error().text;
        }
    }
}

} // namespace
} // namespace movanith::airplay
