// The window "Main", the page policy, the asset scheme and the clipboard in a real view; the
// program's entry and its failures.

#include "context/app_context.hpp"
#include "desktop/window_fixture.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

// An HTTP server on a loopback address of the program's network that answers every request with
// "pong" and CORS for everyone; counts the requests it got.
class PongServer {
public:
    // Binds to port 0 of the given address, so the kernel picks a free port and two servers never
    // compete for one. The accept thread starts only once bind and listen have worked; after a
    // failure `port_` stays 0 and there is no thread to join.
    PongServer(WindowDriver& driver, const char* address) {
        fd_ = driver.socket_in_network(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        int one = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_.get(), 16) != 0) {
            ADD_FAILURE() << "bind " << address;
            return;
        }
        // `addr` still holds port 0 after the bind; asking the socket for its name writes the
        // chosen port back in network byte order.
        socklen_t length = sizeof addr;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                // Blocks until a client connects or the destructor shuts the listening socket
                // down. Clients are served one after another on this thread, and an accept error
                // ends it.
                const int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    return;
                }
                // Counted before the reply goes out, so a test that has read "pong" also finds its
                // own request in `requests()`.
                ++requests_;
                // One read takes what has arrived, and the content is ignored: the answer does not
                // depend on path or method.
                char buffer[4096];
                (void)::read(client, buffer, sizeof buffer);
                // Content-Length 4 is the length of "pong". The write sends `sizeof reply - 1`
                // bytes, which leaves out the array's terminating null.
                static constexpr char reply[] =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                    "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\npong";
                (void)::write(client, reply, sizeof reply - 1);
                ::close(client);
            }
        });
    }
    // On Linux the shutdown wakes the blocked `accept4` with an error, which ends the loop. The
    // join has to come before the members go: the thread uses `fd_` and `requests_`, and
    // destroying a joinable std::thread terminates the process.
    ~PongServer() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    platform::UniqueFd fd_;
    int port_ = 0;
    // Raised by the accept thread while the test's thread reads it, hence atomic.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// One driver serves the whole suite, so window size, visibility and page variables carry over from
// test to test. A test that changes what a later one expects has to put it back, as the resize
// test does with 1280x800.
class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { driver_ = std::make_unique<WindowDriver>(); }
    static void TearDownTestSuite() { driver_.reset(); }
    // A fatal failure here makes googletest skip the test body, so no test runs against a driver
    // that did not start.
    void SetUp() override { ASSERT_TRUE(driver_->started()); }

    static Json window_state() { return driver_->request({{"op", "window"}})["value"]; }

    // Waits (by asking the window manager and the window) until the main window's state holds.
    static bool wait_for(const std::function<bool(const Json&)>& condition) {
        // The limit is a number of attempts, not a time. Each one costs a state request and a
        // script round trip, which paces the loop without sleeping; after 500 the caller gets
        // false and asserts on it.
        for (int i = 0; i < 500; ++i) {
            if (condition(window_state())) {
                return true;
            }
            // The state changes in the X server and comes back by events; ask again after a
            // round trip through the runtime (a hidden page draws no frames to wait for).
            driver_->eval("await movanithBridge.invoke('late'); return null;");
        }
        return false;
    }

    // Whether the window manager lists a window of that title (it maps windows on its own time).
    static bool wait_until_listed(const std::string& title) {
        // The title is searched for anywhere in the printed list, so a part of a title matches
        // too.
        for (int i = 0; i < 500; ++i) {
            if (driver_->on_display("wmctrl", {"-l"}).find(title) != std::string::npos) {
                return true;
            }
            driver_->eval("await movanithBridge.invoke('late'); return null;");
        }
        return false;
    }

    static std::unique_ptr<WindowDriver> driver_;
};

std::unique_ptr<WindowDriver> Window::driver_;

