/*
 * Runs the node receiver as a child process and turns its standard output, one JSON object a line,
 * into a list of events that tests wait on. Starting makes the certificate, spawns the child,
 * gives its output pipe to a reader thread and waits for the "listening" event, which carries the
 * port. The reader appends under the mutex and wakes the waiters, which look at the same list
 * under the same mutex.
 */
#include "support/chromecast_peer.hpp"

#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <algorithm>

namespace movanith::test {

util::Result<PeerCertificate> peer_certificate() {
    static TempDir dir("movanith-cast-cert");
    static std::once_flag once;
    static util::Result<PeerCertificate> made = util::fail("not made");
    // A failure is kept like a success: later callers get the first outcome and openssl is not run
    // again.
    std::call_once(once, [] {
        PeerCertificate files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
        auto run = platform::run_captured(
            "openssl",
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=movanith-test-receiver", "-keyout", files.key, "-out", files.cert},
            {std::chrono::seconds(60), std::chrono::milliseconds(10), std::nullopt});
        if (!run) {
            made = util::fail("openssl: " + run.error().cause.message);
        } else if (!run->status.success()) {
            made = util::fail("openssl req failed: " + run->err);
        } else {
            made = files;
        }
    });
    return made;
}

util::Result<std::unique_ptr<ChromecastPeer>>
ChromecastPeer::start(const ChromecastPeerOptions& options) {
    auto certificate = peer_certificate();
    if (!certificate) {
        return std::unexpected(certificate.error());
    }
    const std::string peers = std::string(test::source_dir()) + "/tests/peers";
    std::vector<std::string> args = {peers + "/chromecast_receiver.js",
                                     "--cert",
                                     certificate->cert,
                                     "--key",
                                     certificate->key,
                                     "--state",
                                     options.state,
                                     "--override",
                                     options.override.dump(),
                                     "--host",
                                     options.host};
    if (options.fetch) {
        args.push_back("--fetch");
    }
    platform::SpawnOptions spawn;
    spawn.out = platform::StdioTarget::pipe();
    spawn.err = platform::StdioTarget::null();
    spawn.working_dir = peers;
    if (!options.netns.empty()) {
        // Inside a namespace the program is `ip` and the line becomes `ip netns exec <netns> node
        // <script> ...`; otherwise `node` gets the script as its first argument.
        args.insert(args.begin(), {"netns", "exec", options.netns, "node"});
    }
    auto child = platform::ChildProcess::spawn(options.netns.empty() ? "node" : "ip", args, spawn);
    if (!child) {
        return std::unexpected(child.error());
    }
    std::unique_ptr<ChromecastPeer> peer(new ChromecastPeer());
    auto out = child->take_stdout();
    peer->child_.emplace(std::move(*child));
    // The thread keeps a bare pointer to the peer. It stays valid because the object lives on the
    // heap, whoever holds the unique_ptr, and the destructor joins the thread.
    peer->reader_ = std::thread(
        [raw = peer.get(), fd = std::move(out)]() mutable { raw->read_lines(std::move(fd)); });
    // Loading node and castv2 alone takes seconds on a loaded machine.
    const bool listening = peer->wait_until(
        [](const std::vector<nlohmann::json>& events) {
            return std::any_of(events.begin(), events.end(),
                               [](const auto& e) { return e.value("event", "") == "listening"; });
        },
        std::chrono::seconds(60));
    // Returning here destroys `peer`, which kills the child and joins the reader.
    if (!listening) {
        return util::fail("the chromecast receiver did not say it listens within 60 s; it logged " +
                          nlohmann::json(peer->events()).dump());
    }
    for (const auto& e : peer->events()) {
        if (e.value("event", "") == "listening") {
            peer->port_ = e.at("port").get<std::uint16_t>();
        }
    }
    return peer;
}

ChromecastPeer::~ChromecastPeer() {
    // The child has to end before the join: the reader leaves its loop when the pipe ends, which a
    // running receiver would put off.
    if (child_) {
        (void)child_->kill();
        (void)child_->wait();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void ChromecastPeer::read_lines(platform::UniqueFd out) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read may bring several lines or part of one. After `{"a":1}\n{"b"` the first object
        // becomes an event and `{"b"` stays in `pending` for the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            auto event = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            // Parsing is told not to throw, so a line that is not JSON is passed over.
            if (event.is_discarded()) {
                continue;
            }
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Wakes waiters whose event can no longer come, so that they need not sit out their limit.
    ended_ = true;
    changed_.notify_all();
}

std::vector<nlohmann::json> ChromecastPeer::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<nlohmann::json> ChromecastPeer::messages() const {
    std::vector<nlohmann::json> found;
    // events() returns a copy, so moving elements out leaves the collected list whole.
    for (auto& e : events()) {
        if (e.value("event", "") == "message") {
            found.push_back(std::move(e));
        }
    }
    return found;
}

bool ChromecastPeer::wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held and so must not call events() or messages(), which would
    // lock it again. It is asked once more at the end because a receiver that ended also stops the
    // wait.
    return changed_.wait_for(lock, limit, [&] { return done(events_) || ended_; }) && done(events_);
}

bool ChromecastPeer::wait_closed(std::size_t count) const {
    return wait_until([count](const std::vector<nlohmann::json>& events) {
        // Counts from the receiver's start, so waiting for a second connection to close takes a
        // `count` of 2.
        return static_cast<std::size_t>(
                   std::count_if(events.begin(), events.end(), [](const auto& e) {
                       return e.value("event", "") == "closed";
                   })) >= count;
    });
}

} // namespace movanith::test
