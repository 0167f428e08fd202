/*
 * Drives the DLNA sender against local test servers and checks what goes over the wire and which
 * message a failure gives. A case publishes a device description, sends a command or status query
 * to its URL, then reads back the recorded requests: the description read first, the SOAP actions
 * after it. Control URLs found in a description stay in a process-wide cache keyed by the
 * description URL, so the cases share that state and keep apart by their paths. FakeRenderer
 * answers by action name, while ScriptedServer serves the cases that need raw bytes, silence or a
 * bare connection.
 */
#include "cast/dlna/control.hpp"
#include "cast/dlna/upnp.hpp"
#include "cast/fake_renderer.hpp"
#include "support/run_io.hpp"
#include "support/scripted_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

using namespace movanith;
using cast::CastError;
using cast::ReceiverCommand;
using test::av_transport_1;
using test::description_xml;
using test::FakeRenderer;
using test::position_reply;
using test::rendering_control_1;
using test::transport_reply;

namespace {

// Every case uses a description path of its own: the cache lives as long as the process.
std::string unique_path(const std::string& name) {
    // One counter serves all names, so a repeated name still gives a new path: "golden" may become
    // /golden-1/description.xml and the next call gets number 2. A repeated path could be answered
    // from the cache without a GET, which would upset the request counts below.
    static int counter = 0;
    return "/" + name + "-" + util::format_int(++counter) + "/description.xml";
}

// The description URL is the device's address, and the cache checks below look entries up by that
// same string. A test that counts entries must therefore pass the identical location to both.
cast::CastDevice renderer_at(const std::string& location) {
    cast::CastDevice device;
    device.id = "dlna:" + location;
    device.name = "Renderer";
    device.protocol = cast::CastProtocol::Dlna;
    device.address = location;
    return device;
}

// "ok" or the failure's message.
std::string command(const std::string& location, const ReceiverCommand& command) {
    // run_io hands back the finished result, so a test can read the server's recorded requests
    // straight after this call.
    const auto result = test::run_io(dlna::dlna_command(renderer_at(location), command));
    if (!result) {
        // A failure has to be of the Protocol kind whatever its text. Checking it here lets the
        // tests compare one string and still cover the kind.
        EXPECT_EQ(result.error().kind, cast::CastErrorKind::Protocol);
        return result.error().text;
    }
    return "ok";
}

// Keeps the whole expected value instead of flattening it to a string, because the status tests
// look at position, duration and state separately and compare the error as a CastError.
std::expected<dlna::DlnaStatus, CastError> status(const std::string& location) {
    return test::run_io(dlna::dlna_receiver_status(renderer_at(location)));
}

} // namespace

// A load turns into two actions, so the renderer sees three requests: the description GET at index
// 0, SetAVTransportURI at 1 and Play at 2. Body and headers are compared whole, so an added
// element, an extra header or a changed order fails the test.
TEST(DlnaControl, PlaySendsTheGoldenEnvelopeAndExactlyFourHeaders) {
    FakeRenderer renderer;
    const std::string path = unique_path("golden");
    renderer.serve(path, {200, description_xml({{av_transport_1, "/upnp/control/AVTransport1"}})});
    EXPECT_EQ(command(renderer.url(path), ReceiverCommand::load("http://h/a.mp4", "T")), "ok");

    const auto requests = renderer.requests();
    // This has to stop the test on a mismatch, since the lines below index up to requests[2].
    ASSERT_EQ(requests.size(), 3u);
    const test::RecordedRequest& play = requests[2];
    EXPECT_EQ(play.method, http::Method::Post);
    EXPECT_EQ(play.target, "/upnp/control/AVTransport1");
    EXPECT_EQ(play.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Play "
              "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
              "<Speed>1</Speed></u:Play></s:Body></s:Envelope>");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : play.headers) {
        headers.emplace_back(field.name, field.value);
    }
    // Comparing ordered pairs pins the spelling, the order and the number of the headers at once.
    // Content-Length is worked out from the body that arrived, so it follows the envelope, and the
    // quotes around the SOAPACTION value are part of that value.
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Host", "127.0.0.1:" + util::format_uint(renderer.port())},
                           {"Content-Length", util::format_uint(play.body.size())},
                           {"Content-Type", "text/xml; charset=\"utf-8\""},
                           {"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""}}));
    EXPECT_EQ(requests[1].action, "SetAVTransportURI");
    EXPECT_NE(requests[1].body.find("<CurrentURI>http://h/a.mp4</CurrentURI>"), std::string::npos);
}

