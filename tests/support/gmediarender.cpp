/*
 * Starts the renderer through `ip netns exec` and asks for its description over HTTP until the
 * reply carries the expected uuid. Each try also notes how far it got, and that note and the tail
 * of the log make up the error when time runs out. The child is handed to the caller only once it
 * has served the description.
 */
#include "support/gmediarender.hpp"

#include "support/http_client.hpp"
#include "util/numbers.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace movanith::test {
namespace {

std::string log_tail(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the last 2000 bytes, where the reason for an exit is most likely to stand.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// One request for the description from inside `ns`: what came back, for the failure's text.
std::string ask_description(const Netns& ns, const VethEnd& end, std::uint16_t port,
                            const std::string& uuid, bool& served) {
    std::string seen = "no answer";
    // The connection is made inside the callback because it must start from the namespace. A
    // `return` in there leaves only the callback, with `seen` naming the step that failed.
    const bool entered = in_netns(ns.name(), [&] {
        RawConnection connection(port, end.address);
        if (!connection.connected()) {
            seen = "connection refused";
            return;
        }
        if (!connection.send(get_request("/description.xml"))) {
            seen = "the request could not be sent";
            return;
        }
        const auto reply = connection.read_reply(std::chrono::seconds(5));
        if (!reply) {
            seen = "no reply within 5 s";
            return;
        }
        // The uuid is compared as well as the status, so that some other server answering on this
        // port is not taken for this renderer.
        served = reply->status == 200 && reply->body.find(uuid) != std::string::npos;
        seen = "status " + util::format_int(reply->status) + ", " +
               util::format_int(static_cast<std::int64_t>(reply->body.size())) + " bytes";
    });
    return entered ? seen : "cannot enter " + ns.name();
}

// "http://<address>:<port>/description.xml"
std::string gmediarender_location(const VethEnd& end, std::uint16_t port) {
    return "http://" + end.address + ":" + util::format_int(port) + "/description.xml";
}

} // namespace

util::Result<platform::ChildProcess> start_gmediarender(const Netns& ns, const VethEnd& end,
                                                        const GmediarenderOptions& options,
                                                        std::chrono::seconds limit) {
    // Taken before the wait for the address, so the requests below get only what that wait left of
    // `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (auto ready = wait_until_bindable(ns, end, limit); !ready) {
        return std::unexpected(ready.error());
    }
    platform::SpawnOptions spawn;
    spawn.out = platform::StdioTarget::to_file(options.log, true);
    spawn.err = platform::StdioTarget::to_file(options.log, true);
    auto child = platform::ChildProcess::spawn(
        "ip",
        {"netns", "exec", ns.name(), "gmediarender", "-I", end.interface, "-p",
         util::format_int(options.port), "-f", options.name, "-u", options.uuid,
         "--gstout-videopipe=fakesink sync=true", "--gstout-audiopipe=fakesink sync=true"},
        spawn);
    if (!child) {
        return std::unexpected(child.error());
    }
    const std::string location = gmediarender_location(end, options.port);
    for (;;) {
        bool served = false;
        const std::string seen = ask_description(ns, end, options.port, options.uuid, served);
        if (served) {
            return std::move(*child);
        }
        // Both a failed try_wait and a child that has ended stop the loop; without this an early
        // exit would show only after the whole limit.
        auto ended = child->try_wait();
        if (!ended || *ended) {
            return util::fail("gmediarender ended before it served " + location +
                              "; its log: " + log_tail(options.log));
        }
        // Looked at after the request, so at least one is made even when the address took all the
        // time. A request waiting for its reply can run up to 5 s past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            return util::fail("gmediarender did not serve its description at " + location +
                              " within " + util::format_int(limit.count()) + " s (last: " + seen +
                              "); its log: " + log_tail(options.log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace movanith::test