TEST_F(Window, OpensAsTheMainWindow) {
    const Json state = window_state();
    EXPECT_EQ(state["exists"], true);
    EXPECT_EQ(state["title"], "Movanith");
    EXPECT_EQ(state["width"], 1280);
    EXPECT_EQ(state["height"], 800);
    EXPECT_EQ(state["visible"], true);
    EXPECT_TRUE(wait_until_listed("Movanith"));
    // Two frames drawn: the picture shows the page, not the blank view before its first paint.
    driver_->eval("await new Promise(requestAnimationFrame); "
                  "await new Promise(requestAnimationFrame); return null;");
    // The picture goes into the source tree rather than the driver's temporary folder, so it
    // outlives the run.
    fs::create_directories(fs::path(test::source_dir()) / "test-artifacts" / "desktop");
    EXPECT_EQ(driver_->request({{"op", "snapshot"},
                                {"path", (fs::path(test::source_dir()) / "test-artifacts" /
                                          "desktop" / "test-page.png")
                                             .string()}})["ok"],
              true);
}

TEST_F(Window, CannotBeMadeSmallerThanItsSmallestSize) {
    const std::string id =
        driver_->on_display("xdotool", {"search", "--onlyvisible", "--name", "^Movanith$"});
    ASSERT_FALSE(id.empty());
    // xdotool prints one window id per line and the first is used. Without a newline, `find` gives
    // npos and `substr` keeps the whole text.
    const std::string window = id.substr(0, id.find('\n'));
    driver_->on_display("xdotool", {"windowsize", "--sync", window, "400", "300"});
    // Waits for any width other than 1280, not for 960: a wrong minimum then shows up in the
    // comparisons below with its real value instead of as a timeout.
    ASSERT_TRUE(wait_for([](const Json& s) { return s["width"] != 1280; }));
    const Json state = window_state();
    EXPECT_EQ(state["width"], 960);
    EXPECT_EQ(state["height"], 600);
    // Back to the starting size, which the other tests on this shared window may count on.
    driver_->on_display("xdotool", {"windowsize", "--sync", window, "1280", "800"});
    ASSERT_TRUE(wait_for([](const Json& s) { return s["width"] == 1280; }));
}

TEST_F(Window, ClosingHidesAndShowingBringsTheSamePageBack) {
    // A variable on `window` is lost when a page is reloaded or replaced, so finding it again at
    // the end proves that the same page lived through every hide and show.
    driver_->eval("window.kept = 'still here'; return null;");
    driver_->on_display("wmctrl", {"-c", "Movanith"});
    ASSERT_TRUE(wait_for([](const Json& s) { return s["visible"] == false; }));
    EXPECT_EQ(window_state()["exists"], true);

    // Hidden, minimised and visible windows all end up shown.
    for (const char* before : {"hidden", "minimized", "visible"}) {
        SCOPED_TRACE(before);
        // The other two states need no preparation: the close above has already hidden the window
        // for the first pass, and the minimised pass leaves it shown for the last.
        if (std::string_view(before) == "minimized") {
            ASSERT_EQ(driver_->request({{"op", "minimize"}})["ok"], true);
            ASSERT_TRUE(wait_for([](const Json& s) { return s["minimized"] == true; }));
        }
        ASSERT_EQ(driver_->request({{"op", "show_main_window"}})["ok"], true);
        // The three properties can change at different moments, so they are awaited together in
        // one state instead of being checked one by one.
        ASSERT_TRUE(wait_for([](const Json& s) {
            return s["visible"] == true && s["minimized"] == false && s["focused"] == true;
        }));
    }
    EXPECT_EQ(driver_->eval("return window.kept"), "still here");
}

