// The setup hook in the real program: what a start leaves behind, the fatal steps, deep links.

#include "desktop/window_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be read gives an empty string, not an error. The log polling
// and the `before` comparison below both depend on that.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Setup, AFreshAccountGetsItsFoldersLibraryAndLanServer) {
    WindowDriver driver({.private_network = true});
    ASSERT_TRUE(driver.started());
    EXPECT_TRUE(fs::is_regular_file(driver.app_data() / "library.db"));
    EXPECT_TRUE(fs::is_directory(driver.app_data() / "cover"));
    EXPECT_TRUE(main_visible(driver));
    // The update check runs on its own and, with no feed configured, says so in one line.
    std::string log;
    // Waits at most 600 times 50 ms, about 30 seconds, reading the whole log again on each turn.
    for (int i = 0; i < 600 && log.find("updater failed: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = read_text(driver.dir() / "driver.log");
    }
    EXPECT_NE(log.find("updater failed: "), std::string::npos) << log;
    // Searches again from one character past the first hit; finding nothing proves that the line
    // was written only once.
    EXPECT_EQ(log.find("updater failed: ", log.find("updater failed: ") + 1), std::string::npos);
    EXPECT_EQ(log.find("LAN server not started"), std::string::npos) << log;
    EXPECT_EQ(log.find("stale HLS temp root"), std::string::npos) << log;
}

// A fatal step ends the start before any window, naming only its own context, deleting nothing.
TEST(Setup, AFatalStepNamesItsContextAndShowsNoWindow) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*prepare)(const fs::path& app_data);
        const char* context;
    };
    const std::vector<Case> cases = {
        {"data folder is a file",
         [](const fs::path& app_data) {
             // The parent has to exist first, since opening a stream does not create folders.
             fs::create_directories(app_data.parent_path());
             std::ofstream(app_data) << "not a folder";
         },
         "create app_data_dir"},
        {"data folder is a dangling link",
         [](const fs::path& app_data) {
             fs::create_directories(app_data.parent_path());
             // The target "gone" is never created, so the link itself exists but leads nowhere.
             fs::create_symlink(app_data.parent_path() / "gone", app_data);
         },
         "create app_data_dir"},
        {"library.db is garbage",
         [](const fs::path& app_data) {
             fs::create_directories(app_data);
             // The file opens and reads normally, so the failure has to come from its contents.
             std::ofstream(app_data / "library.db") << std::string(4096, 'x');
         },
         "open library db"},
        {"library.db is a folder",
         [](const fs::path& app_data) { fs::create_directories(app_data / "library.db"); },
         "open library db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The folder name must match the one the program derives from --data-dir, or the prepared
        // obstacle would never be met.
        const fs::path app_data = dir / "data" / "com.movanith.desktop";
        c.prepare(app_data);
        // symlink_status looks at the entry itself without following links, and reports "not
        // found" without throwing when app_data is a file. If library.db is a folder, the text
        // stays empty.
        const auto before = fs::exists(fs::symlink_status(app_data / "library.db"))
                                ? read_text(app_data / "library.db")
                                : std::string();
        auto run = test::run_tool(driver_program().string(),
                                  {"--control", (dir / "c.sock").string(), "--data-dir",
                                   (dir / "data").string(), "--own-display", "--private-network"});
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status.code, 1);
        EXPECT_EQ(run->out.find("ready "), std::string::npos) << "a window was made";
        // The newline straight after the context shows that no underlying cause is appended to the
        // message.
        EXPECT_NE(run->err.find(std::string("Failed to setup app: error encountered during setup "
                                            "hook: ") +
                                c.context + "\n"),
                  std::string::npos)
            << run->err;
        // A plain fs::exists would follow the dangling link and call it missing, so the link's own
        // status is asked for.
        EXPECT_TRUE(fs::exists(fs::symlink_status(app_data))) << "nothing deleted";
        // Empty means that there was no readable database file to compare.
        if (!before.empty()) {
            EXPECT_EQ(read_text(app_data / "library.db"), before);
        }
    }
}

TEST(Setup, OnlyAListOfAbsoluteUrlsBringsTheWindowForward) {
    WindowDriver driver({.private_network = true});
    ASSERT_TRUE(driver.started());
    // Hidden only once: none of the ignored payloads may show the window, so it has to stay hidden
    // through the whole loop.
    ASSERT_TRUE(driver.request({{"op", "hide"}, {"label", "Main"}}).value("ok", false));
    util::Json many = util::Json::array();
    // Even positions hold a valid link and odd ones a number, so a long list full of good links
    // must still be refused for its bad entries.
    for (int i = 0; i < 10000; ++i) {
        many.push_back(i % 2 == 0 ? util::Json("movanith://x") : util::Json(i));
    }
    // Bare strings, objects, lists with an element that is not a string, and strings that are not
    // absolute URLs.
    const std::vector<util::Json> ignored = {
        util::Json("movanith://x"),
        util::Json{{"url", "movanith://x"}},
        util::Json::array({1}),
        util::Json::array({"movanith://x", nullptr}),
        util::Json::array({"/relative/path"}),
        util::Json::array({""}),
        util::Json::array({"#top"}),
        many,
    };
    for (const util::Json& payload : ignored) {
        // Cut to 80 characters, as the last payload has 10000 elements.
        SCOPED_TRACE(payload.dump().substr(0, 80));
        ASSERT_TRUE(
            driver.request({{"op", "emit"}, {"event", "deep-link://new-url"}, {"payload", payload}})
                .value("ok", false));
        EXPECT_FALSE(main_visible(driver)); // the window request runs after the listener
    }
    ASSERT_TRUE(driver
                    .request({{"op", "emit"},
                              {"event", "deep-link://new-url"},
                              {"payload", util::Json::array(
                                              {"movanith://x", "movanith://library/7?t=30#play"})}})
                    .value("ok", false));
    EXPECT_TRUE(main_visible(driver)); // a fragment belongs to an absolute URL too
}

} // namespace
} // namespace movanith::test
