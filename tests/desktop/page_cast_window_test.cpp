// The desktop page in the real window beside real receivers: the program and its display in the
// host namespace of the casting peers, gmediarender and the others in the peer one. The phone
// link's code as the window shows it, the access link copied by a real click, and a cast from
// the title view followed in the cast bar until "Stop".

#include "cast/dlna/upnp.hpp"
#include "desktop/page_script.hpp"
#include "desktop/window_fixture.hpp"
#include "platform/process.hpp"
#include "support/cast_peers.hpp"
#include "support/media_clips.hpp"
#include "support/netns.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace movanith::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using util::Json;

constexpr const char* film_title = "Lighthouse";

// Records focus moves, presses and keys from now on in `window.trace`: what closed a dialog
// that closed by itself.
constexpr const char* trace_focus = R"(
    window.trace = [];
    for (const type of ["focusin", "pointerdown", "keydown"]) {
        document.addEventListener(type, (event) => window.trace.push(
            type + " " + (event.target.outerHTML ?? "").slice(0, 60)), {capture: true});
    }
)";

// `within(ms, check, describe)`: the first truthy value of `check`, or what `describe` says once
// `ms` have passed without one.
constexpr const char* within = R"(
    const within = (ms, check, describe) => Promise.race([
        waitFor(check),
        new Promise((resolve) => setTimeout(() => resolve(check() || describe()), ms))]);
)";

class PageCastWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!running_as_root()) {
            return;
        }
        logs_ = std::make_unique<TempDir>("movanith-page-cast");
        CastPeersOptions options;
        options.subnet = "10.77.53";
        options.log_dir = logs_->path() / "peers";
        options.name_suffix = " (window " + std::to_string(::getpid()) + ")";
        auto peers = CastPeers::start(options);
        if (!peers) {
            failure_ = "peers: " + peers.error().message;
            return;
        }
        peers_ = std::move(*peers);
        driver_ = std::make_unique<WindowDriver>(
            DriverOptions{.test_page = false, .netns = peers_->host().name()});
        if (!driver_->started()) {
            failure_ = "the driver did not start";
            return;
        }
        // A clip long enough to see its position move on the renderer.
        ClipSpec clip = h264_aac_mp4();
        clip.seconds = 60.0;
        const fs::path films = driver_->dir() / "films";
        if (auto copied = copy_clip(clip, films / (std::string(film_title) + ".mp4")); !copied) {
            failure_ = "clip: " + copied.error().message;
            return;
        }
        const Json added = page_eval(*driver_, R"(
            await movanithBridge.invoke("add_place", {path: )" +
                                                   util::json_text(Json(films.string())) + R"(});
            const summary = await movanithBridge.invoke("refresh_library");
            return summary.added.length;)");
        if (added != 1) {
            failure_ = "the scan added " + added.dump();
            return;
        }
        driver_->request({{"op", "load"}, {"page", "index.html"}});
        movie_id_ = page_eval(*driver_, R"(
            const card = await waitFor(() => document.querySelector("[data-movie-id]"));
            return Number(card.getAttribute("data-movie-id"));)")
                        .get<std::int64_t>();
    }
    static void TearDownTestSuite() {
        driver_.reset();
        peers_.reset();
        logs_.reset();
    }
    void SetUp() override {
        if (!running_as_root()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        ASSERT_TRUE(failure_.empty()) << failure_;
    }

    static Json eval(const std::string& body) { return page_eval(*driver_, body); }
    static void snapshot(const std::string& name) { page_snapshot(*driver_, "desktop", name); }

    // What the program gives phones and TVs: "http://<LAN address>:<port>/#access=<capability>".
    static std::string server_url() {
        return eval(R"(return await movanithBridge.invoke("server_url");)").get<std::string>();
    }

    // One AVTransport answer of the renderer, asked from the program's network.
    static std::string transport_state(const std::string& location) {
        std::optional<std::string> answer;
        in_netns(peers_->host().name(), [&] {
            asio::io_context io;
            auto done = asio::co_spawn(
                io,
                [&]() -> asio::awaitable<std::string> {
                    auto description = co_await dlna::upnp_service_lookup(location);
                    if (!description) {
                        co_return "lookup: " + description.error().text;
                    }
                    auto reply =
                        co_await dlna::soap_call(*description, "AVTransport", "GetTransportInfo",
                                                 "<InstanceID>0</InstanceID>");
                    co_return reply ? *reply : "soap: " + reply.error().text;
                },
                asio::use_future);
            io.run();
            answer = done.get();
        });
        const std::string info = answer.value_or("");
        const std::string open = "<CurrentTransportState>";
        const auto from = info.find(open);
        const auto to = info.find("</CurrentTransportState>");
        if (from == std::string::npos || to == std::string::npos) {
            return info;
        }
        return info.substr(from + open.size(), to - from - open.size());
    }

    static std::unique_ptr<TempDir> logs_;
    static std::unique_ptr<CastPeers> peers_;
    static std::unique_ptr<WindowDriver> driver_;
    static std::string failure_;
    static std::int64_t movie_id_;
};

