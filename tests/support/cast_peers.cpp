/*
 * Sets up a small network of cast receivers in a namespace of its own: a gmediarender, two AirPlay
 * fakes, a Chromecast peer and an mDNS publisher that announces the last three. start() makes the
 * linked namespaces and then start_peers() launches the programs, the publisher last because its
 * announcements carry the ports the others got. Programs started through spawn_peer have their
 * output pumped by a reader thread, and the start waits for telling lines in it. A failure at any
 * step returns an error, and destroying the half-built object ends what was already running.
 */
#include "support/cast_peers.hpp"

#include "platform/process.hpp"
#include "support/gmediarender.hpp"
#include "support/source_paths.hpp"
#include "util/numbers.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

namespace movanith::test {

// The output of one peer program, read on a thread of its own (a full pipe would stall the
// peer), copied into its log file and kept for the waits of the start.
struct PeerProcess {
    std::optional<platform::ChildProcess> child;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    // Set once the output has closed or failed, so that a wait gives up at once instead of using
    // its whole limit. Like `output`, it is guarded by `mutex`.
    bool ended = false;

    // The kill comes before the join because the reader sits in a blocking read until the
    // program's end of the pipe closes. The results are ignored, as the program may have ended by
    // itself.
    ~PeerProcess() {
        if (child) {
            (void)child->kill();
            (void)child->wait();
        }
        if (reader.joinable()) {
            reader.join();
        }
    }

    void read(platform::UniqueFd fd, std::filesystem::path log_path) {
        std::ofstream log(log_path, std::ios::binary | std::ios::app);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            // The log is written and flushed before the lock is taken, so a slow disk does not
            // hold up a waiter, and the log already has any line that a waiter finds.
            log.write(buffer, n);
            log.flush();
            std::lock_guard lock(mutex);
            output.append(buffer, static_cast<std::size_t>(n));
            changed.notify_all();
        }
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }

    // The first whole line holding `text`, once it has been printed; nothing when the program
    // ends (or `limit` passes) first.
    std::optional<std::string> wait_for_line(std::string_view text, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        std::optional<std::string> line;
        // Each check searches all output so far, so a line printed before the wait began is found
        // too. In "a\nready\n" the text "ready" is at 2 with line breaks at 1 and 7, which gives
        // the 5 characters from 2. Text whose line break has not arrived yet keeps the wait going.
        changed.wait_for(lock, limit, [&] {
            const auto at = output.find(text);
            if (at != std::string::npos) {
                const auto begin = output.rfind('\n', at);
                const auto end = output.find('\n', at);
                if (end != std::string::npos) {
                    const auto from = begin == std::string::npos ? 0 : begin + 1;
                    line = output.substr(from, end - from);
                    return true;
                }
            }
            return ended;
        });
        return line;
    }
};

