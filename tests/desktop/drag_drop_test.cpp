// Drags from another program onto the desktop window: files become "window:drag-drop" events of
// the page and never reach WebKit; every other drag stays the page's own. Then the real desktop
// page's first run: a folder dropped on it joins the library.

#include "desktop/window_fixture.hpp"
#include "support/source_paths.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The driver sets HOME and the XDG folders; the temporary folder is the test's too, one for the
// whole run (a driver's folder goes with the driver).
void own_environment(const TempDir&) {
    static const TempDir tmp("movanith-drag-tmp");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
}

fs::path drag_source_program() {
    return fs::path(test::binary_dir()) / "tests" / "harness" / "movanith-drag-source";
}

// Where the drag source sits: clear of the main window (1280 x 800 on a 1600 x 1000 screen).
constexpr int source_x = 1480;
constexpr int source_y = 880;

// A program of the test offering one drag; it says when it is on screen and when a drag ended.
class DragSource {
public:
    DragSource(const std::string& display, const std::string& type, const std::string& data) {
        ::setenv("DISPLAY", display.c_str(), 1);
        platform::SpawnOptions spawn;
        spawn.out = platform::StdioTarget::pipe();
        auto child =
            platform::ChildProcess::spawn(drag_source_program().string(),
                                          {"--type", type, "--data", data, "--at",
                                           std::to_string(source_x), std::to_string(source_y)},
                                          spawn);
        if (!child) {
            ADD_FAILURE() << child.error().message;
            return;
        }
        child_ = std::move(*child);
        out_ = child_->take_stdout();
        ready_ = next_line() == "ready";
    }
    bool ready() const { return ready_; }
    // Reads on until the program says its drag has ended.
    bool ended() {
        for (std::string line = next_line(); !line.empty(); line = next_line()) {
            if (line == "end") {
                return true;
            }
        }
        return false;
    }
    // Whether the program has printed a line, waiting a little for it.
    bool line_waiting() const {
        if (seen_.find('\n') != std::string::npos) {
            return true;
        }
        pollfd waiting{out_.get(), POLLIN, 0};
        return ::poll(&waiting, 1, 100) == 1;
    }
    // The next line the program prints ("end" once its drag is over); empty at the end of its
    // output, and a failure when no line comes within a loaded machine's time.
    std::string next_line() {
        if (!out_.valid()) {
            return {};
        }
        if (!wait_for_output(out_.get(), "\n", std::chrono::seconds(60), seen_)) {
            pollfd ended{out_.get(), POLLIN, 0};
            if (::poll(&ended, 1, 0) != 1) {
                ADD_FAILURE() << "the drag source printed no line within 60 s (after \"" << seen_
                              << "\")";
            }
            return {};
        }
        const std::size_t newline = seen_.find('\n');
        std::string line = seen_.substr(0, newline);
        seen_.erase(0, newline + 1);
        return line;
    }

private:
    std::optional<platform::ChildProcess> child_;
    platform::UniqueFd out_;
    std::string seen_; // read past the last line handed out
    bool ready_ = false;
};

