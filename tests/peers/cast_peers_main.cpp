// The receivers of a living room in network namespaces, for tests written in other languages
// (the page tests) that cast for real:
//   movanith-cast-peers [--subnet A.B.C] [--log-dir DIR] [--suffix TEXT]
// Makes namespaces A (for Movanith: "A.B.C.1", its default route through B) and B ("A.B.C.2",
// gmediarender, the Cast v2 receiver, an AirPlay fake and one answering 403, the last three
// announced by mDNS), then prints one
// line, {"host":…,"peer":…,"hostAddress":…,"peerAddress":…,"renderer":{"name","port"},
// "chromecast":{…},"airplay":{…},"lockedAirplay":{…}}, and keeps them until standard input
// closes or SIGTERM/SIGINT arrives; then stops the peers and removes both namespaces. Exit
// status 0 after that, 1 when the setup failed (nothing is left), 2 for bad usage.

#include "support/cast_peers.hpp"
#include "support/netns.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>

namespace {

// Until standard input reaches its end or a termination signal arrives.
void wait_for_end(int signal_fd) {
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    char scratch[256];
    for (;;) {
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
        }
        if (watched[0].revents != 0) {
            const ssize_t got = ::read(STDIN_FILENO, scratch, sizeof scratch);
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                return;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    movanith::test::CastPeersOptions options;
    options.log_dir = "/tmp/movanith-cast-peers-" + std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 < argc && arg == "--subnet") {
            options.subnet = argv[++i];
        } else if (i + 1 < argc && arg == "--log-dir") {
            options.log_dir = argv[++i];
        } else if (i + 1 < argc && arg == "--suffix") {
            options.name_suffix = argv[++i];
        } else {
            std::cerr << "usage: movanith-cast-peers [--subnet A.B.C] [--log-dir DIR] "
                         "[--suffix TEXT]"
                      << std::endl;
            return 2;
        }
    }
    if (!movanith::test::running_as_root()) {
        std::cerr << "movanith-cast-peers: network namespaces need root" << std::endl;
        return 1;
    }

    // Termination signals are read from a descriptor, so that the teardown always runs.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::cerr << "movanith-cast-peers: signalfd failed" << std::endl;
        return 1;
    }

    auto peers = movanith::test::CastPeers::start(options);
    if (!peers) {
        std::cerr << "movanith-cast-peers: " << peers.error().message << std::endl;
        return 1;
    }
    std::cout << (*peers)->describe().dump() << std::endl;
    wait_for_end(signal_fd);
    peers->reset();
    ::close(signal_fd);
    return 0;
}
