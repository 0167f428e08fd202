// Single instance and deep links: the forwarding rule, then the real program as two processes
// under the test's own display, and an installed build reached through the desktop's handler.

#include "desktop/window_fixture.hpp"
#include "global_state/second_launch.hpp"
#include "platform/single_instance.hpp"
#include "support/scoped_env.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using global_state::forward_second_instance_links;

// A stand-in application that records what forwarding asks of it, in order.
struct Recording {
    std::vector<std::string> calls;
    // Both flags are read when a callback runs, not when target() builds it.
    bool show_fails = false;
    bool emit_fails = false;

    // The callbacks capture `this`, so the Recording has to outlive the target it returns. Each
    // one notes the call before reporting success or failure, which makes a failed attempt visible
    // in `calls` too.
    global_state::LaunchTarget target() {
        return {
            [this]() -> util::Status {
                calls.push_back("show");
                return show_fails ? util::Status(util::fail("no window")) : util::Status{};
            },
            [this](std::string_view event, const util::Json& payload) -> util::Status {
                calls.push_back(std::string(event) + " " + payload.dump());
                return emit_fails ? util::Status(util::fail("ending")) : util::Status{};
            },
        };
    }
};

TEST(ForwardSecondInstanceLinks, ShowsThenEmitsOnlyTheFirstExactLink) {
    const std::string show = "show";
    // Builds the record expected for a link: the event name, a space, and a JSON list holding just
    // that link.
    auto emitted = [](const std::string& link) {
        return "deep-link://new-url " + util::Json::array({link}).dump();
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {{"/usr/bin/movanith"}, {show}},
        {{}, {show}},
        {{"/usr/bin/movanith", "movanith://a", "movanith://b"}, {show, emitted("movanith://a")}},
        {{"/usr/bin/movanith", "--flag", "movanith://open?x=%41&y=%zz#f%20"},
         {show, emitted("movanith://open?x=%41&y=%zz#f%20")}},
        {{"movanith", "MOVANITH://x", "Movanith://x", "movanith:/x", "movanith:", "movanith:/"},
         {show}},
        {{"movanith", " movanith://x", "xmovanith://x"}, {show}},
        {{"movanith", "movanith://"}, {show, emitted("movanith://")}}, // exactly 11 bytes
        {{"movanith", "MOVANITH://x", "movanith://second"}, {show, emitted("movanith://second")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(util::Json(c.args).dump());
        Recording app;
        // The working directory given here appears in none of the expected calls.
        forward_second_instance_links(app.target(), c.args, "/cwd/unused");
        EXPECT_EQ(app.calls, c.calls);
    }
}

TEST(ForwardSecondInstanceLinks, FailuresOfShowAndEmitAreIgnored) {
    Recording app;
    app.show_fails = true;
    app.emit_fails = true;
    forward_second_instance_links(app.target(), {"movanith", "movanith://x"}, "/");
    // The emit is still attempted after the show has failed, and neither failure gets back to the
    // caller.
    EXPECT_EQ(app.calls,
              (std::vector<std::string>{"show", R"(deep-link://new-url ["movanith://x"])"}));
}

TEST(CurrentLinks, TheLaunchsOwnFirstLinkOrNull) {
    // Comparing with nullptr asks for JSON null, which is distinct from an empty list.
    EXPECT_EQ(global_state::current_links({"movanith"}), nullptr);
    EXPECT_EQ(global_state::current_links({"movanith", "MOVANITH://x"}), nullptr);
    EXPECT_EQ(global_state::current_links({"movanith", "movanith://a?b=%20", "movanith://c"}),
              util::Json::array({"movanith://a?b=%20"}));
    // A byte that is not UTF-8 comes back as U+FFFD, whose three bytes are EF BF BD, as JSON text
    // has to be valid UTF-8.
    EXPECT_EQ(global_state::current_links({"movanith", "movanith://\xff"}),
              util::Json::array({"movanith://\xEF\xBF\xBD"}));
}

// The environment of a launch: its home and data folder, configuration and runtime folders, and
// no display, so that a launch that failed to find the running instance ends at once instead of
// opening a second window.
struct RunEnvironment {
    // Inside the initialisers `data`, `runtime` and `tmp` mean the parameters, not the members of
    // the same names.
    RunEnvironment(const fs::path& data, const fs::path& runtime, const fs::path& tmp)
        : data(data), home("HOME", data.c_str()), data_home("XDG_DATA_HOME", data.c_str()),
          config("XDG_CONFIG_HOME", (data / "config").c_str()),
          runtime("XDG_RUNTIME_DIR", runtime.c_str()), tmp("TMPDIR", tmp.c_str()),
          display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr) {}
    // The driver's own run (its --data-dir).
    explicit RunEnvironment(const WindowDriver& driver)
        : RunEnvironment(driver.dir() / "data", driver.dir() / "data" / "runtime",
                         driver.dir().path()) {}

    fs::path data;
    ScopedEnv home, data_home, config, runtime, tmp, display, wayland;
};

fs::path program() {
    return fs::path(test::binary_dir()) / "src" / "movanith";
}

// Registers a page listener of "deep-link://new-url"; `links_received` then waits for the first.
void listen_for_links(WindowDriver& driver) {
    // The promise is made before the listener is registered, so an event can arrive at any moment
    // after that. Resolving it again has no effect; later links merely lengthen the array.
    driver.eval(R"(
        window.links = [];
        window.linkArrived = new Promise((resolve) => { window.linkHere = resolve; });
        await window.movanithBridge.listen("deep-link://new-url", (e) => {
            window.links.push(e.payload);
            window.linkHere();
        });
        return true;)");
}

util::Json links_received(WindowDriver& driver) {
    // Returns at once if a link has already come. Each payload is itself a list, so one event with
    // one link gives [[link]]. Call listen_for_links first, since awaiting an undefined promise
    // would not wait at all.
    return driver.eval("await window.linkArrived; return window.links;");
}

TEST(SecondLaunch, RaisesTheHiddenWindowAndHandsThePageExactlyItsLink) {
    WindowDriver driver({.private_network = true});
    ASSERT_TRUE(driver.started());
    EXPECT_EQ(driver.eval(R"(return await window.movanithBridge.invoke(
                                 "plugin:deep-link|get_current");)"),
              nullptr);
    // The window is hidden first so that its being visible later can only come from the second
    // launch.
    ASSERT_TRUE(driver.request({{"op", "hide"}, {"label", "Main"}}).value("ok", false));
    ASSERT_FALSE(main_visible(driver));
    // The page has to be listening before the second process starts, or the event would pass
    // unheard.
    listen_for_links(driver);

    // Points the launch at the driver's own data and runtime folders, which is how it finds the
    // running instance.
    RunEnvironment env(driver);
    const std::string link = "movanith://open?x=%41#f";
    auto second = test::run_tool(program().string(), {link, "movanith://later"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code, 0) << second->err;
    EXPECT_EQ(second->err, "");

    EXPECT_EQ(links_received(driver), util::Json::array({util::Json::array({link})}));
    EXPECT_TRUE(main_visible(driver));

    // A launch without a link only raises the window.
    ASSERT_TRUE(driver.request({{"op", "hide"}, {"label", "Main"}}).value("ok", false));
    auto plain = test::run_tool(program().string(), {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status.code, 0) << plain->err;
    EXPECT_TRUE(main_visible(driver)); // the window request runs after the forwarding
    // Still the single link from before: a launch without one emits no event.
    EXPECT_EQ(driver.eval("return window.links.length;"), 1);
}

TEST(SecondLaunch, WithTheRunningInstanceGoneItFailsAfterItsRetries) {
    TempDir dir("movanith-second");
    // The temporary folder itself serves as the runtime folder, so the instance's private folder
    // is dir/movanith.
    RunEnvironment env(dir / "data", dir.path(), dir.path());
    // Holding the lock without a socket: what a second launch meets while the first one hangs.
    fs::create_directories(dir / "movanith");
    fs::permissions(dir / "movanith", fs::perms::owner_all);
    // The test process itself takes the lock and `first` confirms that it got it. `claim` must
    // stay in scope until the launch has ended, or the program could become the first instance
    // itself.
    auto claim = platform::claim_instance(dir / "movanith");
    ASSERT_TRUE(claim && claim->first);
    auto second = test::run_tool(program().string(), {"movanith://x"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code, 1);
    // The cause is "No such file or directory" because the claim alone creates no socket.
    EXPECT_EQ(second->err, "could not reach the running Movanith: " +
                               (dir / "movanith" / "instance.sock").string() +
                               ": No such file or directory\n");
}

TEST(SecondLaunch, WithoutItsPrivateFolderTheFirstLaunchRunsOn) {
    TempDir dir("movanith-second");
    RunEnvironment env(dir / "data", dir.path(), dir.path());
    fs::create_directories(dir / "elsewhere");
    // A link takes the place of the private folder, which the program has to refuse even though
    // its target is a usable directory.
    fs::create_directory_symlink(dir / "elsewhere", dir / "movanith");
    // It goes on to start GTK, which then fails for want of a display.
    auto first = test::run_tool(program().string(), {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status.code, 1);
    // Two lines in this order: the refused folder is only reported, and the missing display is
    // what ends the program with code 1.
    EXPECT_EQ(first->err, "single instance not available: " + (dir / "movanith").string() +
                              " is a symbolic link\nerror while building the Movanith "
                              "application: cannot open the display (DISPLAY is not set)\n");
    // Nothing may have been written through the link into its target.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// `make install` runs scripts/install-user; here into a prefix with characters that need
// quoting, then the desktop's own tools find the entry and launch it for a link.
TEST(DeepLinks, AnInstalledBuildIsTheSchemesHandlerAndReachesTheRunningPage) {
    const std::string start = "movanith://start?q=%20#top";
    // What follows "--" goes to the program as its own arguments. Of the two links only the first
    // is reported as current.
    WindowDriver driver({.private_network = true, .extra = {"--", start, "movanith://other"}});
    ASSERT_TRUE(driver.started());
    EXPECT_EQ(driver.eval(R"(return await window.movanithBridge.invoke(
                                 "plugin:deep-link|get_current");)"),
              util::Json::array({start}));
    listen_for_links(driver);

    RunEnvironment env(driver);
    // The name holds a space, double quotes, a dollar sign, backquotes and one backslash, all of
    // which are special to a shell or in the Exec line of a desktop entry.
    const fs::path prefix = driver.dir() / "pre fix \"q\" $x `b` back\\slash";
    ScopedEnv prefix_env("PREFIX", prefix.c_str());
    auto installed = test::run_tool(
        (fs::path(test::source_dir()) / "scripts" / "install-user").string(), {test::binary_dir()});
    ASSERT_TRUE(installed);
    ASSERT_TRUE(installed->status.success()) << installed->out << installed->err;
    const fs::path entry = env.data / "applications" / "movanith.desktop";
    EXPECT_TRUE(fs::exists(prefix / "bin" / "movanith"));
    EXPECT_TRUE(fs::exists(env.data / "icons/hicolor/256x256/apps/movanith.png"));

    auto validated = test::run_tool("desktop-file-validate", {entry.string()});
    ASSERT_TRUE(validated);
    EXPECT_TRUE(validated->status.success()) << validated->out << validated->err;
    // xdg-mime prints the name of the desktop entry rather than its path, followed by a newline.
    auto handler = test::run_tool("xdg-mime", {"query", "default", "x-scheme-handler/movanith"});
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->out, "movanith.desktop\n") << handler->err;

    const std::string link = "movanith://x/%E2%9C%93?a=1&b=2#frag";
    // gio looks up the scheme's handler and starts the installed program, which has no display
    // here and so can only pass the link on to the running one.
    auto opened = test::run_tool("gio", {"open", link});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->status.success()) << opened->err;
    // The start-up link is missing from the list, as it was there before the page began to listen.
    EXPECT_EQ(links_received(driver), util::Json::array({util::Json::array({link})}));
}

} // namespace
} // namespace movanith::test