class DragDrop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        driver_ = std::make_unique<WindowDriver>(DriverOptions{.prepare = own_environment});
        if (!driver_->started()) {
            return;
        }
        driver_->eval(R"(
            await window.collect("window:drag-drop");
            window.domDrags = [];
            for (const type of ["dragenter", "dragover", "drop"]) {
              document.addEventListener(type, (e) => {
                e.preventDefault();
                window.domDrags.push(type);
              });
            }
            return null;)");
        const std::string ids =
            driver_->on_display("xdotool", {"search", "--onlyvisible", "--name", "^Movanith$"});
        window_ = ids.substr(0, ids.find('\n'));
    }
    static void TearDownTestSuite() { driver_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(driver_->started());
        driver_->eval("window.received = {}; window.domDrags.length = 0; return null;");
    }

    // The page's record: its "window:drag-drop" payloads and the DOM drag events it saw.
    static Json record() {
        return driver_->eval("return { events: window.received['window:drag-drop'] || [],"
                             "dom: window.domDrags, href: location.href };");
    }

    // Starts a drag on the source and moves it over the view until `arrived` holds for the
    // page's record (each try moves the pointer on by a pixel, so the view hears of it again).
    // Answers the view position the pointer was last moved to.
    static int drag_over_view(const std::function<bool(const Json&)>& arrived) {
        driver_->on_display("xdotool",
                            {"mousemove", std::to_string(source_x + 50),
                             std::to_string(source_y + 50), "mousedown", "1", "mousemove",
                             std::to_string(source_x + 70), std::to_string(source_y + 70)});
        int x = 400;
        for (int i = 0; i < 300; ++i, ++x) {
            driver_->on_display("xdotool",
                                {"mousemove", "--window", window_, std::to_string(x), "300"});
            if (arrived(record())) {
                return x;
            }
        }
        ADD_FAILURE() << "the drag never arrived: " << record().dump();
        return x;
    }

    static bool has_event(const Json& record, const char* type) {
        for (const auto& event : record["events"]) {
            if (event["type"] == type) {
                return true;
            }
        }
        return false;
    }

    static std::unique_ptr<WindowDriver> driver_;
    static inline std::string window_;
};

std::unique_ptr<WindowDriver> DragDrop::driver_;

// "file://" and the path with blanks escaped, enough for the test's own folder names.
std::string file_uri(const fs::path& path) {
    std::string uri = "file://";
    for (const char c : path.string()) {
        uri += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    return uri;
}

TEST_F(DragDrop, DroppedFilesReachThePageAsPathsNotAsAWebKitDrop) {
    const fs::path folder = driver_->dir() / "My Films";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::string list;
        Json paths;
    } cases[] = {
        {"a local folder among others",
         "# dragged\r\n" + file_uri(folder) + "\r\nfile://nas/share\r\nhttps://example.com/x\r\n",
         Json::array({folder.string()})},
        {"nothing local", "https://example.com/x\r\nfile://nas/share\r\n", Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver_->eval("window.received = {}; return null;");
        DragSource source(driver_->display(), "text/uri-list", c.list);
        ASSERT_TRUE(source.ready());
        const int x = drag_over_view([](const Json& r) { return has_event(r, "over"); });
        driver_->on_display("xdotool", {"mouseup", "1"});
        EXPECT_TRUE(source.ended());
        Json seen;
        for (int i = 0; i < 300 && !has_event(seen = record(), "drop"); ++i) {
            driver_->eval("await movanithBridge.invoke('late'); return null;");
        }
        const Json& events = seen["events"];
        ASSERT_GE(events.size(), 2u) << seen.dump();
        // Moves, then the drop: GTK's leave right before a drop never reaches the page.
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i]["type"], "over") << seen.dump();
            EXPECT_TRUE(events[i]["position"]["x"].is_number()) << seen.dump();
        }
        // Dropped where the view last heard of the pointer, which lies on the way it was moved.
        const Json& last_over = events[events.size() - 2]["position"];
        EXPECT_SAME_JSON(events.back(),
                         (Json{{"type", "drop"}, {"paths", c.paths}, {"position", last_over}}));
        EXPECT_SAME_JSON(last_over["y"], Json(300));
        EXPECT_GE(last_over["x"].get<double>(), 400);
        EXPECT_LE(last_over["x"].get<double>(), x);
        // WebKit saw nothing of it: no DOM drag events, no navigation to the file.
        EXPECT_EQ(seen["dom"], Json::array());
        EXPECT_EQ(seen["href"], "movanith-app://localhost/index.html");
    }
}

