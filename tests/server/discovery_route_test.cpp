// GET /api/devices of the program's LAN server on a network with a hostile renderer beside an
// honest one: the hostile host answers the search first, with 32 locations at its own address,
// and trickles every description a byte a second without end.

#include "support/hostile_ssdp.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace movanith;

TEST(DeviceRouteUnderAttack, AnswersSoonWithTheHonestRendererListed) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto network = test::HostileSsdpNetwork::start({});
    ASSERT_TRUE(network) << network.error().message;
    test::TempDir dir("movanith-hostile-ssdp");
    auto harness = (*network)->start_harness(dir.path());
    ASSERT_TRUE(harness) << "the harness did not start; see " << (dir / "harness.log");

    // Reading the descriptions one after another took five minutes; the bound over the whole
    // discovery makes it about 13 s, and a loaded machine gets far more than that here.
    constexpr std::chrono::seconds deadline{90};
    const auto reply = (*network)->list_devices(*harness, deadline);
    ASSERT_TRUE(reply) << "GET /api/devices gave no reply within " << deadline.count()
                       << " s; the hostile host was asked for " << (*network)->hostile_requests()
                       << " descriptions meanwhile";
    ASSERT_EQ(reply->status, 200u) << reply->body;
    const auto devices = util::Json::parse(reply->body, nullptr, false);
    ASSERT_TRUE(devices.is_array()) << reply->body;
    ASSERT_EQ(devices.size(), 1u) << reply->body;
    EXPECT_EQ(devices[0].value("id", ""), "dlna:" + (*network)->honest_location());
    EXPECT_EQ(devices[0].value("name", ""), "Honest renderer");
    // The attack was live: the hostile host's descriptions were asked for too.
    EXPECT_GE((*network)->hostile_requests(), 1u);
}
