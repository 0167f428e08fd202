/*
 * Checks discovery of DLNA renderers at two levels: parsing and filtering functions are fed
 * literal datagrams and descriptions, then the whole search runs against scripted hosts on a
 * virtual link. The link tests depend on SsdpNetns, which builds the namespaces as root and starts
 * this binary again inside one, passing the peer namespace's name in an environment variable;
 * without that variable they skip themselves. Inside, a responder in the peer namespace receives
 * the search and sends answers, discovery fetches the descriptions they name from scripted servers
 * there, and each test compares the devices listed with what the servers and the responder saw.
 */
#include "cast/discovery/device.hpp"
#include "cast/discovery/mdns.hpp"
#include "cast/discovery/ssdp.hpp"
#include "support/hostile_ssdp.hpp"
#include "support/netns.hpp"
#include "support/run_io.hpp"
#include "support/scripted_server.hpp"
#include "support/ssdp_responder.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace movanith;

TEST(SsdpReply, TakesTheFirstLocationOfA200Answer) {
    // A missing location means the datagram is no usable answer; an empty string means the answer
    // was accepted but its header had no value. The two must stay apart in the comparison.
    struct Case {
        std::string datagram;
        std::optional<std::string> location;
    };
    // Pushes LOCATION more than 65000 bytes into the datagram, so a parser that looked at just the
    // start of an answer would miss it.
    const std::string big_padding(65000, 'x');
    // Header names match in any letter case with blanks trimmed around name and value, a line
    // without a colon is passed over, and X-Location is a different header. Refused are other
    // statuses, requests, bare line feeds, two blanks before the status, a location after the
    // empty line and a value that is not UTF-8.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://10.0.0.2:49152/d.xml"
         "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n",
         "http://10.0.0.2:49152/d.xml"},
        {"HTTP/1.1 200 OK\r\nLocation:   http://a/1  \r\n\r\n", "http://a/1"},
        {"HTTP/1.1 200 OK\r\n location \t: http://a/2\r\n\r\n", "http://a/2"},
        {"HTTP/1.1 200 OK\r\nlocation:http://a/3", "http://a/3"}, // no empty line at all
        {"HTTP/1.1 200 OK\r\nLOCATION: http://a/first\r\nLocation: http://a/second\r\n\r\n",
         "http://a/first"},
        {"HTTP/1.1 200\r\nLOCATION: http://a/4\r\n\r\n", "http://a/4"},
        {"HTTP/1.1 +200 OK\r\nLOCATION: http://a/5\r\n\r\n", "http://a/5"},
        {"HTTP/1.1 200 OK\r\nno colon here\r\nX-Location: http://a/x\r\nLOCATION: http://a/6"
         "\r\n\r\n",
         "http://a/6"},
        {"HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\nX: " + big_padding + "\r\nLOCATION: http://a/big\r\n\r\n",
         "http://a/big"},
        {"HTTP/1.1 404 Not Found\r\nLOCATION: http://a/404\r\n\r\n", std::nullopt},
        {"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: http://a/n\r\n\r\n",
         std::nullopt},
        {std::string(discovery::ssdp_search_message), std::nullopt},
        {"HTTP/1.1 200 OK\nLOCATION: http://a/lf\n\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\nLOCATION: http://a/after\r\n", std::nullopt},
        {"HTTP/1.1  200 OK\r\nLOCATION: http://a/blanks\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION: http://a/\xFF\r\n\r\n", std::nullopt},
        {"HTTP/1.1 70000 OK\r\nLOCATION: http://a/7\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // The message is cut at 80 bytes so that a failure of the padded case does not print all
        // of it.
        EXPECT_EQ(discovery::ssdp_reply_location(c.datagram), c.location)
            << c.datagram.substr(0, 80);
    }
}