std::unique_ptr<TempDir> PageCastWindow::logs_;
std::unique_ptr<CastPeers> PageCastWindow::peers_;
std::unique_ptr<WindowDriver> PageCastWindow::driver_;
std::string PageCastWindow::failure_;
std::int64_t PageCastWindow::movie_id_ = 0;

TEST_F(PageCastWindow, ThePhoneLinkCodeOfATitleDecodesToTheLinkWithItsRoute) {
    const std::string url = server_url();
    const auto hash = url.find("#access=");
    ASSERT_NE(hash, std::string::npos) << url;
    ASSERT_TRUE(url.starts_with("http://" + peers_->host_address() + ":")) << url;
    const std::string expected =
        url + "&route=%2Fmovie%2F" + std::to_string(movie_id_); // the route, form-encoded

    // The code, or the message that the panel has no link to show.
    const Json shown = eval("location.hash = '#/movie/" + std::to_string(movie_id_) + R"(';
        const link = await waitFor(() => [...document.querySelectorAll("button")].find(
            (button) => button.textContent.trim() === "Watch on your phone"));
        )" + trace_focus + R"(
        link.click();
        const dialog = await waitFor(() => document.querySelector('[role="dialog"]'));
        return await waitFor(() => {
            const canvas = dialog.querySelector("canvas");
            if (canvas && canvas.style.display === "block") return "code";
            if (dialog.getAttribute("data-state") === "closed") {
                return "the panel closed by itself: " + JSON.stringify(window.trace);
            }
            return dialog.textContent.includes("hasn't started") && dialog.textContent;
        });)");
    ASSERT_EQ(shown, "code");
    // Decoded from a picture of the run's own; the same picture is kept with the others.
    const fs::path picture = driver_->dir() / "phone-link.png";
    page_snapshot_to(*driver_, picture);
    const fs::path artifacts = fs::path(test::source_dir()) / "test-artifacts" / "desktop";
    fs::create_directories(artifacts);
    fs::copy_file(picture, artifacts / "window-phone-link.png",
                  fs::copy_options::overwrite_existing);
    auto read = test::run_tool(
        "zbarimg", {"--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", picture.string()});
    ASSERT_TRUE(read) << read.error().cause.message;
    EXPECT_TRUE(read->status.success()) << read->err;
    EXPECT_EQ(read->out, expected + "\n");

    eval(R"(
        document.querySelector('[role="dialog"] [aria-label="Close"]').click();
        await waitFor(() => !document.querySelector('[role="dialog"]'));
        return null;)");
}

TEST_F(PageCastWindow, CopyAccessLinkPutsTheServerLinkOnTheClipboard) {
    const std::string url = server_url();
    eval("location.hash = '#/settings'; return null;");
    // What became of the click: the clipboard's answer, or where the click landed instead.
    eval(R"(
        const write = navigator.clipboard.writeText.bind(navigator.clipboard);
        window.copyOutcome = new Promise((resolve) => {
            document.addEventListener("click", (event) => {
                const button = event.target.closest("button");
                if (!button || button.textContent.trim() !== "Copy access link") {
                    resolve("the click landed on " + event.target.outerHTML.slice(0, 120));
                }
            }, {capture: true});
            navigator.clipboard.writeText = (text) => write(text).then(
                () => resolve("written"),
                (error) => { resolve("refused: " + error); throw error; });
        });
        return null;)");
    pointer_click(*driver_, R"(waitFor(() => [...document.querySelectorAll("button")].find(
        (button) => button.textContent.trim() === "Copy access link")))");
    ASSERT_EQ(eval("return await window.copyOutcome;"), "written");
    EXPECT_EQ(eval(R"(
        const button = await waitFor(() => [...document.querySelectorAll("button")].find(
            (button) => button.textContent.trim() === "Copied"));
        return button.textContent.trim();)"),
              "Copied");
    EXPECT_EQ(driver_->on_display("xclip", {"-o", "-selection", "clipboard"}), url);
}