// Covers relative, absolute-path, parent-relative and full control URLs. The last one names
// another server on the same host, which is accepted: a different port alone does not rule a
// service out, whereas a different host does in the next test.
TEST(DlnaControl, ControlUrlsResolveAgainstTheDescriptionUrl) {
    FakeRenderer renderer;
    FakeRenderer elsewhere;
    struct Case {
        std::string control_url;
        // Points at the server that should receive the action, because the full-URL case goes to
        // the second renderer while the description still comes from the first.
        FakeRenderer* expected_server;
        std::string expected_target;
    };
    const Case cases[] = {
        {"AVTransport/control", &renderer, "/dir/AVTransport/control"},
        {"/upnp/control/AVTransport1", &renderer, "/upnp/control/AVTransport1"},
        {"../up/ctl?x=1", &renderer, "/up/ctl?x=1"},
        {elsewhere.url("/other/ctl"), &elsewhere, "/other/ctl"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The directory has to be the fixed /dir/ for the expected targets to hold, so unique_path
        // does not fit here. Against /dir/resolve-3.xml, "../up/ctl?x=1" climbs out of /dir/ and
        // gives /up/ctl?x=1 with its query kept.
        const std::string path = "/dir/resolve-" + util::format_int(++n) + ".xml";
        renderer.serve(path, {200, description_xml({{av_transport_1, c.control_url}})});
        EXPECT_EQ(command(renderer.url(path), ReceiverCommand::pause()), "ok") << c.control_url;
        const auto requests = c.expected_server->requests();
        ASSERT_FALSE(requests.empty());
        // The action comes after the description read, so it is the last request on whichever
        // server it reached.
        EXPECT_EQ(requests.back().action, "Pause");
        EXPECT_EQ(requests.back().target, c.expected_target) << c.control_url;
    }
}

// A control URL on another host than the description's counts as no service at all: nothing
// is sent there (a listener on that host sees no connection), nor anywhere else.
TEST(DlnaControl, AControlUrlOnAnotherHostIsNoService) {
    FakeRenderer renderer;
    std::atomic<int> connections{0};
    test::ScriptedServer other_host(
        [&](test::ScriptedConnection& c) {
            ++connections;
            if (c.read_request()) {
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            }
        },
        "0.0.0.0");
    const std::string port = util::format_uint(other_host.port());
    for (const std::string& control :
         {"http://127.0.0.2:" + port + "/ctl", "//127.0.0.2:" + port + "/ctl",
          "http://localhost:" + port + "/ctl", "http://[::1]:" + port + "/ctl"}) {
        const std::string path = unique_path("elsewhere");
        renderer.serve(path, {200, description_xml(
                                       {{av_transport_1, control}, {rendering_control_1, "/rc"}})});
        EXPECT_EQ(command(renderer.url(path), ReceiverCommand::pause()),
                  "service AVTransport not found")
            << control;
        // The same description still offers RenderingControl on its own host, so dropping one
        // service must not make the rest unusable.
        EXPECT_EQ(command(renderer.url(path), ReceiverCommand::volume(0.5)), "ok");
    }
    EXPECT_EQ(connections.load(), 0);
    // Four control URLs with one volume command each give four SetVolume entries. A Pause in the
    // list would mean that the rejected service had been replaced by some other address.
    EXPECT_EQ(renderer.actions(), std::vector<std::string>(4, "SetVolume"));

    // A later service of the type on the description's own host is the one used.
    const std::string path = unique_path("second");
    // The unusable entry comes first on purpose: the search has to pass over it and go on to /av,
    // not stop at the first entry whose type matches.
    renderer.serve(path, {200, description_xml({{av_transport_1, "http://localhost:" + port},
                                                {av_transport_1, "/av"}})});
    EXPECT_EQ(command(renderer.url(path), ReceiverCommand::stop()), "ok");
    EXPECT_EQ(renderer.requests().back().target, "/av");
    EXPECT_EQ(connections.load(), 0);
}

// Version 2 of AVTransport is listed before version 1 and wins by position, not by number. The
// chosen entry's full type must then appear in both the SOAPACTION header and the body's
// namespace, or the two would disagree about the version being called.
TEST(DlnaControl, TheFirstMatchingServiceIsUsedWithItsFullType) {
    FakeRenderer renderer;
    const std::string path = unique_path("av2");
    renderer.serve(path,
                   {200, description_xml({{rendering_control_1, "/rc"},
                                          {"urn:schemas-upnp-org:service:AVTransport:2", "/av2"},
                                          {av_transport_1, "/av1"}})});
    EXPECT_EQ(command(renderer.url(path), ReceiverCommand::stop()), "ok");
    EXPECT_EQ(command(renderer.url(path), ReceiverCommand::volume(0.5)), "ok");
    const auto requests = renderer.requests();
    // Two commands make three requests, since the second command takes its control URL from the
    // cache: one GET, then Stop, then SetVolume.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/av2");
    // Stays null when the header is absent, so the ASSERT below has to come before the
    // dereference.
    const std::string* soap = nullptr;
    for (const auto& field : requests[1].headers) {
        if (field.name == "SOAPACTION") {
            soap = &field.value;
        }
    }
    ASSERT_NE(soap, nullptr);
    EXPECT_EQ(*soap, "\"urn:schemas-upnp-org:service:AVTransport:2#Stop\"");
    EXPECT_NE(
        requests[1].body.find("<u:Stop xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:2\">"),
        std::string::npos);
    EXPECT_EQ(requests[2].target, "/rc");
    // The command takes a fraction and the renderer a whole number up to 100, so 0.5 arrives as
    // 50.
    EXPECT_NE(requests[2].body.find("<DesiredVolume>50</DesiredVolume>"), std::string::npos);
}

// Follows one cache entry through its life by counting GETs of the description: two commands cost
// one read, a failed state query keeps the entry, and a failed action drops it.
TEST(DlnaControl, OneDescriptionReadServesManyActionsUntilAnEvictingFailure) {
    FakeRenderer renderer;
    const std::string path = unique_path("cache");
    const std::string location = renderer.url(path);
    renderer.serve(path, {200, description_xml({{av_transport_1, "/av"}})});
    EXPECT_EQ(command(location, ReceiverCommand::pause()), "ok");
    EXPECT_EQ(command(location, ReceiverCommand::seek(5)), "ok");
    EXPECT_EQ(renderer.gets(path), 1u);

    // A failed GetTransportInfo is the plain call: the description stays cached.
    renderer.reply_to("GetPositionInfo", {200, position_reply("<RelTime>0:00:01</RelTime>")});
    renderer.reply_to("GetTransportInfo", {500, "fault"});
    // The status still succeeds although the state query got a 500, because only the position is
    // required.
    ASSERT_TRUE(status(location).has_value());
    EXPECT_EQ(renderer.gets(path), 1u);

    // A failed action drops it: the next command reads the description again.
    renderer.reply_to("Stop", {500, "<s:Fault/>"});
    EXPECT_EQ(command(location, ReceiverCommand::stop()), "Stop -> HTTP 500 Internal Server Error");
    // Eviction does not read anything by itself. The count stays at 1 after the failed Stop and
    // rises to 2 with the next command.
    EXPECT_EQ(renderer.gets(path), 1u);
    EXPECT_EQ(command(location, ReceiverCommand::pause()), "ok");
    EXPECT_EQ(renderer.gets(path), 2u);
    // The Pause that read the description again also stored it again, so the entry is back under
    // the same URL.
    EXPECT_EQ(dlna::lock_control_url_cache()->count(location), 1u);
}

// A service that cannot be addressed gives the same message as one that is absent. The failure
// must also evict the entry, so that a renderer which later publishes a better description is read
// afresh.
TEST(DlnaControl, AServiceWithoutControlUrlIsNotFoundAndTheEntryEvicted) {
    for (const char* control : {"-", "", "  "}) {
        FakeRenderer renderer;
        const std::string path = unique_path("nocontrol");
        renderer.serve(path, {200, description_xml(
                                       {{av_transport_1, control}, {rendering_control_1, "/rc"}})});
        const std::string location = renderer.url(path);
        EXPECT_EQ(command(location, ReceiverCommand::pause()), "service AVTransport not found");
        EXPECT_EQ(command(location, ReceiverCommand::stop()), "service AVTransport not found");
        // Two failed commands make two reads. With the entry left in the cache the second would
        // have failed without a GET and the count would be 1.
        EXPECT_EQ(renderer.gets(path), 2u) << "read again after the eviction";
        EXPECT_TRUE(renderer.actions().empty());
        // The volume command works from the same description, so the lack of an AVTransport
        // address does not affect RenderingControl.
        EXPECT_EQ(command(location, ReceiverCommand::volume(1)), "ok");
    }
}

// Play depends on the address set just before it. Sent after a refused SetAVTransportURI, it could
// start whatever the renderer had loaded earlier, so the load has to end at the first fault and
// report that action by name.
TEST(DlnaControl, AFaultToSetAvTransportUriSendsNoPlay) {
    FakeRenderer renderer;
    const std::string path = unique_path("fault");
    renderer.serve(path, {200, description_xml({{av_transport_1, "/av"}})});
    renderer.reply_to("SetAVTransportURI",
                      {500, "<s:Envelope><s:Fault>714</s:Fault></s:Envelope>"});
    EXPECT_EQ(command(renderer.url(path), ReceiverCommand::load("http://h/a.mp4", "T")),
              "SetAVTransportURI -> HTTP 500 Internal Server Error");
    EXPECT_EQ(renderer.actions(), std::vector<std::string>{"SetAVTransportURI"});
}

TEST(DlnaControl, StatusCodesOutsideTwoHundredsNameTheActionAndTheRegisteredPhrase) {
    struct Case {
        unsigned status;
        const char* message; // for Pause
    };
    // A code without a registered phrase, such as 599, gets a fixed text in its place. A 302 is
    // reported as a failure and not followed, and 204 counts as success although it has no body.
    const Case cases[] = {
        {500, "Pause -> HTTP 500 Internal Server Error"},
        {599, "Pause -> HTTP 599 <unknown status code>"},
        {404, "Pause -> HTTP 404 Not Found"},
        {302, "Pause -> HTTP 302 Found"},
        {204, "ok"},
    };
    FakeRenderer renderer;
    for (const Case& c : cases) {
        const std::string path = unique_path("status");
        renderer.serve(path, {200, description_xml({{av_transport_1, "/av"}})});
        renderer.reply_to("Pause", {c.status, ""});
        EXPECT_EQ(command(renderer.url(path), ReceiverCommand::pause()), c.message);
    }
}

// Goes through the stages at which reading a description can fail, namely connecting, parsing, and
// judging the URL and its scheme. Each has its own message, and no action may follow.
TEST(DlnaControl, DescriptionFailuresSendNoAction) {
    std::uint16_t closed_port = 0;
    {
        // The inner scope ends the server and leaves its port number behind, so the connection
        // below meets a port that nobody listens on.
        test::ScriptedServer closed([](test::ScriptedConnection&) {});
        closed_port = closed.port();
    }
    const std::string refused = "http://127.0.0.1:" + util::format_uint(closed_port) + "/d.xml";
    EXPECT_EQ(command(refused, ReceiverCommand::pause()),
              "fetch device desc: connect 127.0.0.1:" + util::format_uint(closed_port) +
                  ": Connection refused");

    FakeRenderer renderer;
    // Served with 404 and an HTML body: the XML reader's message, not an HTTP one.
    EXPECT_EQ(command(renderer.url(unique_path("missing")), ReceiverCommand::pause()),
              "Start-end tags mismatch at offset 27");
    const std::string html = unique_path("html");
    // The markup is 52 characters long and ends inside an open paragraph, so the parser gives up
    // at offset 51, its last character.
    renderer.serve(html, {200, "<html><head><title>x</title></head><body><p>unclosed"});
    EXPECT_EQ(command(renderer.url(html), ReceiverCommand::stop()),
              "Start-end tags mismatch at offset 51");
    const std::string text = unique_path("text");
    // Text without an element is read to its end, hence offset 9 for nine characters.
    renderer.serve(text, {200, "just text"});
    EXPECT_EQ(command(renderer.url(text), ReceiverCommand::stop()),
              "No document element found at offset 9");
    EXPECT_TRUE(renderer.actions().empty());

    for (const char* location : {"not a url", "/relative/description.xml", ""}) {
        // Only the prefix is compared, as the rest of the message depends on the URL parser.
        EXPECT_TRUE(command(location, ReceiverCommand::stop()).starts_with("invalid URL: "))
            << location;
        // A location that cannot be parsed must not leave an entry behind in the process-wide
        // cache.
        EXPECT_EQ(dlna::lock_control_url_cache()->count(location), 0u);
    }
    // This URL parses, so it gets past the check above and fails in the fetch step, with a message
    // about the scheme and not about the connection.
    EXPECT_EQ(command("https://127.0.0.1:1/d.xml", ReceiverCommand::stop()),
              "fetch device desc: unsupported URL scheme \"https\"");
}

TEST(DlnaControl, BadDescriptionBodiesFailWithTheirReadOrParseError) {
    // One byte over the limit: 1024 * 1024 + 1 = 1048577, the same number that the first case
    // announces as its Content-Length.
    const std::string big(1024 * 1024 + 1, ' ');
    struct Case {
        const char* what;
        std::string reply;
        std::string message;
    };
    // The prefix tells the stage: "fetch" until the response head is in, "read" while the body
    // arrives. The limit holds with a declared length and also when the body runs until the
    // connection closes. In the last case the service type is hidden behind an entity; it is not
    // expanded, so no AVTransport service is found.
    const Case cases[] = {
        {"1 MiB + 1", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" + big,
         "read device desc: body exceeds 1 MiB"},
        {"1 MiB + 1 until close", "HTTP/1.1 200 OK\r\n\r\n" + big,
         "read device desc: body exceeds 1 MiB"},
        {"broken chunking", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
         "read device desc: bad chunk"},
        {"early close", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<root>",
         "read device desc: partial message"},
        {"no head", "", "fetch device desc: read response head: end of stream"},
        {"entities",
         "HTTP/1.1 200 OK\r\n\r\n<!DOCTYPE r [<!ENTITY t \"urn:x:AVTransport:1\">]><r><service>"
         "<serviceType>&t;</serviceType><controlURL>/c</controlURL></service></r>",
         "service AVTransport not found"},
    };
    for (const Case& c : cases) {
        test::ScriptedServer server([&](test::ScriptedConnection& connection) {
            // The request is read first so that the client has finished sending. With an empty
            // reply the handler just returns, and the client sees the stream end before any head.
            if (connection.read_request() && !c.reply.empty()) {
                connection.send(c.reply);
            }
        });
        EXPECT_EQ(command(server.url(unique_path("bad")), ReceiverCommand::pause()), c.message)
            << c.what;
    }
}

TEST(DlnaControl, ASilentRendererTimesOutAtTheClientsLimit) {
    // Accepts the connection and holds it open without answering, so the client's own limit is
    // what ends the call.
    test::ScriptedServer silent([](test::ScriptedConnection& c) { c.wait_closed(); });
    // Built by hand to carry a client with a 200 ms limit. Calling soap_call directly leaves out
    // the description read and the cache, so the timeout can come from the action alone.
    dlna::UpnpDescription description{
        silent.url("/d.xml"),
        boost::urls::url(silent.url("/d.xml")),
        {{av_transport_1, "/av"}},
        std::make_shared<const http::Client>(http::ClientOptions{std::chrono::milliseconds(200)})};
    const auto result = test::run_io(dlna::soap_call(description, "AVTransport", "Play", ""));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CastError::protocol("Play: timed out after 200 ms"));
}