// Only a location at the answer's own address is followed, and only from an address a renderer
// can have; the subnet 10.0.0.0/24 is the machine's own here.
TEST(SsdpReply, IsFollowedOnlyAtTheSendersOwnAddress) {
    struct Case {
        std::string sender;
        std::string location;
        bool followed;
    };
    const Case cases[] = {
        {"10.0.0.2", "http://10.0.0.2:49152/d.xml", true},
        {"10.0.0.2", "http://10.0.0.2/d.xml", true},
        {"10.0.0.2", "http://user@10.0.0.2:1/d.xml", true},
        {"10.0.0.2", "http://10.0.0.3:49152/d.xml", false},
        {"10.0.0.2", "http://127.0.0.1:49152/d.xml", false},
        {"10.0.0.2", "http://127.0.0.2:49152/d.xml", false},
        {"10.0.0.2", "http://0.0.0.0:49152/d.xml", false},
        {"10.0.0.2", "http://localhost:49152/d.xml", false},
        {"10.0.0.2", "http://10.0.0.2.nip.io/d.xml", false},
        {"10.0.0.2", "http://010.0.0.2/d.xml", false},
        {"10.0.0.2", "http://0x0a000002/d.xml", false},
        {"10.0.0.2", "http://167772162/d.xml", false},
        {"10.0.0.2", "http://[::ffff:10.0.0.2]/d.xml", false},
        {"10.0.0.2", "/d.xml", false},
        {"10.0.0.2", "", false},
        {"127.0.0.1", "http://127.0.0.1:49152/d.xml", false},
        {"127.9.9.9", "http://127.9.9.9/d.xml", false},
        {"0.0.0.0", "http://0.0.0.0/d.xml", false},
        {"0.1.2.3", "http://0.1.2.3/d.xml", false},
        {"239.255.255.250", "http://239.255.255.250/d.xml", false},
        {"255.255.255.255", "http://255.255.255.255/d.xml", false},
        {"10.0.0.255", "http://10.0.0.255/d.xml", false},
        {"10.0.1.255", "http://10.0.1.255/d.xml", true}, // another network's host
    };
    const std::vector<platform::Ipv4Subnet> subnets = {
        {2, boost::asio::ip::make_address_v4("10.0.0.1"), 24}};
    for (const Case& c : cases) {
        const std::string datagram = test::ssdp_answer_with(c.location);
        const auto followed = discovery::ssdp_followed_location(
            datagram, boost::asio::ip::make_address_v4(c.sender), subnets);
        // A followed location comes back exactly as it was sent, user part included, not rebuilt
        // from its pieces.
        EXPECT_EQ(followed, c.followed ? std::optional<std::string>(c.location) : std::nullopt)
            << c.sender << " " << c.location;
    }
}

TEST(SsdpSearch, IsTheMediaRendererSearchOf127Bytes) {
    EXPECT_EQ(discovery::ssdp_search_message.size(), 127u);
    EXPECT_EQ(discovery::ssdp_search_message,
              "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\nMan:\"ssdp:discover\"\r\n"
              "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nMX: 3\r\n\r\n");
}