namespace {

util::Result<std::unique_ptr<PeerProcess>>
spawn_peer(const Netns& ns, std::vector<std::string> args, const std::filesystem::path& log) {
    platform::SpawnOptions options;
    options.out = platform::StdioTarget::pipe();
    options.err = platform::StdioTarget::to_file(log, true);
    // The program is run inside the namespace by `ip netns exec`, which replaces itself with it,
    // so killing the child ends the program and not just a wrapper.
    args.insert(args.begin(), {"netns", "exec", ns.name()});
    auto child = platform::ChildProcess::spawn("ip", args, options);
    if (!child) {
        return std::unexpected(child.error());
    }
    auto peer = std::make_unique<PeerProcess>();
    // The pipe end is taken before the child is moved away, and the reader thread then owns it.
    auto fd = child->take_stdout();
    peer->child.emplace(std::move(*child));
    // The thread keeps a plain pointer to the PeerProcess. That holds because the object stays at
    // its place on the heap while the unique_ptr is passed around, and its destructor joins the
    // thread.
    peer->reader = std::thread(
        [raw = peer.get(), fd = std::move(fd), log]() mutable { raw->read(std::move(fd), log); });
    return peer;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast matters where char is signed: a byte such as 0xe9 would be negative and index
        // before the digits. As unsigned it gives "e9".
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

// One service argument of tests/peers/zeroconf_publish.py.
std::string published_service(const std::string& instance, const std::string& type,
                              std::uint16_t port, const std::string& address,
                              const std::vector<std::string>& txt) {
    util::Json service;
    service["name"] = instance + "." + type;
    service["type"] = type;
    service["port"] = port;
    // The host name is made from the port, so services on the one address still have different
    // names: port 8009 gives "movanith-peer-8009.local.".
    service["server"] = "movanith-peer-" + util::format_int(port) + ".local.";
    service["addresses"] = util::Json::array({address});
    service["txt"] = util::Json::array();
    for (const auto& entry : txt) {
        // TXT entries go as hex because JSON strings must be valid UTF-8, while an entry may hold
        // any bytes.
        service["txt"].push_back(hex(entry));
    }
    return service.dump();
}

// The port of an AirPlay fake's {"event":"listening","port":N} line.
std::optional<std::uint16_t> listening_port(PeerProcess& peer) {
    auto line = peer.wait_for_line("\"listening\"", std::chrono::seconds(20));
    if (!line) {
        return std::nullopt;
    }
    // With exceptions turned off, a line that is not JSON comes back as discarded and ends, like a
    // missing or negative port, in an empty result.
    auto json = util::Json::parse(*line, nullptr, false);
    if (json.is_discarded() || !json.contains("port") || !json["port"].is_number_unsigned()) {
        return std::nullopt;
    }
    return json["port"].get<std::uint16_t>();
}

} // namespace

util::Result<std::unique_ptr<CastPeers>> CastPeers::start(const CastPeersOptions& options) {
    std::unique_ptr<CastPeers> peers(new CastPeers());
    auto nets = linked_netns(options.subnet, true);
    if (!nets) {
        return util::fail("cannot make the namespaces (root needed)");
    }
    // Stored before the peers start, since start_peers reads the link addresses from here.
    peers->nets_.emplace(std::move(*nets));
    if (auto started = peers->start_peers(options); !started) {
        return std::unexpected(started.error());
    }
    return peers;
}

util::Status CastPeers::start_peers(const CastPeersOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(options.log_dir, ec);
    const std::string suffix = options.name_suffix;
    renderer_name = "Living Room" + suffix;
    chromecast_name = "Kitchen" + suffix;
    airplay_name = "Bedroom" + suffix;
    locked_airplay_name = "Study" + suffix;

    // gmediarender refuses loopback: it serves on B's end of the pair, on a port of B's own.
    auto renderer = start_gmediarender(
        peer(), nets_->link.b,
        {renderer_name, "6d6f7661-6e69-7468-0001-" + util::format_int(100000000000 + ::getpid()),
         renderer_port, options.log_dir / "gmediarender.log"});
    // The id passed above ends in 100000000000 plus the process id, which keeps the last group at
    // twelve digits: process 4321 gives 100000004321. Test runs going on side by side therefore
    // announce different renderers.
    if (!renderer) {
        return std::unexpected(renderer.error());
    }
    processes_.push_back(std::make_unique<PeerProcess>());
    // This entry has a child but no reader thread; it is wrapped so that the renderer is killed
    // and waited for along with the others.
    processes_.back()->child.emplace(std::move(*renderer));

    const std::string airplay = std::string(test::binary_dir()) + "/tests/peers/airplay_fake";
    // Each round holds a pointer to the member that takes its port, so the copy made by the
    // binding still writes to the object. The fakes are given no port and report the one they got
    // in their "listening" line.
    for (auto [port, status, log] :
         {std::tuple{&airplay_port, "200", "airplay.log"},
          std::tuple{&locked_airplay_port, "403", "airplay-locked.log"}}) {
        auto fake = spawn_peer(peer(), {airplay, "--host", peer_address(), "--status", status},
                               options.log_dir / log);
        if (!fake) {
            return std::unexpected(fake.error());
        }
        auto listening = listening_port(**fake);
        if (!listening) {
            return util::fail(std::string("the AirPlay fake did not listen (see ") + log + ")");
        }
        *port = *listening;
        processes_.push_back(std::move(*fake));
    }

    ChromecastPeerOptions cast;
    cast.fetch = true;
    cast.host = peer_address();
    cast.netns = peer().name();
    auto receiver = ChromecastPeer::start(cast);
    if (!receiver) {
        return std::unexpected(receiver.error());
    }
    chromecast_ = std::move(*receiver);
    chromecast_port = chromecast_->port();

    // The Chromecast names itself in TXT "fn"; an AirPlay receiver by its instance label.
    auto publisher = spawn_peer(
        peer(),
        {"/usr/bin/python3", std::string(test::source_dir()) + "/tests/peers/zeroconf_publish.py",
         peer_address(),
         published_service(
             "Kitchen-" + util::format_int(::getpid()), "_googlecast._tcp.local.", chromecast_port,
             peer_address(),
             {"id=" + util::format_int(::getpid()), "fn=" + chromecast_name, "md=Chromecast"}),
         published_service(airplay_name, "_airplay._tcp.local.", airplay_port, peer_address(),
                           {"model=AppleTV3,2"}),
         published_service(locked_airplay_name, "_airplay._tcp.local.", locked_airplay_port,
                           peer_address(), {"model=AppleTV3,2"})},
        options.log_dir / "zeroconf.log");
    if (!publisher) {
        return std::unexpected(publisher.error());
    }
    // Returning only after this line means the announcements have been set up before a caller
    // starts to look for devices.
    if (!(*publisher)->wait_for_line("ready", std::chrono::seconds(60))) {
        return util::fail("the mDNS publisher did not get ready (see zeroconf.log)");
    }
    // Until this move the program belongs to the local pointer, so a failed wait above ends it on
    // return.
    processes_.push_back(std::move(*publisher));
    return {};
}

CastPeers::~CastPeers() {
    // The peers end before their namespace goes.
    chromecast_.reset();
    processes_.clear();
    nets_.reset();
}

// The names and ports are filled in by start_peers, so they mean something only on an object that
// start() has returned.
util::Json CastPeers::describe() const {
    util::Json out;
    out["host"] = host().name();
    out["peer"] = peer().name();
    out["hostAddress"] = host_address();
    out["peerAddress"] = peer_address();
    out["renderer"] = {{"name", renderer_name}, {"port", renderer_port}};
    out["chromecast"] = {{"name", chromecast_name}, {"port", chromecast_port}};
    out["airplay"] = {{"name", airplay_name}, {"port", airplay_port}};
    out["lockedAirplay"] = {{"name", locked_airplay_name}, {"port", locked_airplay_port}};
    return out;
}

} // namespace movanith::test
