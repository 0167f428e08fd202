// The desktop page's event stream on the real LAN server: admitted for our page origin only when
// the server lists it among its desktop origins.

#include "desktop/window_fixture.hpp"
#include "support/lan_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace movanith::test {
namespace {

using util::Json;

TEST(LanStream, OpensForTheDesktopOriginOnlyWhenTheServerListsIt) {
    WindowDriver driver({.private_network = false}); // the page reaches the harness
    ASSERT_TRUE(driver.started());
    const struct {
        std::vector<std::string> origins;
        const char* outcome;
    } cases[] = {
        {{"movanith-app://localhost"}, "open"},
        {{}, "error"},
        {{"null"}, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        TempDir dir("movanith-lan");
        auto harness = LanHarness::start({dir / "data", {}, false, dir / "harness.log", c.origins});
        ASSERT_TRUE(harness);
        const std::string url = "http://127.0.0.1:" + std::to_string(harness->port()) +
                                "/api/sse?desktop=" + harness->desktop();
        EXPECT_EQ(driver.eval("const source = new EventSource(" + Json(url).dump() +
                              "); const outcome = await new Promise((resolve) => {"
                              "source.onopen = () => resolve('open');"
                              "source.onerror = () => resolve('error'); });"
                              "source.close(); return outcome;"),
                  c.outcome);
    }
}

} // namespace
} // namespace movanith::test