TEST(DiscoveredDevice, NamedByTheFirstFriendlyName) {
    struct Case {
        const char* description;
        const char* name;
    };
    // The first friendlyName in document order decides, whatever its letter case or namespace
    // prefix. Blank text gives an empty name, while an element with no text directly in it gives
    // the fallback and does not pass the choice on to a later element. Input that cannot be parsed
    // gives the fallback too.
    const Case cases[] = {
        {"<root><device><friendlyName> Bedroom TV </friendlyName></device></root>", "Bedroom TV"},
        {"<root><device><friendlyName>Living Room</friendlyName><deviceList><device>"
         "<friendlyName>Inner</friendlyName></device></deviceList></device></root>",
         "Living Room"},
        {"<root><FRIENDLYNAME>Loud</FRIENDLYNAME></root>", "Loud"},
        {"<root xmlns:d=\"d\"><d:friendlyName>Prefixed</d:friendlyName></root>", "Prefixed"},
        {"<root><friendlyName>  </friendlyName></root>", ""},
        {"<root><friendlyName/><friendlyName>Second</friendlyName></root>", "DLNA device"},
        {"<root><friendlyName><b>x</b></friendlyName></root>", "DLNA device"},
        {"<root/>", "DLNA device"},
        {"not xml", "DLNA device"},
        {"<html><body>", "DLNA device"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(discovery::description_friendly_name(c.description), c.name) << c.description;
    }
    // The id is the protocol's name, a colon and the address, so the same device found at two URLs
    // gets two ids.
    const cast::CastDevice device =
        discovery::new_cast_device("TV", cast::CastProtocol::Dlna, "http://10.0.0.2:1/d.xml");
    EXPECT_EQ(device, (cast::CastDevice{"dlna:http://10.0.0.2:1/d.xml",
                                        "TV",
                                        cast::CastProtocol::Dlna,
                                        "http://10.0.0.2:1/d.xml",
                                        {true, true, true},
                                        true}));
}

// A receiver's name goes into every cast event: it is cut at 256 characters, never inside one.
TEST(DiscoveredDevice, NamesAreCutAt256Characters) {
    const std::string smile = "\xF0\x9F\x98\x80"; // one character of four bytes
    std::string many_smiles;
    // Three hundred characters make 1200 bytes, of which 256 * 4 = 1024 are kept.
    for (int i = 0; i < 300; ++i) {
        many_smiles += smile;
    }
    struct Case {
        std::string name;
        std::string kept;
    };
    // The third case tells characters from bytes: 255 letters and the smile are 256 characters in
    // 259 bytes. A cut at 256 bytes would keep just the first byte of the smile.
    const Case cases[] = {
        {std::string(300, 'a'), std::string(256, 'a')},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(255, 'a') + smile + "b", std::string(255, 'a') + smile},
        {many_smiles, many_smiles.substr(0, 256 * smile.size())},
        {"Kitchen", "Kitchen"},
    };
    for (const Case& c : cases) {
        const auto device =
            discovery::new_cast_device(c.name, cast::CastProtocol::Dlna, "http://10.0.0.2/d.xml");
        EXPECT_EQ(device.name, c.kept) << c.name.size();
        // A cut inside a character would leave an incomplete sequence, which this catches whatever
        // the expected text says.
        EXPECT_TRUE(util::is_valid_utf8(device.name));
    }
    // Both discoveries make their records so: a Chromecast named by its fn.
    discovery::ResolvedService service{"Long._googlecast._tcp.local.",
                                       8009,
                                       {boost::asio::ip::make_address("10.0.0.2")},
                                       {{"fn", many_smiles}}};
    const auto chromecast = discovery::resolved_device(service, cast::CastProtocol::Chromecast);
    ASSERT_TRUE(chromecast);
    EXPECT_EQ(chromecast->name, many_smiles.substr(0, 256 * smile.size()));
}

namespace {

// Environment variable that marks a run inside the namespace. Its value is the peer namespace's
// name, which the inner tests need to place their servers there.
constexpr const char* inside_marker = "MOVANITH_SSDP_PEER";
// These addresses must stay within the 10.77.3 prefix given to linked_netns; discovery runs at
// this one.
constexpr const char* host_address = "10.77.3.1";
constexpr const char* peer_address = "10.77.3.2";
constexpr const char* other_address = "10.77.3.3";
// More hosts on the peer's link, each answering with locations of its own.
const std::string flood_addresses[] = {other_address, "10.77.3.4", "10.77.3.5", "10.77.3.6"};

// A description server in the peer namespace, at `address` there, that answers every request
// with `reply`.
std::unique_ptr<test::ScriptedServer> peer_server(const std::string& netns, std::string reply,
                                                  std::function<void()> on_request = {},
                                                  const std::string& address = peer_address) {
    // Filled by the lambda below, because the listening socket has to be created in the peer
    // namespace. A socket stays in the namespace it was created in, so the server can be used from
    // here afterwards.
    std::unique_ptr<test::ScriptedServer> server;
    EXPECT_TRUE(test::in_netns(netns, [&] {
        // Both values are captured by copy, since the handler runs after peer_server has returned.
        server = std::make_unique<test::ScriptedServer>(
            [reply, on_request](test::ScriptedConnection& c) {
                if (c.read_request()) {
                    // The hook runs after the request is read and before the reply goes out, so
                    // its effects come before the client has the description. An empty
                    // std::function would throw if called.
                    if (on_request) {
                        on_request();
                    }
                    c.send(reply);
                }
            },
            address);
    }));
    return server;
}

std::string http_reply(unsigned status, const std::string& body) {
    return "HTTP/1.1 " + util::format_uint(status) +
           " X\r\nContent-Length: " + util::format_uint(body.size()) + "\r\n\r\n" + body;
}

// Compares devices without regard to their order and checks on the way that each id is built from
// its address. A set also hides duplicates, so callers check the number of devices separately
// where that matters.
std::set<std::pair<std::string, std::string>> id_and_name(const std::vector<cast::CastDevice>& d) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& device : d) {
        out.emplace(device.id, device.name);
        EXPECT_EQ(device.protocol, cast::CastProtocol::Dlna);
        EXPECT_EQ(device.id, "dlna:" + device.address);
    }
    return out;
}

} // namespace

