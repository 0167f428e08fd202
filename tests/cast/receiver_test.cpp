// The receiver dispatch: each command kind reaches each kind of peer as that protocol's request,
// and the branch's failure comes back unchanged.

#include "cast/fake_renderer.hpp"
#include "cast/receiver.hpp"
#include "support/airplay_fake.hpp"
#include "support/cast_printers.hpp"
#include "support/chromecast_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace movanith::cast {
namespace {

// Runs one command to its end on the calling thread. co_spawn only queues the coroutine, so run()
// must come before get(); without it nothing would drive the work and get() would block forever.
// An exception thrown inside the coroutine is rethrown by get() and fails the test.
std::expected<void, CastError> act(const CastDevice& device, const ReceiverCommand& command) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    auto result =
        boost::asio::co_spawn(io, receiver_action(pool, device, command), boost::asio::use_future);
    io.run();
    return result.get();
}

// Capabilities are all on and the device is online, so a refusal seen in these tests does not come
// from a flag switched off here.
CastDevice device_of(CastProtocol protocol, std::string address) {
    CastDevice device;
    // The id is built while address still holds its text; the move below would otherwise leave it
    // with an unspecified value.
    device.id = std::string(cast_protocol_name(protocol)) + ":" + address;
    device.name = "Receiver";
    device.protocol = protocol;
    device.address = std::move(address);
    device.capabilities = {true, true, true};
    device.online = true;
    return device;
}

// A row ties one command to what it should look like in all three protocols, so a new command kind
// needs all three expectations filled in.
struct Case {
    std::string name;
    ReceiverCommand command;
    std::vector<std::string> dlna_actions;
    std::string cast_type;      // the Cast v2 message type that carries the command
    std::string airplay_target; // empty: nothing is sent
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid for the three tests that loop over it. The seek row also fixes the number format:
// 12.5 seconds goes to AirPlay as "12.500".
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"load",
         ReceiverCommand::load("http://192.0.2.7:8080/cast-media/a.mp4", "A"),
         {"SetAVTransportURI", "Play"},
         "LOAD",
         "/play"},
        {"pause", ReceiverCommand::pause(), {"Pause"}, "PAUSE", "/rate?value=0.0"},
        {"stop", ReceiverCommand::stop(), {"Stop"}, "STOP", "/stop"},
        {"seek", ReceiverCommand::seek(12.5), {"Seek"}, "SEEK", "/scrub?position=12.500"},
        {"volume", ReceiverCommand::volume(0.5), {"SetVolume"}, "SET_VOLUME", ""},
    };
    return all;
}

TEST(ReceiverAction, DlnaCommandsBecomeSoapActions) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new renderer per case keeps the recorded actions of one command from showing up in the
        // next.
        test::FakeRenderer renderer;
        // A path per case: the description cache lives as long as the process.
        const std::string path = "/" + c.name + "/description.xml";
        renderer.serve(path, {200, test::description_xml({{test::av_transport_1, "/avt"},
                                                          {test::rendering_control_1, "/rc"}})});
        auto done = act(device_of(CastProtocol::Dlna, renderer.url(path)), c.command);
        ASSERT_TRUE(done) << done.error().text;
        // The whole list is compared, order included: a load must set the URI before it plays, and
        // an extra action would fail the case.
        EXPECT_EQ(renderer.actions(), c.dlna_actions);
    }
}

TEST(ReceiverAction, ChromecastCommandsBecomeCastMessages) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto peer = test::ChromecastPeer::start({"playing"});
        ASSERT_TRUE(peer) << peer.error().message;
        auto done =
            act(device_of(CastProtocol::Chromecast, "127.0.0.1:" + std::to_string((*peer)->port())),
                c.command);
        ASSERT_TRUE(done) << done.error().text;
        // The messages are read after this wait has succeeded, so the list is not examined while
        // the exchange is still going on.
        ASSERT_TRUE((*peer)->wait_closed());
        std::vector<std::string> types;
        for (const auto& message : (*peer)->messages()) {
            // The payload is JSON held as a string inside the message, hence the second parse. A
            // payload without a type is recorded as an empty string and matches no case.
            const auto payload = nlohmann::json::parse(message.at("payload").get<std::string>());
            types.push_back(payload.value("type", ""));
        }
        // This is looser than the DLNA check: the command's type must appear somewhere, and other
        // messages may surround it.
        EXPECT_NE(std::find(types.begin(), types.end(), c.cast_type), types.end());
    }
}

TEST(ReceiverAction, AirPlayCommandsBecomeOneRequestAndVolumeSendsNothing) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        test::AirPlayFake fake;
        ASSERT_TRUE(fake.listening());
        auto done =
            act(device_of(CastProtocol::AirPlay, "127.0.0.1:" + std::to_string(fake.port())),
                c.command);
        // For volume, both the error kind and the empty request log matter: the command must be
        // refused before anything reaches the peer. The continue keeps the code below from
        // indexing an empty list.
        if (c.airplay_target.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, CastErrorKind::Unsupported);
            EXPECT_TRUE(fake.requests().empty());
            continue;
        }
        ASSERT_TRUE(done) << done.error().text;
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, c.airplay_target);
    }
}

TEST(ReceiverAction, TheBranchFailureIsTheResult) {
    using Outcome = std::expected<void, CastError>;
    // The fake answers with status 500, and that status must appear in the error text returned
    // through the dispatch.
    test::AirPlayFake refusing(test::AirPlayScenario::answer(500));
    ASSERT_TRUE(refusing.listening());
    const std::string at = "127.0.0.1:" + std::to_string(refusing.port());
    EXPECT_EQ(act(device_of(CastProtocol::AirPlay, at), ReceiverCommand::stop()),
              Outcome(std::unexpected(CastError::protocol("airplay HTTP 500"))));
    // A single recorded request shows that the failed command was sent and not retried.
    EXPECT_EQ(refusing.requests().size(), 1u);
    // A Chromecast address without a port fails before anything is sent.
    EXPECT_EQ(act(device_of(CastProtocol::Chromecast, "127.0.0.1"), ReceiverCommand::stop()),
              Outcome(std::unexpected(CastError::protocol("bad address: 127.0.0.1"))));
}

} // namespace
} // namespace movanith::cast
