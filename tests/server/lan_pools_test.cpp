#include "server/lan_fixture.hpp"
#include "server/lan_router.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace movanith::server {
namespace {

using test::get_request;
using test::http_exchange;

// The short requests never wait for a thread behind the long jobs (a 15 s probe, an 8 s playlist
// wait, the start-up ffmpeg detections): with the only job thread held, the library's routes
// still answer.
TEST(LanPools, LibraryRequestsAnswerWhileTheJobPoolIsHeld) {
    test::TempDir dir{"movanith-lan-pools"};
    LanRouterState state = test::make_lan_state(dir / "app");
    boost::asio::thread_pool jobs{1};
    boost::asio::thread_pool requests{1};
    // After the pools: a failed assertion opens them first, and the held thread lets go.
    test::Gate holding;
    test::Gate release;
    boost::asio::post(jobs, [holding = holding.pass(), held = release.pass()] {
        holding.open();
        held.wait(std::chrono::minutes(3));
    });
    ASSERT_TRUE(holding.wait()) << "the job thread did not take up the holding task within 60 s";
    {
        test::ServedHandler served(build_lan_router(state, LanPools{jobs, requests}));
        const std::string bearer =
            "Authorization: Bearer " + state.capabilities.control_capability.value;
        struct Case {
            const char* target;
            unsigned status;
        };
        for (const Case& c : {Case{"/api/movies", 200}, Case{"/api/movie/7", 404},
                              Case{"/api/playability/7", 404}}) {
            auto reply = http_exchange(served.port(), get_request(c.target, {bearer}),
                                       std::chrono::seconds(30));
            ASSERT_TRUE(reply) << "no reply to GET " << c.target
                               << " within 30 s while the job thread was held";
            EXPECT_EQ(reply->status, c.status) << c.target << ": " << reply->body;
        }
        release.open();
        jobs.join();
    }
    requests.join();
}

} // namespace
} // namespace movanith::server