// Discovery runs in this binary started again inside a namespace with a veth link to a peer
// namespace and a default route through it (the search goes out there and its source is the
// veth address); a second pair has no default route.
TEST(SsdpNetns, DiscoveryTestsRunBetweenTwoNamespaces) {
    // Keeps a run that already has the variable set from building namespaces within a namespace.
    if (std::getenv(inside_marker) != nullptr) {
        GTEST_SKIP() << "already inside";
    }
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto routed = test::linked_netns("10.77.3", true);
    ASSERT_TRUE(routed);
    // More hosts on the peer's link: one that answers names as theirs, and the flooding ones.
    for (const std::string& address : flood_addresses) {
        // The addresses must exist before the inner run starts, because its servers and senders
        // bind to them.
        ASSERT_EQ(routed->peer.exec(
                      {"ip", "addr", "add", address + "/24", "dev", routed->link.b.interface}),
                  0);
    }
    // The inner run's exit status is the result: any failing test there makes it nonzero. The
    // expectation is not fatal, so the run without a route still follows.
    EXPECT_EQ(
        test::rerun_inside(routed->host, "SsdpInside.*", {{inside_marker, routed->peer.name()}}),
        0);
    // The first pair is still alive, but each namespace has its own addresses and routes, so the
    // same prefix can be used twice.
    auto unrouted = test::linked_netns("10.77.3", false);
    ASSERT_TRUE(unrouted);
    EXPECT_EQ(test::rerun_inside(unrouted->host, "SsdpNoRoute.*",
                                 {{inside_marker, unrouted->peer.name()}}),
              0);
}

// Answers come from another thread in another namespace; a loaded machine can delay them by
// seconds, and each discovery waits out its whole window anyway.
constexpr std::chrono::milliseconds answer_window{4000};

// Shared by the tests that need the link with a default route. They run in the host namespace and
// reach into the peer one by name.
class SsdpInside : public ::testing::Test {
protected:
    void SetUp() override {
        const char* peer = std::getenv(inside_marker);
        if (peer == nullptr) {
            // A skip in SetUp also keeps the test body from running, so the bodies may rely on
            // peer_ being set.
            GTEST_SKIP() << "runs inside its namespace";
        }
        peer_ = peer;
    }
    std::string peer_;
};