TEST_F(Window, PolicyBlocksInlineScriptsAndEvalAndOtherOrigins) {
    EXPECT_EQ(driver_->eval("return [window.inlineRan === undefined, window.externalRan, "
                            "window.evalBlocked, window.evalResult === undefined]"),
              Json::array({true, true, true, true}));

    PongServer loopback(*driver_, "127.0.0.1");
    PongServer other(*driver_, "127.0.0.2");
    const std::string fetch_script = R"(
        try { const r = await fetch(URL); return await r.text(); }
        catch (e) { return "refused"; })";
    auto fetch_from = [&](int port, const char* host) {
        std::string script = fetch_script;
        script.replace(script.find("URL"), 3,
                       "'http://" + std::string(host) + ":" + std::to_string(port) + "/x'");
        return driver_->eval(script);
    };
    EXPECT_EQ(fetch_from(loopback.port(), "127.0.0.1"), "pong");
    EXPECT_EQ(fetch_from(other.port(), "127.0.0.2"), "refused");
    // "refused" alone could also mean a failed connection. The zero shows that the request never
    // reached the server, and as the server allows every origin, CORS is not the reason either.
    EXPECT_EQ(other.requests(), 0);
    EXPECT_EQ(driver_->eval("return violations.includes('connect-src')"), true);

    // Navigation away is refused: the page stays, with its state.
    driver_->eval("window.stay = 1; location.href = 'http://127.0.0.1:" +
                  std::to_string(loopback.port()) + "/'; return null;");
    driver_->eval("window.open('http://127.0.0.1:" + std::to_string(loopback.port()) +
                  "/popup'); return null;");
    EXPECT_EQ(driver_->eval("await movanithBridge.invoke('late'); return [location.origin, "
                            "window.stay]"),
              Json::array({"movanith-app://localhost", 1}));
    // The one request is the allowed fetch above. A navigation or popup that got through would
    // have raised the count; the `late` round trip before this check gives both attempts time to
    // act.
    EXPECT_EQ(loopback.requests(), 1);
    const std::string listed = driver_->on_display("wmctrl", {"-l"});
    EXPECT_EQ(listed.find("popup"), std::string::npos);
}

TEST_F(Window, PageSchemeServesOnlyKnownKeys) {
    // `%65` is the letter e, so `/t%65st.js` names the same key as `/test.js`. In
    // `/pages/../../test.js` the URL parser removes the dot segments before the request is made,
    // leaving `/test.js`. An encoded slash does not separate segments, so the two `%2F` paths keep
    // their dots and must match no key.
    const struct {
        const char* path;
        bool found;
    } cases[] = {
        {"/test.js", true},       {"/test.js?v=1", true},       {"/t%65st.js", true},
        {"/missing.js", false},   {"/%2e%2e%2Ftest.js", false}, {"/pages/../../test.js", true},
        {"/..%2Ftest.js", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(
            driver_->eval(std::string("const r = await fetch('") + c.path + "'); return r.ok;"),
            c.found);
    }
    // A context built in the test itself supplies the expected policy, so the header is compared
    // with the computed value and not with a copy kept here. A script carries no policy:
    // `headers.get` gives null, which arrives as JSON null.
    auto context = context::build_app_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(driver_->eval("const r = await fetch('/test.html'); return "
                            "r.headers.get('content-security-policy');"),
              context->page_policy("/test.html"));
    EXPECT_EQ(driver_->eval("const r = await fetch('/test.js'); return "
                            "r.headers.get('content-security-policy');"),
              nullptr);
}

// Covers under the application data folder, and what lies around them.
class Assets : public Window {
protected:
    static fs::path cover() { return driver_->app_data() / "cover"; }

    // Hides the base class's function of the same name, so it has to call it: without that there
    // would be no driver and no data folder to fill. The inherited teardown ends this suite's
    // driver. `copy_file` throws if its target exists, so the folder must be fresh.
    static void SetUpTestSuite() {
        Window::SetUpTestSuite();
        const fs::path png = fs::path(test::source_dir()) / "icons" / "32x32.png";
        const fs::path data = driver_->app_data();
        // `#` would start a fragment and `%` an escape if they stood unencoded in a URL; the
        // double space and the multi-byte UTF-8 characters test the encoding further.
        fs::create_directories(cover() / "sub #%  \xC3\xA9 \xF0\x9F\x8E\xAC");
        fs::copy_file(png, cover() / "1.png");
        fs::copy_file(png, cover() / "sub #%  \xC3\xA9 \xF0\x9F\x8E\xAC" / "a b#%.png");
        // Pictures that must never be served: beside the folder, in a sibling, behind a link.
        fs::copy_file(png, data / "library.png");
        // "cover2" begins with "cover", so a check that compared only the text of the path prefix
        // would let it through.
        fs::create_directories(data / "cover2");
        fs::copy_file(png, data / "cover2" / "x.png");
        // Both links lie inside the cover folder and differ only in their target: this one leads
        // out and must be refused, the next stays inside and must load.
        fs::create_symlink(data / "library.png", cover() / "link-out.png");
        fs::create_symlink(cover() / "1.png", cover() / "link-in.png");
        ::mkfifo((cover() / "fifo.png").c_str(), 0600);
        fs::create_directories(cover() / "folder.png");
        // A cover as the backfill renders them: larger than a card.
        driver_->on_display("ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "testsrc2=size=1280x720", "-frames:v", "1",
                                       (cover() / "wide.jpg").string()});
    }

    // Loads an image by the page's own assetUrl (or a raw URL) and says whether it decoded.
    static Json loads(const std::string& url_expression) {
        // The handlers are set before `src`, so neither event can be missed. The expression is
        // pasted in as JavaScript, so callers pass either a call or a quoted literal. The result
        // is the picture's width, or 0 if it did not load.
        return driver_->eval("const img = new Image(); const done = new Promise((resolve) => {"
                             "img.onload = () => resolve(img.naturalWidth); img.onerror = () => "
                             "resolve(0); }); img.src = " +
                             url_expression + "; return await done;");
    }
};