// The position is required and the state is optional. A missing or unreadable RelTime fails the
// whole query, while a failed or unknown transport state only leaves the state empty.
TEST(DlnaStatusQuery, ReadsPositionDurationAndStateAndToleratesAFailedStateQuery) {
    struct Case {
        const char* what;
        test::CannedReply position;
        test::CannedReply transport;
        std::optional<double> position_secs; // nothing: the query fails with `error`
        std::optional<double> duration;
        std::optional<cast::TransportState> state;
        std::string error;
    };
    // Times are turned into seconds: 0:01:40 is 60 + 40 = 100 and 1:00:00 is 3600. The state is
    // matched without regard to case or surrounding blanks. NOT_IMPLEMENTED counts as no RelTime
    // and gives the same error as an absent one.
    const Case cases[] = {
        {"playing",
         {200, position_reply("<RelTime>0:00:12</RelTime><TrackDuration>0:01:40</TrackDuration>")},
         {200, transport_reply("PLAYING")},
         12,
         100,
         cast::TransportState::Playing,
         {}},
        {"lower case with blanks",
         {200, position_reply("<RelTime>0:00:03</RelTime>")},
         {200, transport_reply(" playing ")},
         3,
         std::nullopt,
         cast::TransportState::Playing,
         {}},
        {"unknown state",
         {200, position_reply("<RelTime>0:00:03</RelTime>")},
         {200, transport_reply("CUSTOM_STATE")},
         3,
         std::nullopt,
         std::nullopt,
         {}},
        {"state query fails",
         {200, position_reply("<RelTime>1:00:00</RelTime>")},
         {500, ""},
         3600,
         std::nullopt,
         std::nullopt,
         {}},
        {"paused",
         {200, position_reply("<RelTime>0:00:05</RelTime>")},
         {200, transport_reply("PAUSED_PLAYBACK")},
         5,
         std::nullopt,
         cast::TransportState::Paused,
         {}},
        {"not implemented",
         {200, position_reply("<RelTime>NOT_IMPLEMENTED</RelTime>")},
         {200, transport_reply("PLAYING")},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "no RelTime in position info"},
        {"missing",
         {200, position_reply("")},
         {200, transport_reply("PLAYING")},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "no RelTime in position info"},
        {"position query fails",
         {501, ""},
         {200, transport_reply("PLAYING")},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "GetPositionInfo -> HTTP 501 Not Implemented"},
    };
    for (const Case& c : cases) {
        FakeRenderer renderer;
        const std::string path = unique_path("status");
        renderer.serve(path, {200, description_xml({{av_transport_1, "/av"}})});
        renderer.reply_to("GetPositionInfo", c.position);
        renderer.reply_to("GetTransportInfo", c.transport);
        const auto result = status(renderer.url(path));
        if (!c.position_secs) {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), CastError::protocol(c.error)) << c.what;
            // A failing case has no value to look at, so the checks below are skipped.
            continue;
        }
        // The streamed error text is evaluated only when the check fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().text;
        EXPECT_EQ(result->position_secs, *c.position_secs) << c.what;
        EXPECT_EQ(result->duration_secs, c.duration) << c.what;
        EXPECT_EQ(result->state, c.state) << c.what;
        // The order matters too: the position is asked for before the state.
        EXPECT_EQ(renderer.actions(),
                  (std::vector<std::string>{"GetPositionInfo", "GetTransportInfo"}));
    }
}

TEST(DlnaControl, ProxyVariablesNamingADeadProxyChangeNothing) {
    // A proxy that gives no answer: a command routed through it could not return "ok".
    test::ScriptedServer dead_proxy([](test::ScriptedConnection&) {});
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
        ::setenv(name, dead_proxy.url("").c_str(), 1);
    }
    FakeRenderer renderer;
    const std::string path = unique_path("proxy");
    renderer.serve(path, {200, description_xml({{av_transport_1, "/av"}})});
    // The result is kept and compared after the variables have been unset, so that they do not
    // leak into later tests of the same process.
    const std::string result = command(renderer.url(path), ReceiverCommand::pause());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(dead_proxy.requests().empty());
}