TEST_F(SsdpInside, OneSearchFromTheVethAddressAndEveryReadableAnswerOnce) {
    // Sent once the first description is asked for, which is after listening ended.
    std::atomic<int> late_socket{-1};
    // Handed between threads through late_socket: the responder writes this first and then stores
    // the socket, and the bedroom server reads it after seeing a socket that is not negative.
    // Swapping the two stores would let it read a half-written address.
    sockaddr_in late_to{};
    // Must receive no request at all: each answer naming it is either unreadable or too late. It
    // is declared before the bedroom server, whose hook uses it, and so is destroyed after it.
    auto late =
        peer_server(peer_, http_reply(200, "<root><friendlyName>Late</friendlyName></root>"));
    // The status is 500 on purpose: the device is still expected under the name in the body.
    auto bedroom =
        peer_server(peer_,
                    http_reply(500, "<root><device><friendlyName>Bedroom TV</friendlyName></device>"
                                    "</root>"),
                    [&] {
                        // The bedroom server is asked twice, for /d.xml and /big.xml. The exchange
                        // takes the socket out, so the late answer is sent once.
                        if (const int socket = late_socket.exchange(-1); socket >= 0) {
                            test::SsdpResponder::send(
                                socket, late_to, test::ssdp_answer_with(late->url("/late.xml")));
                        }
                    });
    // A reply that cannot be parsed still counts as a renderer and is listed under the fallback
    // name.
    auto not_xml = peer_server(peer_, http_reply(200, "this is not XML"));
    auto embedded = peer_server(
        peer_, http_reply(200, "<root><device><friendlyName>Living Room</friendlyName><deviceList>"
                               "<device><friendlyName>Inner</friendlyName></device></deviceList>"
                               "</device></root>"));
    // Takes the request and sends nothing back. With no HTTP reply the device is not listed,
    // unlike the one whose reply is not XML.
    auto silent_close = peer_server(peer_, "");
    std::string refused;
    {
        // The server ends with this scope, which frees its port; the URL kept from it then leads
        // to a refused connection.
        auto gone = peer_server(peer_, "");
        refused = gone->url("/gone.xml");
    }
    const std::string bedroom_url = bedroom->url("/d.xml");
    test::SsdpResponder responder(peer_, peer_address, [&](int socket, const sockaddr_in& to) {
        const auto send = [&](const std::string& bytes) {
            test::SsdpResponder::send(socket, to, bytes);
        };
        send(test::ssdp_answer_with(bedroom_url));
        send(test::ssdp_answer_with(bedroom_url)); // answered twice: listed once
        // This answer and the next three each break one rule of a readable answer. They name the
        // late server, so accepting any of them would show up as a request there.
        send("HTTP/1.1 404 Not Found\r\nLOCATION: " + late->url("/404.xml") + "\r\n\r\n");
        send("NOTIFY * HTTP/1.1\r\nLOCATION: " + late->url("/notify.xml") + "\r\n\r\n");
        send("HTTP/1.1 200 OK\nLOCATION: " + late->url("/lf.xml") + "\n\n");
        send("HTTP/1.1 200 OK\r\nLOCATION: " + late->url("/\xFF.xml") + "\r\n\r\n");
        send(test::ssdp_answer_with(not_xml->url("/d.xml")));
        send(test::ssdp_answer_with(embedded->url("/d.xml")));
        send(test::ssdp_answer_with(silent_close->url("/d.xml")));
        send(test::ssdp_answer_with(refused));
        // The host is the sender's own, so the address rule does not exclude this one; it is still
        // missing from the expected devices.
        send(test::ssdp_answer_with("https://" + std::string(peer_address) + ":1/secure.xml"));
        // The largest datagram IPv4 carries, naming a second URL of the same device.
        std::string big = "HTTP/1.1 200 OK\r\nLOCATION: " + bedroom->url("/big.xml") + "\r\nX: ";
        // An IPv4 packet holds 65535 bytes; less 20 for the IP header and 8 for the UDP header,
        // 65507 remain. The 4 taken off make room for the closing line ends, so the datagram has
        // exactly that size.
        big += std::string(65507 - big.size() - 4, 'p') + "\r\n\r\n";
        send(big);
        late_to = to;
        late_socket = socket;
    });

    const auto devices = test::run_io(discovery::ssdp_discover(answer_window));
    ASSERT_TRUE(devices.has_value()) << devices.error().message;
    EXPECT_EQ(id_and_name(*devices), (std::set<std::pair<std::string, std::string>>{
                                         {"dlna:" + bedroom_url, "Bedroom TV"},
                                         {"dlna:" + bedroom->url("/big.xml"), "Bedroom TV"},
                                         {"dlna:" + not_xml->url("/d.xml"), "DLNA device"},
                                         {"dlna:" + embedded->url("/d.xml"), "Living Room"},
                                     }));
    // The set above would hide a device listed twice, such as the one that answered twice.
    EXPECT_EQ(devices->size(), 4u);
    EXPECT_TRUE(late->requests().empty()) << "an answer after the window is not read";

    // One datagram in the whole window: the search is not repeated.
    const auto received = responder.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, discovery::ssdp_search_message);
    EXPECT_EQ(received[0].from, host_address);
}

