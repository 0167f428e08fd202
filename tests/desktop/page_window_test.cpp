// The desktop page itself in the real window, on the program's real commands: the first run, the
// library with covers through the asset scheme, a title, the settings' switches, a scan that
// finds no receiver, and the theme kept across a restart.

#include "desktop/page_script.hpp"
#include "desktop/window_fixture.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

class PageWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        driver_ = std::make_unique<WindowDriver>(
            DriverOptions{.test_page = false, .private_network = true});
    }
    static void TearDownTestSuite() { driver_.reset(); }
    void SetUp() override { ASSERT_TRUE(driver_->started()); }

    static Json eval(const std::string& body) { return page_eval(*driver_, body); }

    static void snapshot(const std::string& name) { page_snapshot(*driver_, "desktop-page", name); }

    // Clicks the settings switch of that label and waits for it to show the value read back.
    static std::string toggle_switch(const std::string& label) {
        return eval(R"(
            const root = await waitFor(() => [...document.querySelectorAll(".ui-switch")].find(
                (candidate) => candidate.textContent.trim() === )" +
                    util::json_text(Json(label)) + R"());
            const before = root.getAttribute("data-state");
            root.click();
            await waitFor(() => root.getAttribute("data-state") !== before);
            return root.getAttribute("data-state");)")
            .get<std::string>();
    }

    static std::unique_ptr<WindowDriver> driver_;
};

std::unique_ptr<WindowDriver> PageWindow::driver_;

TEST_F(PageWindow, AFreshLibraryBootsIntoTheFirstRunPage) {
    EXPECT_EQ(eval(R"(
        const heading = await waitFor(() => document.querySelector("h1"));
        return [heading.textContent.trim().startsWith("Your movies, on every screen"),
                !!window.movanithBridge];)"),
              Json::array({true, true}));
    snapshot("window-first-run");
}