TEST_F(Assets, CoversLoadThroughAssetUrls) {
    for (const fs::path& file :
         {cover() / "1.png", cover() / "sub #%  \xC3\xA9 \xF0\x9F\x8E\xAC" / "a b#%.png",
          cover() / "link-in.png"}) {
        SCOPED_TRACE(file.string());
        // 32 is the width of the copied icon. `Json(...).dump()` turns the path into a quoted and
        // escaped JavaScript string.
        EXPECT_EQ(loads("movanithBridge.assetUrl(" + Json(file.string()).dump() + ")"), 32);
    }
    EXPECT_EQ(driver_->eval("return movanithBridge.assetUrl('/a b/c#d%e/\u00e9')"),
              "asset://localhost/a%20b/c%23d%25e/%C3%A9");
}

TEST_F(Assets, CardSizeQueryServesASmallerDecode) {
    // Reports both dimensions, unlike `loads`, so that a scaled picture can be told from the full
    // one and its proportions checked.
    const auto size = [](const fs::path& file, const std::string& query) {
        return driver_->eval("const img = new Image(); const done = new Promise((resolve) => {"
                             "img.onload = () => resolve(img.naturalWidth + 'x' + "
                             "img.naturalHeight); img.onerror = () => resolve('error'); }); "
                             "img.src = movanithBridge.assetUrl(" +
                             Json(file.string()).dump() + ") + " + Json(query).dump() +
                             "; return await done;");
    };
    // At a height of 320, 1280x720 would be 1280 * 320 / 720 = 568.9 wide, and 568 is expected. An
    // unknown size value gets the full picture.
    const struct {
        fs::path file;
        std::string query;
        const char* size;
    } cases[] = {
        {cover() / "wide.jpg", "", "1280x720"},
        {cover() / "wide.jpg", "?size=card", "568x320"},
        {cover() / "wide.jpg", "?size=other", "1280x720"},
        // No larger than a card: the file as it is.
        {cover() / "1.png", "?size=card", "32x32"},
        {cover() / "link-in.png", "?size=card", "32x32"},
        // The query opens nothing the plain path would not.
        {cover() / "link-out.png", "?size=card", "error"},
        {driver_->app_data() / "library.png", "?size=card", "error"},
        {cover() / "fifo.png", "?size=card", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string() + c.query);
        EXPECT_EQ(size(c.file, c.query), c.size);
    }
}