TEST_F(DragDrop, ADragThatLeavesTheViewEndsWithLeave) {
    DragSource source(driver_->display(), "text/uri-list", file_uri(driver_->dir().path()));
    ASSERT_TRUE(source.ready());
    drag_over_view([](const Json& r) { return has_event(r, "over"); });
    // Back onto the source, where nothing takes the drop.
    driver_->on_display(
        "xdotool", {"mousemove", std::to_string(source_x + 50), std::to_string(source_y + 50)});
    Json seen;
    for (int i = 0; i < 300 && !has_event(seen = record(), "leave"); ++i) {
        driver_->on_display("xdotool", {"mousemove", std::to_string(source_x + 50 + i % 2),
                                        std::to_string(source_y + 50)});
    }
    driver_->on_display("xdotool", {"mouseup", "1"});
    EXPECT_TRUE(source.ended());
    EXPECT_SAME_JSON(seen["events"].back(), (Json{{"type", "leave"}}));
    EXPECT_FALSE(has_event(record(), "drop")) << record().dump();
}

TEST_F(DragDrop, APlainTextDragStaysThePagesOwn) {
    DragSource source(driver_->display(), "text/plain", "just words");
    ASSERT_TRUE(source.ready());
    drag_over_view([](const Json& r) {
        for (const auto& type : r["dom"]) {
            if (type == "dragover") {
                return true;
            }
        }
        return false;
    });
    driver_->on_display("xdotool", {"mouseup", "1"});
    EXPECT_TRUE(source.ended());
    Json seen;
    for (int i = 0; i < 300; ++i) {
        seen = record();
        if (!seen["dom"].empty() && seen["dom"].back() == "drop") {
            break;
        }
        driver_->eval("await movanithBridge.invoke('late'); return null;");
    }
    EXPECT_EQ(seen["dom"].back(), "drop") << seen.dump();
    EXPECT_EQ(seen["events"], Json::array()) << seen.dump();
}

// The library's places as [path, name] once there are any.
Json added_places(WindowDriver& driver) {
    return driver.eval("for (let i = 0; i < 4000; i++) {"
                       "const places = await movanithBridge.invoke('list_places');"
                       "if (places.length) return places.map((p) => [p.path, p.name]);"
                       "await new Promise((r) => setTimeout(r, 25)); } return [];");
}

TEST(DesktopPage, AFolderDroppedOnTheFirstRunPageIsAdded) {
    WindowDriver driver(DriverOptions{.test_page = false, .prepare = own_environment});
    ASSERT_TRUE(driver.started());
    // The first-run page follows the window's drops once it shows its drop zone.
    EXPECT_EQ(driver.eval("for (let i = 0; i < 400 && !document.body.innerText.includes("
                          "'Drop a folder.'); i++) { await new Promise((r) => setTimeout(r, 25)); }"
                          "return document.body.innerText.includes('Drop a folder.');"),
              true);
    const fs::path folder = driver.dir() / "My Films";
    fs::create_directories(folder);
    DragSource source(driver.display(), "text/uri-list", file_uri(folder) + "\r\n");
    ASSERT_TRUE(source.ready());
    const std::string ids = driver.on_display("xdotool", {"search", "--name", "^Movanith$"});
    const std::string window = ids.substr(0, ids.find('\n'));
    driver.on_display("xdotool", {"mousemove", std::to_string(source_x + 50),
                                  std::to_string(source_y + 50), "mousedown", "1", "mousemove",
                                  std::to_string(source_x + 70), std::to_string(source_y + 70)});
    // Over the middle of the page (the drop zone) until the window takes the drag.
    for (int i = 0; i < 300 && !source.line_waiting(); ++i) {
        driver.on_display("xdotool",
                          {"mousemove", "--window", window, std::to_string(640 + i % 2), "560"});
    }
    EXPECT_EQ(source.next_line(), "accepted");
    driver.on_display("xdotool", {"mouseup", "1"});
    EXPECT_TRUE(source.ended());
    const Json places = added_places(driver);
    EXPECT_SAME_JSON(places, Json::array({Json::array({folder.string(), "My Films"})}));
}

} // namespace
} // namespace movanith::test
