// mDNS discovery against a real responder: python3-zeroconf publishing in a peer namespace joined
// to the test's own by a veth pair. This binary runs again inside the test's namespace, where it
// may use port 5353.

#include "cast/discovery/discover.hpp"
#include "cast/discovery/mdns.hpp"
#include "cast/discovery/mdns_querier.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "support/child_output.hpp"
#include "support/gmediarender.hpp"
#include "support/netns.hpp"
#include "support/run_io.hpp"
#include "support/scripted_server.hpp"
#include "support/source_paths.hpp"
#include "support/ssdp_responder.hpp"
#include "support/temp_dir.hpp"
#include "util/numbers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace movanith;
using namespace std::chrono_literals;

namespace {

// These names are environment variables that the outer tests set when they run this binary again
// inside a namespace. The inner tests skip themselves when theirs is absent, and the outer ones
// skip when they find one.
constexpr const char* inside_marker = "MOVANITH_MDNS_PUBLISHER"; // the publisher's pid
constexpr const char* quiet_marker = "MOVANITH_MDNS_QUIET";
constexpr const char* avahi_marker = "MOVANITH_MDNS_AVAHI";       // avahi's address
constexpr const char* renderer_marker = "MOVANITH_MDNS_RENDERER"; // gmediarender's name
// The first three parts of the link's addresses, handed to linked_netns. The two addresses below
// have to stay inside it.
constexpr const char* subnet = "10.77.16";
constexpr const char* host_address = "10.77.16.1";
constexpr const char* peer_address = "10.77.16.2";

// Answers come from another namespace's process; a loaded machine may delay them.
constexpr auto event_limit = 30s;

// One service to publish, turned into a JSON argument by service_argument. The name is the full
// instance name including its type, and server is the host name the addresses belong to.
struct Published {
    std::string name;
    std::string server;
    std::vector<std::string> addresses;
    std::vector<std::string> txt; // raw TXT strings
    unsigned port = 8009;
    // Where the service goes when the publisher gets SIGUSR1; left out of the JSON when unset.
    std::optional<unsigned> next_port = std::nullopt;
};

// TXT strings travel as hex because they may hold bytes that are not valid text in JSON, such as
// Garage's second fn. The cast keeps a negative char from shifting in sign bits: the byte 0xff
// gives "ff", and "a=1" gives "613d31".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) {
        // A length above 1 means something already follows the bracket, so only later items get a
        // comma.
        out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
    }
    return out + "]";
}

// The service's JSON argument for zeroconf_publish.py (our texts hold no quote or backslash).
std::string service_argument(const Published& s) {
    std::vector<std::string> txt;
    std::transform(s.txt.begin(), s.txt.end(), std::back_inserter(txt), hex);
    // The type starts after the first dot that is followed by an underscore:
    // "Kitchen._googlecast._tcp.local." gives "_googlecast._tcp.local.". An instance name must not
    // hold "._" itself, or the cut would come too early.
    const std::string type = s.name.substr(s.name.find("._") + 1);
    std::string out = "{\"name\":\"" + s.name + "\",\"type\":\"" + type +
                      "\",\"port\":" + util::format_uint(s.port) + ",\"server\":\"" + s.server +
                      "\",\"addresses\":" + json_list(s.addresses) + ",\"txt\":" + json_list(txt);
    if (s.next_port) {
        out += ",\"next_port\":" + util::format_uint(*s.next_port);
    }
    return out + "}";
}

// The Chromecast and AirPlay cases, published together.
std::vector<Published> published_services() {
    // Each entry is one case of choosing a name or an address, and its result stands in the
    // expected sets below. An entry added here needs a line there too, unless it is one that must
    // not be listed, as Cellar is with only an IPv6 address.
    return {
        {"Kitchen._googlecast._tcp.local.",
         "kitchen.local.",
         {"192.168.1.30"},
         {"id=0123", "FN=Kitchen speaker", "md=Chromecast"}},
        {"Den-4f2a._googlecast._tcp.local.", "den.local.", {"192.168.1.31"}, {"id=4f2a"}},
        {"Hall._googlecast._tcp.local.", "hall.local.", {"169.254.10.2", "192.168.1.40"}, {"a=1"}},
        {"Attic._googlecast._tcp.local.", "attic.local.", {"169.254.10.2", "169.254.3.1"}, {"a=1"}},
        {"Cellar._googlecast._tcp.local.", "cellar.local.", {"fd00::5"}, {"fn=Cellar"}},
        {"Porch._googlecast._tcp.local.", "porch.local.", {"192.168.1.32"}, {"fn"}},
        {"Garage._googlecast._tcp.local.",
         "garage.local.",
         {"192.168.1.33"},
         {"fn=Garage", "fn=\xff\xfe"}},
        {"Twin A._googlecast._tcp.local.", "twin-a.local.", {"192.168.1.60"}, {"fn=Twin A"}},
        {"Twin B._googlecast._tcp.local.", "twin-b.local.", {"192.168.1.60"}, {"fn=Twin B"}},
        {"Living Room._airplay._tcp.local.",
         "living.local.",
         {"192.168.1.50"},
         {"fn=Not this", "model=AppleTV3,2"},
         7000},
        {"Moving._airplay._tcp.local.", "moving.local.", {"192.168.1.51"}, {"x=1"}, 7000, 7001},
        {"This computer._airplay._tcp.local.", "self.local.", {host_address}, {"x=1"}, 7000},
    };
}

// id, name and whether volume is offered: what a test compares.
using Seen = std::set<std::tuple<std::string, std::string, bool>>;

