// Discovery with a hostile host on the network.
//
// mDNS: the CPU time of reading one datagram built to make name reading walk a chain of
// compression pointers (8,100 back-pointers, 3,500 records named at the chain's end), and of the
// costliest such datagram still read whole (each of its 3,500 names follows 16 pointers).
//
// SSDP: how long GET /api/devices of the LAN harness takes in a namespace whose neighbour holds an
// honest renderer and a hostile host that answers the search first with 32 locations at its own
// address and trickles every description a byte a second; and the same network without the
// hostile host.

#include "cast/discovery/dns_message.hpp"
#include "loopback_client.hpp"
#include "support/hostile_ssdp.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace movanith;
using Clock = std::chrono::steady_clock;

namespace {

void datagram_cost(std::size_t chain, std::size_t records) {
    const auto bytes = test::dns_pointer_chain_response(chain, records);
    std::vector<double> micros;
    bool decoded = false;
    for (int run = 0; run < 200; ++run) {
        const auto start = Clock::now();
        decoded = discovery::decode_dns_message(bytes).has_value();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("mdns datagram of %zu bytes, %zu chained pointers, %zu records: %s, median %.1f us "
                "over 200 reads\n",
                bytes.size(), chain, records, decoded ? "read" : "refused", bench::median(micros));
}

void route_time(std::size_t hostile_locations, const std::string& subnet) {
    auto network = test::HostileSsdpNetwork::start({subnet, hostile_locations});
    if (!network) {
        std::printf("devices route: %s\n", network.error().message.c_str());
        return;
    }
    test::TempDir dir("movanith-bench-discovery");
    auto harness = (*network)->start_harness(dir.path());
    if (!harness) {
        std::printf("devices route: the harness did not start\n");
        return;
    }
    const auto start = Clock::now();
    const auto reply = (*network)->list_devices(*harness, std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool listed =
        reply && reply->body.find((*network)->honest_location()) != std::string::npos;
    std::printf("GET /api/devices, hostile host with %zu trickled locations: %s in %.2f s "
                "(window 3 s), honest renderer %s, %zu hostile descriptions asked for\n",
                hostile_locations, reply ? "answered" : "no answer", seconds,
                listed ? "listed" : "missing", (*network)->hostile_requests());
}

} // namespace

int main() {
    datagram_cost(8100, 3500);
    datagram_cost(discovery::max_dns_pointers - 1, 3500);
    datagram_cost(0, 3500);
    if (!test::running_as_root()) {
        std::printf("devices route: skipped (network namespaces need root)\n");
        return 0;
    }
    route_time(0, "10.77.6");
    route_time(32, "10.77.7");
    return 0;
}
