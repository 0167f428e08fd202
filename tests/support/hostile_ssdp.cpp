/*
 * Builds a small LAN in network namespaces where each search gets many answers leading to slow
 * descriptions and then one leading to a good one, and offers calls to run the harness there and
 * query it. start() works in order of need: the linked namespaces, a second address in the peer,
 * two description servers, a sending socket, and last the responder whose callback uses that
 * socket. A failed step returns an error, and what was built so far goes with the network object.
 * The DNS function at the end stands apart and just composes one response as bytes.
 */
#include "support/hostile_ssdp.hpp"

#include "util/numbers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movanith::test {

UdpSender::UdpSender(const std::string& netns, const std::string& address) {
    // A socket stays in the namespace where it was created, so just its creation and binding have
    // to run inside `netns`; the descriptor can be used from outside later.
    in_netns(netns, [&] {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        // Binding fixes the source address of what is sent, while the zero port lets the kernel
        // pick one. On failure fd_ goes back to -1, which ready() tests and which keeps the
        // destructor from closing the descriptor again.
        if (fd_ >= 0 && (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
                         ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
    });
}

UdpSender::~UdpSender() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

// A description server in `netns` at `address` that answers each request's head with a body it
// never finishes, one byte a second, until the client goes.
std::unique_ptr<ScriptedServer> trickling_description_server(const std::string& netns,
                                                             const std::string& address) {
    std::unique_ptr<ScriptedServer> server;
    in_netns(netns, [&] {
        server = std::make_unique<ScriptedServer>(
            [](ScriptedConnection& c) {
                // The head promises 100000 bytes, so a client that waits for the whole body would
                // wait more than a day at one byte a second.
                if (!c.read_request() ||
                    !c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n<root>")) {
                    return;
                }
                // A byte a second until the client closes (or the server stops), which makes
                // the connection readable.
                for (;;) {
                    pollfd watched{c.fd(), POLLIN, 0};
                    // poll gives 0 when a full second passed with nothing to read, and then one
                    // space is sent. Any other result ends the handler, even if the client merely
                    // sent more bytes.
                    if (::poll(&watched, 1, 1000) != 0 || !c.send(" ")) {
                        return;
                    }
                }
            },
            address);
    });
    return server;
}

} // namespace

util::Result<std::unique_ptr<HostileSsdpNetwork>>
HostileSsdpNetwork::start(const HostileSsdpOptions& options) {
    // The constructor is private, so make_unique cannot call it.
    std::unique_ptr<HostileSsdpNetwork> network(new HostileSsdpNetwork());
    auto nets = linked_netns(options.subnet, true);
    if (!nets) {
        return util::fail("cannot make the namespaces (root is needed)");
    }
    network->nets_.emplace(std::move(*nets));
    const std::string peer = network->nets_->peer.name();
    const std::string honest_address = network->nets_->link.b.address;
    const std::string hostile_address = options.subnet + ".3";
    if (network->nets_->peer.exec({"ip", "addr", "add", hostile_address + "/24", "dev",
                                   network->nets_->link.b.interface}) != 0) {
        return util::fail("cannot add the hostile host's address " + hostile_address);
    }
    const std::string description =
        "<root><device><friendlyName>" + options.honest_name + "</friendlyName></device></root>";
    in_netns(peer, [&] {
        // The handler outlives this call, so it holds its own copy of the description.
        network->honest_ = std::make_unique<ScriptedServer>(
            [description](ScriptedConnection& c) {
                if (c.read_request()) {
                    c.send("HTTP/1.1 200 OK\r\nContent-Length: " +
                           util::format_uint(description.size()) + "\r\n\r\n" + description);
                }
            },
            honest_address);
    });
    network->hostile_ = trickling_description_server(peer, hostile_address);
    network->hostile_sender_ = std::make_unique<UdpSender>(peer, hostile_address);
    if (!network->honest_ || !network->hostile_ || !network->hostile_sender_->ready()) {
        return util::fail("cannot start the renderers in the peer namespace");
    }
    network->honest_location_ = network->honest_->url("/description.xml");
    std::vector<std::string> hostile_answers;
    // With the default of 32, the paths run from /0.xml to /31.xml, all on the one slow server.
    for (std::size_t i = 0; i < options.hostile_locations; ++i) {
        hostile_answers.push_back(
            ssdp_answer_with(network->hostile_->url("/" + util::format_uint(i) + ".xml")));
    }
    // The callback gets the bare descriptor; hostile_sender_ still owns it and must stay alive as
    // long as the responder may answer.
    const int hostile_socket = network->hostile_sender_->fd();
    network->responder_ = std::make_unique<SsdpResponder>(
        peer, honest_address,
        [hostile_answers, hostile_socket,
         honest = ssdp_answer_with(network->honest_location_)](int socket, const sockaddr_in& to) {
            // The slow locations go out first and from their own address, so discovery meets them
            // before the honest one.
            for (const std::string& answer : hostile_answers) {
                SsdpResponder::send(hostile_socket, to, answer);
            }
            SsdpResponder::send(socket, to, honest);
        });
    return network;
}

// Members are destroyed in reverse order of declaration: the responder before the sender whose
// descriptor it uses, and the namespaces after the servers in them.
HostileSsdpNetwork::~HostileSsdpNetwork() = default;

std::optional<LanHarness>
HostileSsdpNetwork::start_harness(const std::filesystem::path& dir) const {
    // This also creates `dir` itself, which must exist before the harness start opens its log
    // there.
    std::filesystem::create_directories(dir / "data");
    LanHarnessOptions options;
    options.data_dir = dir / "data";
    options.log = dir / "harness.log";
    options.netns = host().name();
    return LanHarness::start(options);
}

std::optional<HttpReply> HostileSsdpNetwork::list_devices(const LanHarness& harness,
                                                          std::chrono::milliseconds timeout) const {
    std::optional<HttpReply> reply;
    in_netns(host().name(), [&] {
        reply = http_exchange(
            static_cast<std::uint16_t>(harness.port()),
            get_request("/api/devices", {"Authorization: Bearer " + harness.control()}), timeout);
    });
    return reply;
}

std::vector<std::uint8_t> dns_pointer_chain_response(std::size_t chain, std::size_t records) {
    std::vector<std::uint8_t> out;
    const auto u16 = [&](std::size_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value & 0xff));
    };
    // A pointer is two bytes: the top two bits set, then a 14-bit offset from the start of the
    // message. Offset 12 becomes 0xc00c.
    const auto pointer = [&](std::size_t offset) { u16(0xc000 | offset); };
    u16(0);      // id
    u16(0x8400); // an authoritative response
    u16(1);
    // The extra answer is the record that carries the chain.
    u16(1 + records);
    u16(0);
    u16(0);
    // Each label follows its length byte and a zero ends the name, so "h.local" fills offsets 12
    // to 20.
    for (const char* label : {"h", "local"}) {
        const std::string text = label;
        out.push_back(static_cast<std::uint8_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    out.push_back(0);
    u16(1); // A
    u16(1); // IN
    // The record holding the chain, skipped by its length.
    pointer(12);
    u16(47);
    u16(1);
    // The time to live has 32 bits and is written as two halves, 0 and 120, which makes 120
    // seconds.
    u16(0);
    u16(120);
    u16(2 * chain);
    // The chain starts at offset 37. With `chain` = 3, the pointers at 37, 39 and 41 lead to 12,
    // 37 and 39, and `last` ends as 41. With 0 it stays 12, so the names below point straight at
    // the question.
    std::size_t last = 12;
    for (std::size_t i = 0; i < chain; ++i) {
        const std::size_t here = out.size();
        pointer(last);
        last = here;
    }
    for (std::size_t i = 0; i < records; ++i) {
        pointer(last);
        u16(16); // TXT
        u16(1);
        u16(0);
        u16(120);
        u16(0);
    }
    return out;
}

} // namespace movanith::test
