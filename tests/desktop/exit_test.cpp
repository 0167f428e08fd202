// The program's exit, whatever the road: two real conversions run, then "Quit" or a signal; the
// program ends with code 0 and the teardown has removed every session folder and the HLS root.

#include "desktop/window_fixture.hpp"
#include "support/media_clips.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Not checked: once the first request has gone through, the program may be gone already.
void quit(WindowDriver& driver) {
    (void)driver.request({{"op", "tray_menu"}, {"id", "Quit"}});
}

struct Road {
    const char* name;
    std::function<void(WindowDriver&)> leave;
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

// Each road starts the program and two conversions, which a loaded machine takes a while for: as
// tests of their own, every road gets its own time and names itself when it fails.
class Exit : public ::testing::TestWithParam<Road> {};

TEST_P(Exit, EndsWithCodeZeroAndNoConversionLeft) {
    const Road& road = GetParam();
    auto clip = media_clip(h264_aac_mkv());
    ASSERT_TRUE(clip) << clip.error().message;
    WindowDriver driver({.private_network = true});
    ASSERT_TRUE(driver.started());
    std::vector<fs::path> folders;
    fs::path root;
    for (int i = 0; i < 2; ++i) {
        const Json started = driver.request({{"op", "start_hls"}, {"source", clip->string()}});
        ASSERT_TRUE(started.value("ok", false)) << started.dump();
        folders.emplace_back(started["value"]["folder"].get<std::string>());
        root = started["value"]["root"].get<std::string>();
    }
    for (const auto& folder : folders) {
        ASSERT_TRUE(fs::is_directory(folder)) << folder;
    }
    road.leave(driver);
    auto status = driver.wait_exit();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(fs::exists(root)) << root;
}

INSTANTIATE_TEST_SUITE_P(
    EveryRoad, Exit,
    ::testing::Values(
        Road{"Quit", quit}, Road{"SIGTERM", [](WindowDriver& driver) { driver.signal(SIGTERM); }},
        Road{"SIGINT", [](WindowDriver& driver) { driver.signal(SIGINT); }},
        Road{"SIGHUP", [](WindowDriver& driver) { driver.signal(SIGHUP); }},
        Road{"QuitTwiceThenSIGTERM",
             [](WindowDriver& driver) {
                 quit(driver);
                 quit(driver);
                 driver.signal(SIGTERM);
             }},
        // Blocking-pool work is not waited for: without that this road would never end.
        Road{"QuitWhileABlockingPoolTaskSleeps",
             [](WindowDriver& driver) {
                 ASSERT_TRUE(driver.request({{"op", "block_pool"}}).value("ok", false));
                 quit(driver);
             }}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

} // namespace
} // namespace movanith::test