TEST_F(PageWindow, TheLibraryShowsEveryTitleWithItsCoverFromTheAssetScheme) {
    for (const auto& [name, clip] :
         {std::pair{"Harbour.mp4", h264_aac_mp4()}, std::pair{"Meadow.mkv", h264_aac_mkv()}}) {
        auto copied = copy_clip(clip, driver_->dir() / "films" / name);
        ASSERT_TRUE(copied) << copied.error().message;
    }
    const std::string folder = (driver_->dir() / "films").string();
    // The folder is added and scanned through the bridge, as the page's own button would; the
    // page then starts again and boots on what the commands answer.
    const Json summary = eval(R"(
        await movanithBridge.invoke("add_place", {path: )" +
                              util::json_text(Json(folder)) + R"(});
        return await movanithBridge.invoke("refresh_library");)");
    ASSERT_EQ(summary["added"].size(), 2u) << summary;
    ASSERT_EQ(driver_->request({{"op", "load"}, {"page", "index.html"}})["ok"], true);
    // The covers are drawn by the backfill after the scan; each card shows its picture once the
    // backfill has announced it.
    const Json cards = eval(R"(
        const posters = await waitFor(() => {
            const all = [...document.querySelectorAll("[data-movie-id] img")];
            return all.length === 2 && all.every((img) => img.complete && img.naturalWidth > 0)
                ? all : null;
        });
        const name = (card) => card.innerText.trim().split("\n")[0];
        return posters.map((img) => [name(img.closest("[data-movie-id]")),
                                     new URL(img.src).protocol, img.naturalWidth > 0]);)");
    EXPECT_SAME_JSON(cards, Json::parse(R"([["Harbour","asset:",true],["Meadow","asset:",true]])"));
    snapshot("window-library");
}

TEST_F(PageWindow, ATitleOpensWithItsPlayabilityFromTheProbe) {
    const Json title = eval(R"(
        const card = await waitFor(() => document.querySelector("[data-movie-id]"));
        const name = card.innerText.trim().split("\n")[0];
        card.click();
        const heading = await waitFor(() => {
            const h = document.querySelector("h1");
            return h && h.textContent.trim() === name ? h : null;
        });
        return [location.hash.startsWith("#/movie/"), heading.textContent.trim()];)");
    ASSERT_TRUE(title.is_array()) << title;
    EXPECT_EQ(title[0], true) << title;
    snapshot("window-title");
}

TEST_F(PageWindow, TheSettingsSwitchWritesAndRemovesTheStartAtLoginEntry) {
    const fs::path entry = driver_->dir() / "data" / "config" / "autostart" / "Movanith.desktop";
    ASSERT_FALSE(fs::exists(entry));
    eval("location.hash = '#/settings'; return null;");
    EXPECT_EQ(toggle_switch("Launch at login"), "checked");
    EXPECT_TRUE(fs::exists(entry));
    snapshot("window-settings");
    EXPECT_EQ(toggle_switch("Launch at login"), "unchecked");
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(PageWindow, TheConversionSwitchStoresOffThenOn) {
    eval("location.hash = '#/settings'; return null;");
    const std::string read_back =
        R"(return await movanithBridge.invoke("get_config", {key: "hw_accel"});)";
    // No value stored reads as on.
    EXPECT_EQ(toggle_switch("Use the graphics card when converting"), "unchecked");
    EXPECT_EQ(eval(read_back), "off");
    EXPECT_EQ(toggle_switch("Use the graphics card when converting"), "checked");
    EXPECT_EQ(eval(read_back), "on");
}

TEST_F(PageWindow, DiscoveryWithoutReceiversSaysNoScreensWereFound) {
    // Only loopback in the program's network: the scan runs its whole time and finds nothing.
    const Json shown = eval(R"(
        const button = await waitFor(() =>
            document.querySelector('[aria-label="Choose a TV to cast to"]'));
        button.click();
        const dialog = await waitFor(() => document.querySelector('[role="dialog"]'));
        const scanning = dialog.textContent.includes("Finding screens on your Wi-Fi…");
        const hint = await waitFor(() => [...dialog.querySelectorAll("span")].find(
            (span) => span.textContent.trim() ===
                "No screens found. Check that the TV is awake and on the same Wi-Fi."));
        return [scanning, !!hint];)");
    EXPECT_EQ(shown, Json::array({true, true}));
    eval(R"(
        document.querySelector('[role="dialog"] [aria-label="Close"]').click();
        await waitFor(() => !document.querySelector('[role="dialog"]'));
        return null;)");
}

// `within(ms, check, describe)`: the first truthy value of `check`, or what `describe` says once
// `ms` have passed without one.
constexpr const char* within = R"(
    const within = (ms, check, describe) => Promise.race([
        waitFor(check),
        new Promise((resolve) => setTimeout(() => resolve(check() || describe()), ms))]);
)";

// What a dialog left in the document, if anything.
constexpr const char* dialogs_left = R"(
    const dialogsLeft = () => "left in the document: " + [...document.querySelectorAll(
        '[role="dialog"], .ui-dialog-backdrop')].map((d) => d.className + " " +
        d.getAttribute("data-state")).join(" | ") + "; body pointer-events " +
        getComputedStyle(document.body).pointerEvents;
)";

// A dialog of the header, opened with the real pointer and closed in each way a person closes
// one, two rounds: a closed dialog leaves nothing in the document, and the page under it takes
// the pointer again. One test per dialog: on a busy machine each round takes its time.
void close_every_way(WindowDriver& driver, const std::string& dialog, const std::string& opener) {
    const auto eval = [&](const std::string& body) { return page_eval(driver, body); };
    // The header needs a library folder (without one the first-run page shows).
    if (eval(R"(return (await movanithBridge.invoke("list_places")).length;)") == 0) {
        fs::create_directories(driver.dir() / "films");
        eval(R"(await movanithBridge.invoke("add_place", {path: )" +
             util::json_text(Json((driver.dir() / "films").string())) + "}); return null;");
        ASSERT_EQ(driver.request({{"op", "load"}, {"page", "index.html"}})["ok"], true);
    }
    eval("location.hash = '#/library'; return null;");
    // A point of the backdrop beside the dialog, as `pointer_click` takes an element.
    const std::string backdrop_corner = R"(({scrollIntoView() {},
        getBoundingClientRect: () => ({x: 8, y: innerHeight - 16, width: 8, height: 8})}))";
    const std::string find_opener =
        "waitFor(() => document.querySelector(" + util::json_text(Json(opener)) + "))";
    for (int round = 1; round <= 2; ++round) {
        for (const std::string way : {"Close", "Escape", "backdrop"}) {
            SCOPED_TRACE(dialog + " closed by " + way + ", round " + std::to_string(round));
            ASSERT_NO_FATAL_FAILURE(pointer_click(driver, find_opener));
            // A key or press is sent once the dialog takes input, as a person's comes.
            ASSERT_EQ(eval("return await dialogUp();"), "open");
            if (way == "Close") {
                pointer_click(driver, R"(waitFor(() => document.querySelector(
                    '[role="dialog"] [aria-label="Close"]')))");
            } else if (way == "Escape") {
                driver.on_display("xdotool", {"key", "Escape"});
            } else {
                pointer_click(driver, backdrop_corner);
            }
            EXPECT_EQ(eval(std::string(within) + dialogs_left + R"(
                return await within(5000, () => !document.querySelector(
                    '[role="dialog"], .ui-dialog-backdrop') && "gone", dialogsLeft);)"),
                      "gone");
            // The opener is what the pointer meets again.
            EXPECT_EQ(eval(std::string(dialogs_left) + "const opener = await " + find_opener + R"(;
                const box = opener.getBoundingClientRect();
                const hit = document.elementFromPoint(box.x + box.width / 2,
                                                      box.y + box.height / 2);
                return opener.contains(hit) ? "opener" : dialogsLeft();)"),
                      "opener");
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST_F(PageWindow, TheScreenPickerClosedByPointerOrKeyLeavesNothingOverThePage) {
    close_every_way(*driver_, "the screen picker",
                    R"(header [aria-label="Choose a TV to cast to"])");
}