// A set loses order and repeats, so the tests that use it compare the number of devices as well.
Seen seen(const std::vector<cast::CastDevice>& devices) {
    Seen out;
    for (const auto& d : devices) {
        out.emplace(d.id, d.name, d.capabilities.volume);
    }
    return out;
}

// Kitchen shows that the fn key matches in capitals, and Den that the instance name stands in when
// there is no fn. Hall passes over its link-local address, while Attic has only such addresses and
// gets the lower one. A valueless fn (Porch) and one that is not valid text (Garage) give an empty
// name. The twins share an address and so an id, and both stay in the mDNS list.
const Seen expected_chromecasts = {
    {"chromecast:192.168.1.30:8009", "Kitchen speaker", true},
    {"chromecast:192.168.1.31:8009", "Den-4f2a", true},
    {"chromecast:192.168.1.40:8009", "Hall", true},
    {"chromecast:169.254.3.1:8009", "Attic", true},
    {"chromecast:192.168.1.32:8009", "", true},
    {"chromecast:192.168.1.33:8009", "", true},
    {"chromecast:192.168.1.60:8009", "Twin A", true},
    {"chromecast:192.168.1.60:8009", "Twin B", true},
};
// The name comes from the instance even where the TXT record has an fn, as Living Room does.
// Moving is expected at its second port, the one it has after the signal.
const Seen expected_airplay = {
    {"airplay:192.168.1.50:7000", "Living Room", false},
    {"airplay:192.168.1.51:7001", "Moving", false},
    {"airplay:10.77.16.1:7000", "This computer", false},
};

// The publisher and its output, which stays open: it prints after every move.
struct Publisher {
    platform::ChildProcess child;
    // If this end were closed, the publisher's next print would go to a broken pipe.
    platform::UniqueFd out;
};

// Runs the script through "ip netns exec" and returns once it has printed ready. Failures are
// reported here and come back as nullopt, because ASSERT cannot be used in a function that returns
// a value; the caller asserts on the result.
std::optional<Publisher> start_publisher(const test::Netns& peer,
                                         const std::vector<Published>& services) {
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     peer.name(),
                                     "/usr/bin/python3",
                                     std::string(test::source_dir()) +
                                         "/tests/peers/zeroconf_publish.py",
                                     peer_address};
    for (const auto& s : services) {
        args.push_back(service_argument(s));
    }
    platform::SpawnOptions options;
    options.out = platform::StdioTarget::pipe();
    auto child = platform::ChildProcess::spawn("ip", args, options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) {
        return std::nullopt;
    }
    platform::UniqueFd out = child->take_stdout();
    std::string text;
    // Registration probes the names first (about a second).
    if (!test::wait_for_output(out.get(), "ready", 60s, text)) {
        ADD_FAILURE() << "zeroconf_publish.py: " << text;
        return std::nullopt;
    }
    return Publisher{std::move(*child), std::move(out)};
}

// Waits for a report of `full_name` that `accept` takes.
std::optional<discovery::ResolvedService>
wait_for_service(discovery::MdnsBrowse& browse, const std::string& full_name,
                 const std::function<bool(const discovery::ResolvedService&)>& accept) {
    // One deadline covers the whole wait. Reports about other services do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + event_limit;
    // An empty result ends the loop, be it from the deadline or from a querier that was shut down.
    while (auto service = browse.next(deadline)) {
        if (service->full_name == full_name && accept(*service)) {
            return service;
        }
    }
    return std::nullopt;
}

// Linux lists each thread of the process as one directory here, so the count includes threads that
// libraries started.
unsigned thread_count() {
    unsigned count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

} // namespace

TEST(MdnsNetns, DiscoveryTestsRunBesideAZeroconfPublisher) {
    // Any marker means this process is already the inner run, which must not build namespaces
    // again.
    if (std::getenv(inside_marker) != nullptr || std::getenv(quiet_marker) != nullptr ||
        std::getenv(avahi_marker) != nullptr) {
        GTEST_SKIP() << "already inside";
    }
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto nets = test::linked_netns(subnet, true);
    ASSERT_TRUE(nets);
    // The publisher has to be ready before the inner run starts, and it lives until this test
    // ends, so all the inner tests share it along with any change they make to it.
    auto publisher = start_publisher(nets->peer, published_services());
    ASSERT_TRUE(publisher);
    // A renderer beside the publisher, for the combined list (it refuses loopback).
    const std::string renderer = "Movanith mDNS Test " + util::format_int(::getpid());
    test::TempDir dir("movanith-mdns-renderer");
    // Adding the process id to 100000000000 keeps the UUID's last group at twelve digits: process
    // 4321 gives 100000004321.
    auto gmediarender = test::start_gmediarender(
        nets->peer, nets->link.b,
        {renderer, "6d6f7661-6e69-7468-0016-" + util::format_int(100000000000 + ::getpid()), 49494,
         dir / "gmediarender.log"});
    ASSERT_TRUE(gmediarender) << gmediarender.error().message;

    // "ip netns exec" replaces itself with the program it starts, so the child's pid is the Python
    // process and the inner test can signal it directly. The result is the inner run's exit
    // status, 0 when its tests passed.
    EXPECT_EQ(test::rerun_inside(nets->host, "MdnsInside.*",
                                 {{inside_marker, util::format_int(publisher->child.pid())},
                                  {renderer_marker, renderer},
                                  {"MOVANITH_MDNS_PEER_NETNS", nets->peer.name()}}),
              0);

    // A link where nobody publishes.
    auto quiet = test::linked_netns(subnet, true);
    // The subnet can be used a second time while the first link still stands, because each link
    // has its own pair of namespaces.
    ASSERT_TRUE(quiet);
    EXPECT_EQ(test::rerun_inside(quiet->host, "MdnsQuiet.*", {{quiet_marker, "1"}}), 0);
}

namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // daemon is started.
    std::ofstream(path) << text;
}

// The arguments are put into the XML unescaped, so they must not hold markup characters. The type
// is given without the ".local." that the published services above carry.
std::string avahi_service(const std::string& name, const std::string& type, unsigned port,
                          const std::string& txt) {
    return "<?xml version=\"1.0\" standalone='no'?>\n"
           "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
           "<service-group><name>" +
           name + "</name><service><type>" + type + "</type><port>" + util::format_uint(port) +
           "</port><txt-record>" + txt + "</txt-record></service></service-group>\n";
}

} // namespace

// avahi-daemon without D-Bus, with two static services, in a namespace of its own and with a
// private /run (tests/peers/avahi_private.py).
TEST(MdnsNetns, AvahiStaticServicesAreFound) {
    if (std::getenv(inside_marker) != nullptr || std::getenv(quiet_marker) != nullptr ||
        std::getenv(avahi_marker) != nullptr) {
        GTEST_SKIP() << "already inside";
    }
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto nets = test::linked_netns("10.77.17", true);
    ASSERT_TRUE(nets);
    test::TempDir dir("movanith-avahi");
    std::filesystem::create_directory(dir / "services");
    // The file names matter twice: avahi loads static services from files ending in .service, and
    // the log lines awaited below name these files.
    write_file(dir / "services" / "speaker.service",
               avahi_service("Avahi Room", "_googlecast._tcp", 8009, "fn=Avahi speaker"));
    write_file(dir / "services" / "airplay.service",
               avahi_service("Avahi TV", "_airplay._tcp", 7000, "model=AppleTV3,2"));
    // The daemon is held to the peer's end of the link and to IPv4, so the address it announces is
    // the one the inner test expects. Host information and workstation records are off, which
    // leaves the two services as the only ones to find.
    write_file(dir / "avahi-daemon.conf",
               "[server]\nhost-name=movanith-avahi\ndomain-name=local\nuse-ipv4=yes\n"
               "use-ipv6=no\nallow-interfaces=" +
                   nets->link.b.interface +
                   "\nenable-dbus=no\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                   "publish-hinfo=no\npublish-workstation=no\n");
    platform::SpawnOptions options;
    // The log is read from stderr, so that is the stream to pipe.
    options.err = platform::StdioTarget::pipe();
    auto avahi = platform::ChildProcess::spawn(
        "/usr/bin/python3",
        {std::string(test::source_dir()) + "/tests/peers/avahi_private.py", nets->peer.name(),
         (dir / "services").string(), (dir / "avahi-daemon.conf").string()},
        options);
    ASSERT_TRUE(avahi) << avahi.error().message;
    platform::UniqueFd log = avahi->take_stderr();
    std::string text;
    // Both names probed and announced.
    for (const char* line : {"Server startup complete", "speaker.service) successfully established",
                             "airplay.service) successfully established"}) {
        // Waits for the lines in the order of the list. The same text goes to each wait, and a
        // failure prints it.
        ASSERT_TRUE(test::wait_for_output(log.get(), line, 60s, text)) << text;
    }

    // The daemon and the pipe to its log both stay in scope until the inner run is over.
    EXPECT_EQ(test::rerun_inside(nets->host, "MdnsAvahi.*", {{avahi_marker, nets->link.b.address}}),
              0);
}

TEST(MdnsAvahi, BothStaticServicesWithAddressPortAndName) {
    const char* avahi = std::getenv(avahi_marker);
    if (avahi == nullptr) {
        GTEST_SKIP() << "runs inside its namespace";
    }
    boost::asio::thread_pool pool(2);
    // Discovery listens for the given three seconds, which has to be enough for both services to
    // answer.
    const auto found = test::run_io(discovery::mdns_discover(pool, 3s));
    const std::string address = avahi;
    EXPECT_EQ(seen(found), (Seen{{"chromecast:" + address + ":8009", "Avahi speaker", true},
                                 {"airplay:" + address + ":7000", "Avahi TV", false}}));
    // Equal sets could still hide a device listed twice; the count rules that out.
    EXPECT_EQ(found.size(), 2u);
}

// The tests that need the running publisher. Skipping in SetUp keeps their bodies from running, so
// an ordinary run of the binary passes over them.
class MdnsInside : public ::testing::Test {
protected:
    void SetUp() override {
        const char* publisher = std::getenv(inside_marker);
        if (publisher == nullptr) {
            GTEST_SKIP() << "runs inside its namespace";
        }
        // Text that is not a number becomes 0 and fails the next check. That check matters because
        // kill() with 0 or a negative number would signal whole process groups, the test's own
        // among them.
        publisher_ = static_cast<pid_t>(util::parse_i64(publisher).value_or(0));
        ASSERT_GT(publisher_, 0);
    }
    pid_t publisher_ = 0;
};

// Compares everything discovery finds with the published list while one service changes its port
// midway. The discovery runs in a thread of its own, and its result is read only after the join.
TEST_F(MdnsInside, PublishedServicesBecomeChromecastsThenAirPlayReceivers) {
    boost::asio::thread_pool pool(2);
    std::vector<cast::CastDevice> found;
    std::thread discovery(
        [&] { found = test::run_io(discovery::mdns_discover(pool, std::chrono::seconds(4))); });

    // A second querier beside the discovery's sees the first port, then moves the service.
    auto watcher = discovery::start_mdns_querier();
    ASSERT_TRUE(watcher) << watcher.error().message;
    auto browse = (*watcher)->browse(discovery::airplay_service_type);
    ASSERT_TRUE(browse);
    const auto moving = "Moving._airplay._tcp.local.";
    // The signal waits for the first port to be seen, so that 7001 afterwards is a real change and
    // not the first thing learned.
    EXPECT_TRUE(wait_for_service(**browse, moving, [](const auto& s) { return s.port == 7000; }));
    // The publisher outlives this test and no later one signals it again, so Moving stays at 7001.
    // The combined list's test relies on that and therefore has to run after this one.
    ASSERT_EQ(::kill(publisher_, SIGUSR1), 0);
    EXPECT_TRUE(wait_for_service(**browse, moving, [](const auto& s) { return s.port == 7001; }));
    discovery.join();

    // Splits the list at the first AirPlay device. The check on the front part and the comparison
    // of the back part together prove that the two kinds are not mixed.
    const auto first_airplay =
        std::find_if(found.begin(), found.end(), [](const cast::CastDevice& d) {
            return d.protocol == cast::CastProtocol::AirPlay;
        });
    EXPECT_TRUE(std::all_of(found.begin(), first_airplay, [](const cast::CastDevice& d) {
        return d.protocol == cast::CastProtocol::Chromecast;
    }));
    EXPECT_EQ(seen({found.begin(), first_airplay}), expected_chromecasts);
    EXPECT_EQ(seen({first_airplay, found.end()}), expected_airplay);
    // Eight Chromecasts and three AirPlay receivers make eleven. The twins count separately here
    // because nothing has merged them by id yet.
    EXPECT_EQ(found.size(), expected_chromecasts.size() + expected_airplay.size());
    for (const auto& device : found) {
        EXPECT_TRUE(device.online && device.capabilities.pause && device.capabilities.seek);
        EXPECT_EQ(device.id,
                  std::string(cast::cast_protocol_name(device.protocol)) + ":" + device.address);
    }
}

// The combined list: gmediarender and two more answers to SSDP, one served on this machine's own
// address and one named localhost (neither is the answer's own address, so neither is read),
// beside the published services. Two calls overlap and both see everything.
TEST_F(MdnsInside, DiscoverReceiversListsRenderersThenChromecastsThenAirPlay) {
    const char* renderer = std::getenv(renderer_marker);
    ASSERT_NE(renderer, nullptr);
    // Makes a handler that answers each request with a device description of that name. The name
    // is captured by value because the handler is used after this call has returned.
    // Content-Length is taken from the body, so a longer name needs no other change.
    const auto description = [](const std::string& name) {
        return [name](test::ScriptedConnection& c) {
            if (c.read_request()) {
                const std::string body =
                    "<root><device><friendlyName>" + name + "</friendlyName></device></root>";
                c.send("HTTP/1.1 200 OK\r\nContent-Length: " + util::format_uint(body.size()) +
                       "\r\n\r\n" + body);
            }
        };
    };
    test::ScriptedServer own(description("Own renderer"), host_address);
    test::ScriptedServer local(description("Local renderer"), "127.0.0.1");
    const std::string local_url = "http://localhost:" + util::format_uint(local.port()) + "/d.xml";
    // Has to match the port given to gmediarender and the path it serves its description under,
    // since both the repeated answer and the expected id are built from it.
    const std::string renderer_location =
        "http://" + std::string(peer_address) + ":49494/description.xml";
    const char* peer_netns = std::getenv("MOVANITH_MDNS_PEER_NETNS");
    ASSERT_NE(peer_netns, nullptr);
    // All three answers leave from the peer's address. The first two locations name another host
    // than the sender, which is the reason for them to be passed over; the third names the sender
    // itself.
    test::SsdpResponder responder(peer_netns, peer_address, [&](int socket, const sockaddr_in& to) {
        test::SsdpResponder::send(socket, to, test::ssdp_answer_with(own.url("/d.xml")));
        test::SsdpResponder::send(socket, to, test::ssdp_answer_with(local_url));
        // gmediarender's own location once more: still one renderer.
        test::SsdpResponder::send(socket, to, test::ssdp_answer_with(renderer_location));
    });

    // gmediarender answers within the search's MX of 3 s.
    boost::asio::thread_pool pool(4);
    boost::asio::io_context io;
    // Both searches are spawned before run() starts, so they share one thread and overlap from the
    // beginning.
    auto first =
        boost::asio::co_spawn(io, discovery::discover_receivers(pool, 5s), boost::asio::use_future);
    auto second =
        boost::asio::co_spawn(io, discovery::discover_receivers(pool, 5s), boost::asio::use_future);
    // Returns when both searches are done, so get() below finds its result ready or rethrows what
    // the search threw.
    io.run();

    // Starts from the two mDNS sets and takes out what the combined list leaves out: the second
    // device with the same id, and the receiver at this machine's own address. That leaves 8 - 1 +
    // 3 - 1 = 9 receivers.
    Seen expected = expected_chromecasts;
    expected.erase({"chromecast:192.168.1.60:8009", "Twin B", true});
    expected.insert(expected_airplay.begin(), expected_airplay.end());
    expected.erase({"airplay:10.77.16.1:7000", "This computer", false});
    for (auto* result : {&first, &second}) {
        const std::vector<cast::CastDevice> found = result->get();
        std::vector<cast::CastProtocol> order;
        for (const auto& device : found) {
            // Adds a protocol only where it changes, so a sorted list gives exactly three entries.
            // A Chromecast after an AirPlay device would give a fourth.
            if (order.empty() || order.back() != device.protocol) {
                order.push_back(device.protocol);
            }
        }
        EXPECT_EQ(order, (std::vector{cast::CastProtocol::Dlna, cast::CastProtocol::Chromecast,
                                      cast::CastProtocol::AirPlay}));
        std::set<std::string> renderers;
        Seen receivers;
        for (const auto& device : found) {
            if (device.protocol == cast::CastProtocol::Dlna) {
                renderers.insert(device.name);
                // Holds for any other name, so only the real renderer's id is checked here; stray
                // names are caught by the comparison of the whole set.
                EXPECT_TRUE(device.name != renderer || device.id == "dlna:" + renderer_location);
            } else {
                receivers.emplace(device.id, device.name, device.capabilities.volume);
            }
        }
        EXPECT_EQ(renderers, (std::set<std::string>{renderer}));
        // Which twin comes first is not defined; only one of them stays.
        if (receivers.erase({"chromecast:192.168.1.60:8009", "Twin B", true}) == 1) {
            receivers.insert({"chromecast:192.168.1.60:8009", "Twin A", true});
        }
        EXPECT_EQ(receivers, expected);
        // One renderer and nine receivers make ten. A renderer listed twice would vanish in the
        // set of names but not in this count.
        EXPECT_EQ(found.size(), renderers.size() + expected.size());
    }
    // Leaving the two devices out of the list is not enough: their descriptions must not even have
    // been requested.
    EXPECT_TRUE(own.requests().empty());
    EXPECT_TRUE(local.requests().empty());
}

// Port 5353 already taken in this namespace: shared (as avahi-daemon holds it) the querier joins
// in; held exclusively, it asks from another port and is answered by unicast.
TEST_F(MdnsInside, ServicesAreFoundWhetherPort5353IsSharedOrHeld) {
    // The socket and the querier belong to one pass of the loop, so the port is free again before
    // the second pass binds it.
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "held exclusively");
        platform::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        if (shared) {
            // On Linux two UDP sockets can bind the same port only when both have set this option.
            // Without it on the holder, the querier's own attempt at 5353 has to fail.
            ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        }
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(5353);
        // The address was left at zero, which binds the port on all interfaces.
        ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);

        auto querier = discovery::start_mdns_querier();
        ASSERT_TRUE(querier) << querier.error().message;
        // The port shows which way the querier went: 5353 when it could join in, another one when
        // it could not.
        EXPECT_EQ((*querier)->local_port() == 5353, shared);
        auto browse = (*querier)->browse(discovery::googlecast_service_type);
        ASSERT_TRUE(browse);
        // Any report will do, since a service is first reported when its port and addresses are
        // known.
        const auto kitchen = wait_for_service(**browse, "Kitchen._googlecast._tcp.local.",
                                              [](const auto&) { return true; });
        ASSERT_TRUE(kitchen);
        EXPECT_EQ(kitchen->port, 8009);
        EXPECT_EQ(kitchen->addresses, std::vector<boost::asio::ip::address>{
                                          boost::asio::ip::make_address("192.168.1.30")});
    }
}