TEST_F(Assets, EverythingElseIsRefused) {
    const std::string data = driver_->app_data().string();
    const std::string cover_dir = cover().string();
    // Encoded by the page's own function, so the addresses below start from a valid prefix and
    // fail for what follows it.
    const std::string encoded_data =
        driver_->eval("return movanithBridge.assetUrl(" + Json(data).dump() + ")")
            .get<std::string>();
    // The plain and the `%2e%2e` forms of the parent folder are resolved by URL parsing and ask
    // for library.png directly; with `%2F` the dots stay inside one segment and reach the handler.
    // The last address has the path of a real cover but another host.
    const std::string urls[] = {
        encoded_data + "/library.png",
        encoded_data + "/cover/../library.png",
        encoded_data + "/cover/%2e%2e/library.png",
        encoded_data + "/cover%2F..%2Flibrary.png",
        encoded_data + "/cover/1.png%00",
        encoded_data + "/cover2/x.png",
        encoded_data + "/cover",
        encoded_data + "/cover/",
        encoded_data + "/cover/link-out.png",
        encoded_data + "/cover/fifo.png",
        encoded_data + "/cover/folder.png",
        encoded_data + "/cover/missing.png",
        "asset://localhost" + std::string("relative/cover/1.png"),
        "asset://localhost/cover/1.png",
        "asset://elsewhere" + data.substr(0) + "/cover/1.png",
    };
    // The addresses go in as literals, not through `assetUrl`, which would encode their escapes a
    // second time. The good cover loaded after the loop shows that the zeros come from refusals
    // and not from a loader that has stopped working.
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(loads(Json(url).dump()), 0);
    }
    // The FIFO was never opened for reading by anyone: a writer would still block.
    EXPECT_EQ(loads("movanithBridge.assetUrl(" + Json((cover() / "1.png").string()).dump() + ")"),
              32);
}

TEST_F(Window, ClipboardWriteAfterAClick) {
    const std::string id =
        driver_->on_display("xdotool", {"search", "--onlyvisible", "--name", "^Movanith$"});
    const std::string window = id.substr(0, id.find('\n'));
    // `--sync` waits until the window is active, so the click that follows lands in it. The
    // click's coordinates are relative to the window, wherever it stands on the screen.
    driver_->on_display("xdotool", {"windowactivate", "--sync", window});
    driver_->on_display("xdotool", {"mousemove", "--window", window, "40", "30", "click", "1"});
    // Awaiting the page's promise puts the write before the xclip read below, which could
    // otherwise find the old content.
    EXPECT_EQ(driver_->eval("return await window.clipboardWrite"), "written");
    EXPECT_EQ(driver_->on_display("xclip", {"-o", "-selection", "clipboard"}),
              "movanith clipboard \xC3\xA9");
}

// Uses a driver of its own because the shared one shows test.html. The script polls for text up to
// 400 times at 25 ms, about 10 s, and then returns what it finds, so a blank page fails the
// comparison instead of hanging.
TEST(IndexPage, ShowsTheDesktopPageUnderItsPolicy) {
    WindowDriver driver(DriverOptions{.test_page = false});
    ASSERT_TRUE(driver.started());
    // The page's hashed scripts run: the bridge is there and the page has drawn its text.
    EXPECT_EQ(driver.eval("for (let i = 0; i < 400 && !document.body.innerText.trim(); i++) {"
                          "await new Promise((r) => setTimeout(r, 25)); }"
                          "return [!!window.movanithBridge, document.body.innerText.trim() !== '',"
                          "location.href];"),
              Json::array({true, true, "movanith-app://localhost/index.html"}));
    const fs::path artifacts = fs::path(test::source_dir()) / "test-artifacts" / "desktop";
    // Does nothing if the folder exists, so this test does not depend on the window suite having
    // made it.
    fs::create_directories(artifacts);
    EXPECT_EQ(
        driver.request({{"op", "snapshot"}, {"path", (artifacts / "index.png").string()}})["ok"],
        true);
}

} // namespace
} // namespace movanith::test