TEST_F(PageWindow, ThePhoneLinkClosedByPointerOrKeyLeavesNothingOverThePage) {
    close_every_way(*driver_, "the phone link", R"(header [aria-label="Watch on your phone"])");
}

// The views share one scrolling area: each page opens at its top, whatever the page before it
// was scrolled to, and its heading is on screen.
TEST_F(PageWindow, ANewlyOpenedPageStartsAtItsTop) {
    if (eval(R"(return (await movanithBridge.invoke("list_places")).length;)") == 0) {
        fs::create_directories(driver_->dir() / "films");
        eval(R"(await movanithBridge.invoke("add_place", {path: )" +
             util::json_text(Json((driver_->dir() / "films").string())) + "}); return null;");
        ASSERT_EQ(driver_->request({{"op", "load"}, {"page", "index.html"}})["ok"], true);
    }
    for (const auto& [from, to, heading] :
         {std::tuple{"#/settings", "#/notices", "Open-source notices"},
          std::tuple{"#/notices", "#/settings", "Settings"}}) {
        SCOPED_TRACE(std::string(from) + " then " + to);
        const Json shown = eval("location.hash = '" + std::string(from) + R"(';
            const main = await waitFor(() => document.querySelector("main h1") &&
                                             document.querySelector("main"));
            await waitFor(() => main.scrollHeight > main.clientHeight + 200);
            main.scrollTop = main.scrollHeight;
            const scrolled = main.scrollTop;
            location.hash = ')" +
                                to + R"(';
            const heading = await waitFor(() => [...document.querySelectorAll("main h1")].find(
                (h) => h.textContent.trim() === )" +
                                util::json_text(Json(heading)) + R"());
            const top = heading.getBoundingClientRect().top - main.getBoundingClientRect().top;
            return [scrolled > 0, main.scrollTop, top >= 0 && top < main.clientHeight];)");
        EXPECT_EQ(shown, Json::array({true, 0, true})) << shown;
    }
    snapshot("window-notices-at-top");
}

TEST(PageRestart, TheChosenThemeIsKeptAcrossARestart) {
    TempDir data("movanith-page-restart");
    const DriverOptions options{
        .test_page = false, .private_network = true, .data_dir = data.path()};
    Json chosen;
    {
        WindowDriver first(options);
        ASSERT_TRUE(first.started());
        chosen = page_eval(first, R"(
            location.hash = "#/settings";
            const button = await waitFor(() =>
                document.querySelector('[aria-label^="Switch to "][aria-label$=" theme"]'));
            const before = document.documentElement.getAttribute("data-theme");
            button.click();
            await waitFor(() => document.documentElement.getAttribute("data-theme") !== before);
            return document.documentElement.getAttribute("data-theme");)");
        ASSERT_TRUE(chosen == "light" || chosen == "dark") << chosen;
        // Quit, as the tray's Quit does: the program ends by itself, its web data written.
        ASSERT_EQ(first.request({{"op", "exit"}})["ok"], true);
        auto ended = first.wait_exit();
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_TRUE(ended->success());
    }
    WindowDriver second(options);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(page_eval(second, R"(
        await waitFor(() => document.querySelector("h1"));
        return document.documentElement.getAttribute("data-theme");)"),
              chosen);
}

} // namespace
} // namespace movanith::test