// An answer naming a location anywhere but at its own address is not followed: a listener at
// each such target sees no connection, and only the renderer at the sender's address is read.
TEST_F(SsdpInside, OnlyALocationAtTheAnswersOwnAddressIsFollowed) {
    // Connections per listener, counted as they are accepted.
    struct Counted {
        // Counted on the handler's side and read by the test, hence atomic. It is declared before
        // the server, so it is destroyed after the server whose handler uses it.
        std::atomic<int> connections{0};
        std::unique_ptr<test::ScriptedServer> server;
    };
    const std::string description =
        http_reply(200, "<root><friendlyName>Listener</friendlyName></root>");
    // Counts before reading, so a connection that is opened and never used is noticed too.
    const auto serve = [&](Counted& counted) {
        return [&counted, description](test::ScriptedConnection& c) {
            ++counted.connections;
            if (c.read_request()) {
                c.send(description);
            }
        };
    };
    Counted own, other, loopback, named, any;
    // Uses the hook of peer_server and so counts requests, where the other listeners count
    // connections.
    own.server = peer_server(peer_, description, [&] { ++own.connections; });
    EXPECT_TRUE(test::in_netns(peer_, [&] {
        // On the same link and reachable from discovery, so a missing connection means the
        // location was refused and not that it could not be reached.
        other.server = std::make_unique<test::ScriptedServer>(serve(other), other_address);
    }));
    // Here, in the namespace discovery runs in: its loopback and every address of it.
    loopback.server = std::make_unique<test::ScriptedServer>(serve(loopback), "127.0.0.1");
    // A second loopback listener with a port of its own, so that a connection made through the
    // name localhost can be told from one made to the literal address.
    named.server = std::make_unique<test::ScriptedServer>(serve(named), "127.0.0.1");
    any.server = std::make_unique<test::ScriptedServer>(serve(any), "0.0.0.0");
    const std::string any_port = util::format_uint(any.server->port());
    const std::vector<std::string> elsewhere = {
        other.server->url("/d.xml"),
        loopback.server->url("/d.xml"),
        "http://localhost:" + util::format_uint(named.server->port()) + "/d.xml",
        "http://127.0.0.2:" + any_port + "/d.xml",
        "http://0.0.0.0:" + any_port + "/d.xml",
        "http://" + std::string(host_address) + ":" + any_port + "/d.xml",
    };
    const std::string own_url = own.server->url("/d.xml");
    test::SsdpResponder responder(peer_, peer_address, [&](int socket, const sockaddr_in& to) {
        for (const std::string& location : elsewhere) {
            test::SsdpResponder::send(socket, to, test::ssdp_answer_with(location));
        }
        // Sent after the refused ones, so listing it shows that discovery went on past them.
        test::SsdpResponder::send(socket, to, test::ssdp_answer_with(own_url));
    });

    const auto devices = test::run_io(discovery::ssdp_discover(answer_window));
    ASSERT_TRUE(devices.has_value()) << devices.error().message;
    EXPECT_EQ(id_and_name(*devices),
              (std::set<std::pair<std::string, std::string>>{{"dlna:" + own_url, "Listener"}}));
    EXPECT_EQ(own.connections.load(), 1);
    EXPECT_EQ(other.connections.load(), 0);
    EXPECT_EQ(loopback.connections.load(), 0);
    EXPECT_EQ(named.connections.load(), 0);
    EXPECT_EQ(any.connections.load(), 0);
}