TEST_F(MdnsInside, FiftyQueriersStartAndStopWithoutLeavingAThread) {
    // Counted before the first querier, so threads left by earlier tests or libraries do not
    // matter.
    const unsigned before = thread_count();
    for (int i = 0; i < 50; ++i) {
        auto querier = discovery::start_mdns_querier();
        ASSERT_TRUE(querier) << querier.error().message;
        auto browse = (*querier)->browse(discovery::airplay_service_type);
        ASSERT_TRUE(browse);
        (*querier)->shutdown();
        // Shut down: the browse ends at once and no new one starts.
        EXPECT_FALSE((*browse)->next(std::chrono::steady_clock::now() + event_limit));
        EXPECT_FALSE((*querier)->browse(discovery::airplay_service_type));
        // The helper cannot start a browse on a stopped querier and gives an empty list instead of
        // waiting out its time.
        EXPECT_TRUE(discovery::browse_mdns_service(**querier, discovery::airplay_service_type,
                                                   cast::CastProtocol::AirPlay, event_limit)
                        .empty());
    }
    // Each querier has been destroyed by now, so equal counts mean its thread had ended by the
    // time its destruction was over.
    EXPECT_EQ(thread_count(), before);
}

TEST(MdnsQuiet, ANetworkWithoutReceiversGivesAnEmptyList) {
    if (std::getenv(quiet_marker) == nullptr) {
        GTEST_SKIP() << "runs inside its namespace";
    }
    boost::asio::thread_pool pool(2);
    // Both kinds of search run here, SSDP and mDNS, and silence has to give an empty list and no
    // error.
    EXPECT_TRUE(test::run_io(discovery::discover_receivers(pool, 1500ms)).empty());
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the high byte first, as DNS does: 5353 is 0x14e9 and becomes 14 e9. Bits above the
// sixteenth are lost.
void put_u16(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Writes a name as DNS carries it, each label after its length and a zero at the end.
// "One._test._tcp.local." becomes labels of 3, 5, 4 and 5 bytes and takes 22 bytes in all. Labels
// have to stay under 64 bytes, as larger length bytes have another meaning in DNS.
Bytes name_bytes(std::string_view text) {
    Bytes out;
    for (const std::string& label : discovery::dns_name_from_text(text)) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
}

// A response as a responder might write it, names uncompressed, every record an answer.
class Response {
public:
    // The header is the id, the flags and four counts, twelve bytes together. The counts start at
    // zero, and bytes() fills in the first of them. The default flags mark an authoritative
    // response.
    explicit Response(unsigned flags = 0x8400) {
        put_u16(bytes_, 0);
        put_u16(bytes_, flags);
        bytes_.resize(12, 0);
    }
    // Appends one record in wire order: owner, type, class, TTL, data length, data. The other
    // methods build their data and come through here, so the record count stays right, and they
    // return the object so that a packet can be written as one chain.
    Response& record(std::string_view name, unsigned type, const Bytes& data, unsigned ttl = 120,
                     bool flush = false) {
        const Bytes owner = name_bytes(name);
        bytes_.insert(bytes_.end(), owner.begin(), owner.end());
        put_u16(bytes_, type);
        // Class 1 is the Internet class; mDNS uses the top bit of the field as the cache-flush
        // mark.
        put_u16(bytes_, flush ? 0x8001 : 1);
        // The TTL has 32 bits and goes out as two halves, so 120 becomes 0 and 120.
        put_u16(bytes_, ttl >> 16);
        put_u16(bytes_, ttl & 0xffff);
        put_u16(bytes_, static_cast<unsigned>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        ++count_;
        return *this;
    }
    Response& ptr(std::string_view type, std::string_view instance) {
        return record(type, discovery::dns_type::ptr, name_bytes(instance));
    }
    Response& srv(std::string_view instance, unsigned port, std::string_view target,
                  unsigned ttl = 120) {
        // Priority and weight, two bytes each, come before the port and are zero here.
        Bytes data = {0, 0, 0, 0};
        put_u16(data, port);
        const Bytes name = name_bytes(target);
        data.insert(data.end(), name.begin(), name.end());
        return record(instance, discovery::dns_type::srv, data, ttl, true);
    }
    // Each string follows a single length byte, so it can hold at most 255 bytes. An empty list
    // gives a record without data.
    Response& txt(std::string_view instance, const std::vector<std::string>& strings) {
        Bytes data;
        for (const std::string& s : strings) {
            data.push_back(static_cast<std::uint8_t>(s.size()));
            data.insert(data.end(), s.begin(), s.end());
        }
        return record(instance, discovery::dns_type::txt, data, 120, true);
    }
    Response& a(std::string_view host, const std::string& address, bool flush = false) {
        const auto bytes = boost::asio::ip::make_address_v4(address).to_bytes();
        return record(host, discovery::dns_type::a, Bytes(bytes.begin(), bytes.end()), 120, flush);
    }
    Response& aaaa(std::string_view host, const std::string& address) {
        const auto bytes = boost::asio::ip::make_address_v6(address).to_bytes();
        return record(host, discovery::dns_type::aaaa, Bytes(bytes.begin(), bytes.end()));
    }
    // Writes the count into a copy, so a response can be sent and still take more records. Forty
    // records give the bytes 00 28.
    Bytes bytes() const {
        Bytes out = bytes_;
        out[6] = static_cast<std::uint8_t>(count_ >> 8);
        out[7] = static_cast<std::uint8_t>(count_ & 0xff);
        return out;
    }

private:
    Bytes bytes_;
    unsigned count_ = 0;
};

// Sends datagrams to a querier's port at `to` (the loopback by default) of the namespace it runs
// in, from `from` when given.
class Sender {
public:
    // A socket belongs to the namespace it was created in, even when it is used from another one
    // later. The constructor therefore has to run where the packets should come from.
    explicit Sender(unsigned short port, const std::string& to = "127.0.0.1",
                    const std::string& from = {})
        : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // Binding fixes the source address the querier sees. The port stays 0, which lets the
        // kernel pick one.
        if (!from.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(boost::asio::ip::make_address_v4(from).to_uint());
            EXPECT_EQ(
                ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
                << from;
        }
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(boost::asio::ip::make_address_v4(to).to_uint());
    }
    void send(const Response& response) const {
        const Bytes bytes = response.bytes();
        // UDP sends a datagram whole or fails, so any other length than the packet's is an error.
        EXPECT_EQ(::sendto(socket_.get(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    platform::UniqueFd socket_;
    sockaddr_in to_{};
};

std::vector<boost::asio::ip::address> addresses(const std::vector<std::string>& texts) {
    std::vector<boost::asio::ip::address> out;
    for (const auto& text : texts) {
        out.push_back(boost::asio::ip::make_address(text));
    }
    return out;
}

// Runs `body` with a querier in a namespace of its own (port 5353 is then ours).
void with_querier(const std::function<void(discovery::MdnsQuerier&)>& body) {
    // A fresh namespace has no other mDNS traffic, so each report a test sees comes from a packet
    // it sent itself.
    auto netns = test::Netns::create();
    ASSERT_TRUE(netns);
    EXPECT_TRUE(test::in_netns(netns->name(), [&] {
        auto querier = discovery::start_mdns_querier();
        ASSERT_TRUE(querier) << querier.error().message;
        // The body runs inside the namespace, and the querier is destroyed before it is left.
        body(**querier);
    }));
}

constexpr std::string_view test_type = "_test._tcp.local.";
constexpr std::string_view one = "One._test._tcp.local.";

} // namespace

// Each report is the one the previous packet must have caused, so a packet that should have been
// ignored shows up as an unexpected report before the awaited one.
TEST(MdnsQuerierInput, InstancesResolveAndFollowTheirLatestRecords) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    // Follows one instance through a series of packets sent to the querier over the loopback. The
    // order of the steps matters, since each expectation builds on the records the earlier packets
    // left behind.
    with_querier([](discovery::MdnsQuerier& querier) {
        auto browse = querier.browse(test_type);
        ASSERT_TRUE(browse);
        // Packets go straight to the querier's port, so no multicast is needed.
        const Sender sender(querier.local_port());
        const auto next = [&] {
            return (*browse)->next(std::chrono::steady_clock::now() + event_limit);
        };
        using Txt = std::vector<discovery::TxtEntry>;

        // Records before the PTR that names their instance, the type written in capitals.
        sender.send(Response()
                        .txt(one, {"k=v", "flag", "", "=x"})
                        .srv(one, 1, "host.local.")
                        .a("HOST.local.", "10.0.0.1")
                        .ptr("_TEST._tcp.local.", one));
        auto service = next();
        ASSERT_TRUE(service);
        // "flag" has no '=' and is kept without a value, while the empty string and "=x" have no
        // key and are dropped. The address is found although the host is written in capitals in
        // its A record.
        EXPECT_EQ(*service,
                  (discovery::ResolvedService{std::string(one), 1, addresses({"10.0.0.1"}),
                                              Txt{{"k", "v"}, {"flag", std::nullopt}}}));

        // Without cache-flush an address is added; with it, the packet's set replaces the host's.
        sender.send(Response().a("host.local.", "10.0.0.2"));
        service = next();
        ASSERT_TRUE(service);
        // The report lists all the addresses of the host, the known one along with the new one.
        EXPECT_EQ(service->addresses, addresses({"10.0.0.1", "10.0.0.2"}));
        // Both records carry the mark, and the second must not wipe out the first: the replacing
        // is done per packet and not per record.
        sender.send(
            Response().a("host.local.", "10.0.0.3", true).a("host.local.", "10.0.0.4", true));
        service = next();
        ASSERT_TRUE(service);
        EXPECT_EQ(service->addresses, addresses({"10.0.0.3", "10.0.0.4"}));

        // Ignored: a goodbye (TTL 0), a query carrying records (our own come back), an error
        // answer, another type's instance, an unchanged repeat.
        sender.send(Response().srv(one, 2, "host.local.", 0));
        sender.send(Response(0x0000).srv(one, 3, "host.local."));
        sender.send(Response(0x8403).srv(one, 4, "host.local."));
        sender.send(Response()
                        .ptr("_other._tcp.local.", "Other._other._tcp.local.")
                        .srv("Other._other._tcp.local.", 5, "host.local.")
                        .txt("Other._other._tcp.local.", {"a=b"}));
        // The marked record replaces the set with what this packet holds, which is again .3 and
        // .4. Nothing has changed, so nothing is reported.
        sender.send(Response().a("host.local.", "10.0.0.3", true).a("host.local.", "10.0.0.4"));
        // The latest SRV counts, moving the instance to a host still unknown, then known.
        sender.send(Response().srv(one, 6, "other.local."));
        sender.send(Response().a("other.local.", "10.0.0.9"));
        service = next();
        ASSERT_TRUE(service);
        EXPECT_EQ(service->port, 6);
        EXPECT_EQ(service->addresses, addresses({"10.0.0.9"}));
        // The TXT record was not sent again and is kept through the move.
        EXPECT_EQ(service->txt, (Txt{{"k", "v"}, {"flag", std::nullopt}}));

        // A new TXT record replaces the earlier one as a whole, so "flag" is gone as well.
        sender.send(Response().txt(one, {"k=changed"}));
        service = next();
        ASSERT_TRUE(service);
        EXPECT_EQ(service->txt, (Txt{{"k", "changed"}}));

        // Many keys in one record: every one kept, in order.
        std::vector<std::string> many;
        Txt entries;
        for (unsigned i = 0; i < 200; ++i) {
            many.push_back("key" + util::format_uint(i) + "=" + util::format_uint(i));
            entries.push_back({"key" + util::format_uint(i), util::format_uint(i)});
        }
        sender.send(Response().txt(one, many));
        service = next();
        ASSERT_TRUE(service);
        EXPECT_EQ(service->txt, entries);
    });
}

TEST(MdnsQuerierInput, AFloodKeepsTheFirstInstancesAndAddressesOnly) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    with_querier([](discovery::MdnsQuerier& querier) {
        // The two browses share one querier and its socket, but each has its own reports, so the
        // marker can be awaited without taking any from the flooded one.
        auto flooded = querier.browse(test_type);
        auto marker = querier.browse("_marker._tcp.local.");
        ASSERT_TRUE(flooded && marker);
        const Sender sender(querier.local_port());
        // A marker report means every packet sent before it was handled (one socket, in order);
        // waiting for it every 50 packets keeps the socket's buffer from overflowing.
        unsigned marks = 0;
        // The port goes up with each call because an unchanged repeat would not be reported.
        // Waiting for the new number then proves that this very marker has arrived.
        const auto settle = [&] {
            const std::string mark = "Mark._marker._tcp.local.";
            sender.send(Response()
                            .ptr("_marker._tcp.local.", mark)
                            .srv(mark, ++marks, "mark.local.")
                            .txt(mark, {})
                            .a("mark.local.", "10.0.0.1"));
            ASSERT_TRUE(
                wait_for_service(**marker, mark, [&](const auto& s) { return s.port == marks; }));
        };
        // Goes past the limit on instances. The address is spread over its last two parts, so
        // number 299 gets 10.1.1.43.
        for (unsigned i = 0; i < 300; ++i) {
            const std::string name = "I" + util::format_uint(i) + "._test._tcp.local.";
            const std::string host = "h" + util::format_uint(i) + ".local.";
            sender.send(Response()
                            .ptr(test_type, name)
                            .srv(name, 1, host)
                            .txt(name, {})
                            .a(host, "10.1." + util::format_uint(i / 256) + "." +
                                         util::format_uint(i % 256)));
            // True for 49, 99 and so on up to 299, which makes six waits.
            if (i % 50 == 49) {
                settle();
            }
        }
        Response many;
        for (unsigned i = 0; i < 40; ++i) {
            // None of these carries the cache-flush mark, so they would all be added to the first
            // host's address if there were no limit.
            many.a("h0.local.", "10.2.0." + util::format_uint(i));
        }
        sender.send(many);
        settle();

        std::set<std::string> names;
        std::size_t h0_addresses = 0;
        // A deadline of now takes what is already queued and does not wait. The last settle() has
        // made sure that nothing is still on its way.
        while (auto service = (*flooded)->next(std::chrono::steady_clock::now())) {
            names.insert(service->full_name);
            if (service->full_name == "I0._test._tcp.local.") {
                // Later reports of the same instance overwrite this, so the count of the last one
                // remains.
                h0_addresses = service->addresses.size();
            }
        }
        // Together with the names below this fixes the limit at 256: numbers 0 to 255 are kept,
        // and later arrivals do not push out earlier ones.
        EXPECT_EQ(names.size(), discovery::mdns_max_instances);
        EXPECT_TRUE(names.contains("I0._test._tcp.local."));
        EXPECT_TRUE(names.contains("I255._test._tcp.local."));
        EXPECT_FALSE(names.contains("I256._test._tcp.local."));
        EXPECT_EQ(h0_addresses, discovery::mdns_max_host_addresses);
    });
}

// The querier on one end of a link whose other end has an address on the link and one off it:
// what comes from off the link is not taken, however complete, and of the addresses a service's
// host is given only those a receiver can have are kept.
TEST(MdnsQuerierInput, AnswersFromOffTheLinkAndAddressesNoReceiverHasAreIgnored) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto nets = test::linked_netns("10.77.18", true);
    ASSERT_TRUE(nets);
    // Gives the peer's end a second address in a network that the querier's end has no address in.
    // Both addresses sit on the same interface, so only the source address tells the two senders
    // apart.
    ASSERT_EQ(
        nets->peer.exec({"ip", "addr", "add", "10.78.18.2/24", "dev", nets->link.b.interface}), 0);
    EXPECT_TRUE(test::in_netns(nets->host.name(), [&] {
        auto querier = discovery::start_mdns_querier();
        ASSERT_TRUE(querier) << querier.error().message;
        auto browse = (*querier)->browse(test_type);
        ASSERT_TRUE(browse);
        // The senders have to be built inside the peer's namespace but used after leaving it, so
        // they are declared empty here and filled in below.
        std::optional<Sender> near;
        std::optional<Sender> far;
        ASSERT_TRUE(test::in_netns(nets->peer.name(), [&] {
            near.emplace((*querier)->local_port(), "10.77.18.1", "10.77.18.2");
            far.emplace((*querier)->local_port(), "10.77.18.1", "10.78.18.2");
        }));
        // Builds all that a service needs except an address, which each case then adds. The named
        // variable is needed because the chained calls return a reference to it.
        const auto service = [](std::string_view instance, std::string_view host) {
            Response response;
            response.ptr(test_type, instance).srv(instance, 1, host).txt(instance, {});
            return response;
        };
        const std::string far_one = "Far._test._tcp.local.";
        // The packet is complete and its address lies on the link, so the sender's address is the
        // only ground for ignoring it.
        far->send(service(far_one, "far.local.").a("far.local.", "10.77.18.7"));
        const std::string unusable = "Unusable._test._tcp.local.";
        // Loopback, unspecified, multicast and broadcast addresses, including the link's own
        // broadcast address, 10.77.18.255. With all of them dropped the service has no address
        // left and is not reported.
        near->send(service(unusable, "unusable.local.")
                       .a("unusable.local.", "127.0.0.1")
                       .a("unusable.local.", "0.0.0.0")
                       .a("unusable.local.", "224.0.0.251")
                       .a("unusable.local.", "255.255.255.255")
                       .a("unusable.local.", "10.77.18.255")
                       .aaaa("unusable.local.", "::1")
                       .aaaa("unusable.local.", "::")
                       .aaaa("unusable.local.", "ff02::fb"));
        // Mixes such addresses with two usable ones, to show that a bad address costs only itself
        // and not the whole service.
        near->send(service(one, "host.local.")
                       .a("host.local.", "127.0.0.1")
                       .a("host.local.", "10.77.18.9")
                       .a("host.local.", "10.77.18.255")
                       .aaaa("host.local.", "fd00::9"));

        std::vector<discovery::ResolvedService> reports;
        const auto deadline = std::chrono::steady_clock::now() + event_limit;
        // Collects everything up to the awaited service, so an unwanted report that came before it
        // is still there to be checked.
        while (auto next = (*browse)->next(deadline)) {
            reports.push_back(*next);
            if (next->full_name == one) {
                break;
            }
        }
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(),
                  (discovery::ResolvedService{
                      std::string(one), 1, addresses({"10.77.18.9", "fd00::9"}), {}}));
        // Sent before the last one, over the same link: it would have come first.
        for (const auto& report : reports) {
            EXPECT_NE(report.full_name, far_one);
            EXPECT_NE(report.full_name, unusable);
        }
        // Exactly one report also means that the good service was not announced early with only a
        // part of its addresses.
        EXPECT_EQ(reports.size(), 1u);
    }));
}