TEST_F(PageCastWindow, ACastFromTheTitleViewIsFollowedInTheCastBarUntilStop) {
    // The renderer as discovery names it, for its description's address. One scan of a loaded
    // machine can miss a receiver that answers late: the scan runs again until it is found.
    Json devices;
    std::string location;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (location.empty() && std::chrono::steady_clock::now() < deadline) {
        devices = eval(R"(return await movanithBridge.invoke("discover_devices");)");
        for (const auto& device : devices) {
            if (device["name"] == peers_->renderer_name && device["protocol"] == "dlna") {
                location = device["address"].get<std::string>();
            }
        }
    }
    ASSERT_FALSE(location.empty())
        << "no scan of 60 s found the renderer; the last found " << devices;

    // No receiver chosen yet: the title's primary button opens the picker with the title
    // pending, and picking the renderer casts it.
    const std::string row = util::json_text(Json(peers_->renderer_name + ", SMART TV,"));
    const Json picked = eval("location.hash = '#/movie/" + std::to_string(movie_id_) + R"(';
        const play = await waitFor(() => [...document.querySelectorAll("button")].find(
            (button) => button.textContent.trim() === "Play on TV"));
        )" + trace_focus + R"(
        play.click();
        const dialog = await waitFor(() => document.querySelector('[role="dialog"]'));
        // Rows listed during a scan cannot be picked yet.
        const row = await waitFor(() => {
            if (dialog.getAttribute("data-state") === "closed") return "closed";
            return !dialog.querySelector("[data-scanning]") &&
                (dialog.querySelector('button[aria-label^=)" +
                             row + R"(]') || "none");
        });
        if (row === "none") return "the picker found no screen";
        if (row === "closed") return "the picker closed by itself: " + JSON.stringify(window.trace);
        row.click();
        // The picker closes once the title is cast; a failure stays in it as an alert.
        const outcome = await waitFor(() => dialog.getAttribute("data-state") === "closed" ? "closed" :
            dialog.querySelector('[role="alert"]')?.textContent.trim());
        if (outcome !== "closed") return outcome;
        const bar = document.querySelector('button[aria-label="Open )" +
                             std::string(film_title) + R"("]');
        return bar ? "cast" : "the picker closed without casting: " + JSON.stringify(window.trace);)");
    ASSERT_EQ(picked, "cast");

    // The bar names the title and the renderer; its position moves once the renderer reports
    // one (the page's clock runs only from a position above zero), and goes on moving.
    const Json bar = eval(R"(
        const bar = await waitFor(() => {
            const open = document.querySelector('button[aria-label="Open )" +
                          std::string(film_title) + R"("]');
            const root = open && open.parentElement;
            return root && root.hasAttribute("data-shown") ? root : null;
        });
        // In error mode the bar shows the failure where the position was.
        const position = () => bar.children[2].textContent.trim();
        const failed = () => bar.querySelector('[role="alert"]') && position();
        const first = await waitFor(() => failed() || (!position().startsWith("00:00") && position()));
        const later = await waitFor(() => failed() || (position() !== first && position()));
        return [bar.children[1].textContent.trim(), first, later];)");
    ASSERT_TRUE(bar.is_array() && bar.size() == 3) << bar;
    EXPECT_EQ(bar[0], std::string(film_title) + " · " + peers_->renderer_name);
    EXPECT_TRUE(bar[1].get<std::string>().ends_with(" / 01:00")) << bar;
    EXPECT_LT(bar[1].get<std::string>(), bar[2].get<std::string>()) << bar;
    EXPECT_EQ(transport_state(location), "PLAYING");
    snapshot("window-castbar");

    const Json hidden = eval(R"(
        const bar = document.querySelector('button[aria-label="Open )" +
                             std::string(film_title) + R"("]').parentElement;
        bar.querySelector('button[aria-label="Stop"]').click();
        await waitFor(() => !bar.hasAttribute("data-shown"));
        return bar.getAttribute("aria-hidden");)");
    EXPECT_EQ(hidden, "true");
    EXPECT_EQ(transport_state(location), "STOPPED");
}

// Each round, as a person does it with the pointer: "Play on TV" with no screen chosen, the
// renderer picked from the picker as soon as its scan lets it be, then the cast bar's pause.
// Once the picker has closed, nothing of it may stay over the page to take the click.
TEST_F(PageCastWindow, APointerPicksTheScreenAndThePageStillTakesTheBarsPause) {
    std::string location;
    for (const auto& device : eval(R"(return await movanithBridge.invoke("discover_devices");)")) {
        if (device["name"] == peers_->renderer_name && device["protocol"] == "dlna") {
            location = device["address"].get<std::string>();
        }
    }
    ASSERT_FALSE(location.empty());
    const std::string row = util::json_text(Json(peers_->renderer_name + ", SMART TV,"));
    // The bar, and the button of that label in it once the bar has slid into place.
    const std::string cast_bar = R"(
        const castBar = () => [...document.querySelectorAll('button[aria-label^="Open "]')]
            .map((cover) => cover.parentElement)
            .find((bar) => bar.querySelector('button[aria-label="Stop"]'));
        const barButton = async (label) => {
            const bar = await waitFor(() => castBar()?.hasAttribute("data-shown") && castBar());
            await Promise.all(bar.getAnimations().map((a) => a.finished));
            return await waitFor(() => bar.querySelector('button[aria-label="' + label + '"]'));
        };
    )";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        eval("location.hash = '#/movie/" + std::to_string(movie_id_) + "';" + trace_focus +
             "return null;");
        pointer_click(*driver_, R"(waitFor(() => [...document.querySelectorAll("button")].find(
            (button) => button.textContent.trim() === "Play on TV")))");
        ASSERT_EQ(eval(std::string(within) + R"(
            return await within(5000, () => document.querySelector('[role="dialog"]') && "open",
                                () => "no picker: " + JSON.stringify(window.trace));)"),
                  "open");
        // From the second round on the picker shows the last scan's rows while it looks again;
        // they take the pointer once the scan is over.
        ASSERT_NO_FATAL_FAILURE(pointer_click(*driver_, R"(waitFor(() => {
            const dialog = document.querySelector('[role="dialog"][data-state="open"]');
            return dialog && !dialog.querySelector("[data-scanning]") &&
                dialog.querySelector('button[aria-label^=)" +
                                                            row + R"(]');
        }))"));
        EXPECT_EQ(eval(std::string(within) + R"(
            return await within(5000, () => !document.querySelector('[role="dialog"]') && "gone",
                                () => "still in the document: " + [...document.querySelectorAll(
                                    '[role="dialog"]')].map((d) => d.getAttribute("data-state") +
                                    " " + d.textContent.slice(0, 80)).join(" | "));)"),
                  "gone");
        // The bar's pause, where the pointer will press it, is the topmost element there.
        EXPECT_EQ(eval(cast_bar + R"(
            const pause = await barButton("Pause");
            const box = pause.getBoundingClientRect();
            const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
            const body = getComputedStyle(document.body).pointerEvents;
            return pause.contains(hit) ? "pause" :
                `${(hit?.outerHTML ?? "nothing").slice(0, 100)}, body pointer-events ${body}`;)"),
                  "pause");
        pointer_click(*driver_, "(() => {" + cast_bar + "return barButton('Pause'); })()");
        EXPECT_EQ(eval(std::string(within) + cast_bar + R"(
            return await within(15000, () => castBar().querySelector(
                                    'button[aria-label="Resume"]') && "paused",
                                () => "the bar shows " + castBar().textContent);)"),
                  "paused");
        EXPECT_EQ(transport_state(location), "PAUSED_PLAYBACK");
        pointer_click(*driver_, "(() => {" + cast_bar + "return barButton('Stop'); })()");
        EXPECT_EQ(eval(std::string(within) + cast_bar + R"(
            return await within(15000, () => !castBar().hasAttribute("data-shown") && "stopped",
                                () => "the bar still shows " + castBar().textContent);)"),
                  "stopped");
        if (HasFailure()) {
            // The window as it was, for a person to look at.
            const fs::path artifacts = fs::path(test::source_dir()) / "test-artifacts" / "desktop";
            fs::create_directories(artifacts);
            driver_->request({{"op", "snapshot"},
                              {"path", (artifacts / "window-pick-then-pause.png").string()}});
            break;
        }
    }
}

} // namespace
} // namespace movanith::test
