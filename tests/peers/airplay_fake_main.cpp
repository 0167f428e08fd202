// The AirPlay fake as a program, for tests that need the receiver in another network namespace:
//   airplay_fake [--host H] [--port P] [--status N] [--body-file F] [--kind answer|close|silent]
// Prints {"event":"listening","port":N}, then one JSON line per request received; ends on
// SIGTERM or SIGINT.

#include "support/airplay_fake.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

using movanith::test::AirPlayFake;
using movanith::test::AirPlayRequest;
using movanith::test::AirPlayScenario;

// Control runs in a fixed order: options, signal mask, server, callback, the listening line, then
// sigwait while requests are reported from the callback. The exit status is 2 for an unknown
// option, 1 when the server cannot listen and 0 after a signal.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    AirPlayScenario scenario;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--host") {
            host = value;
        } else if (name == "--port") {
            port = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--status") {
            scenario.status = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--body-file") {
            std::ifstream file(value, std::ios::binary);
            std::ostringstream body;
            body << file.rdbuf();
            scenario.body = body.str();
        } else if (name == "--kind") {
            // Just close and silent are compared; another word, answer included, selects Answer.
            scenario.kind = value == "close"    ? AirPlayScenario::Kind::Close
                            : value == "silent" ? AirPlayScenario::Kind::Silent
                                                : AirPlayScenario::Kind::Answer;
        } else {
            std::cerr << "airplay_fake: unknown option " << name << "\n";
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before the server's thread starts

    AirPlayFake fake(scenario, host, static_cast<std::uint16_t>(port));
    if (!fake.listening()) {
        std::cerr << "airplay_fake: cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    // Guards std::cout between this thread and the callback, so that two JSON lines are not mixed.
    std::mutex out;
    fake.on_request([&out](const AirPlayRequest& request) {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [name, value] : request.headers) {
            // A header becomes a two-element array such as ["Host","x"], which keeps the order and
            // the repeated names that an object would lose.
            headers.push_back({name, value});
        }
        nlohmann::json line = {{"event", "request"},
                               {"method", request.method},
                               {"target", request.target},
                               {"headers", headers},
                               {"body", request.body}};
        std::lock_guard lock(out);
        // Indent -1 keeps the object on one line. The replace handler puts U+FFFD for bytes that
        // are not UTF-8, where the default one would throw.
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n"
                  << std::flush;
    });
    {
        // Printed after the callback is set, so a reader that waits for this line before sending
        // finds its requests reported. The port is asked of the fake because the option may be 0.
        std::lock_guard lock(out);
        std::cout << nlohmann::json{{"event", "listening"}, {"port", fake.port()}}.dump() << "\n"
                  << std::flush;
    }
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