// A host flooding answers is read for its share only: another host answering after the flood is
// still read, and a discovery reads at most 32 locations in all.
TEST_F(SsdpInside, AFloodOfLocationsIsReadForItsHostsShareOnly) {
    struct Case {
        std::vector<std::size_t> answers; // locations sent by the peer, then by each other host
        std::vector<std::size_t> read;    // descriptions read from each
    };
    // A quarter of the total of 32, which makes 8 locations for each host.
    constexpr std::size_t share = discovery::ssdp_max_locations_per_host;
    // As many as the searcher's receive buffer holds at once: a burst beyond it would lose the
    // other host's answer in the kernel, before discovery sees it.
    const Case cases[] = {
        {{100, 1}, {share, 1}},
        {{20, 20, 20, 20, 20}, {share, share, share, share, 0}},
    };
    // The second case needs exactly four hosts to use up the total. If the limits change, its
    // expected zero for the fifth host no longer follows.
    static_assert(4 * share == discovery::ssdp_max_locations);
    // In the first case the peer sends 100 and 8 are read, then the other host's single one is
    // read: 9 devices. In the second, five hosts send 20 each, the first four fill 4 * 8 = 32, and
    // the fifth gets nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers.front());
        std::vector<std::unique_ptr<test::ScriptedServer>> servers;
        std::vector<std::unique_ptr<test::UdpSender>> senders;
        for (std::size_t host = 0; host < c.answers.size(); ++host) {
            // Host 0 is the peer itself and host n uses flood_addresses[n - 1], so a case can name
            // five hosts at most.
            const std::string address = host == 0 ? peer_address : flood_addresses[host - 1];
            servers.push_back(peer_server(
                peer_, http_reply(200, "<root><friendlyName>Many</friendlyName></root>"), {},
                address));
            // An answer must come from the address its location names, so each further host needs
            // a sender bound to its own address. The peer answers through the responder's socket,
            // and its entry stays null to keep the indexes aligned.
            senders.push_back(host == 0 ? nullptr
                                        : std::make_unique<test::UdpSender>(peer_, address));
            ASSERT_TRUE(host == 0 || senders.back()->ready()) << address;
        }
        test::SsdpResponder responder(peer_, peer_address, [&](int socket, const sockaddr_in& to) {
            // Hosts answer one after the other, so the flood is sent before the next host speaks
            // and it is the last host that finds the total used up.
            for (std::size_t host = 0; host < c.answers.size(); ++host) {
                // The number goes into the path, so each location is a different URL and none is
                // dropped as a repeat.
                for (std::size_t i = 0; i < c.answers[host]; ++i) {
                    test::SsdpResponder::send(host == 0 ? socket : senders[host]->fd(), to,
                                              test::ssdp_answer_with(servers[host]->url(
                                                  "/" + util::format_uint(i) + ".xml")));
                }
            }
        });
        const auto devices = test::run_io(discovery::ssdp_discover(answer_window));
        ASSERT_TRUE(devices.has_value()) << devices.error().message;
        std::vector<std::size_t> read;
        for (const auto& server : servers) {
            read.push_back(server->requests().size());
        }
        EXPECT_EQ(read, c.read);
        // Each description read becomes one device, so the list must be as long as the sum of the
        // reads.
        std::size_t listed = 0;
        for (std::size_t n : c.read) {
            listed += n;
        }
        EXPECT_EQ(devices->size(), listed);
    }
}

// Does its own check for the variable, as it does not use the SsdpInside fixture. It accepts
// either outcome, an error or an empty list, and checks the error's text if there is one.
TEST(SsdpNoRoute, WithoutADefaultRouteNoRendererIsFound) {
    const char* peer = std::getenv(inside_marker);
    if (peer == nullptr) {
        GTEST_SKIP() << "runs inside its namespace";
    }
    // A renderer on the link would answer, but the search has no route to leave by.
    test::SsdpResponder responder(peer, peer_address, [](int socket, const sockaddr_in& to) {
        test::SsdpResponder::send(socket, to, test::ssdp_answer_with("http://10.77.3.2:1/d.xml"));
    });
    const auto devices = test::run_io(discovery::ssdp_discover(std::chrono::milliseconds(300)));
    EXPECT_TRUE(!devices.has_value() || devices->empty());
    if (!devices) {
        EXPECT_EQ(devices.error().message, "send SSDP search: Network is unreachable");
    }
    // The real proof that the search stayed home: an empty list alone could also come from an
    // answer whose description could not be fetched.
    EXPECT_TRUE(responder.received().empty());
}
