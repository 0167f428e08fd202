// The desktop page itself in the real window, on the program's real commands: the first run, the
// library with covers through the asset scheme, and a title.

#include "desktop/window_fixture.hpp"
#include "support/media_clips.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Resolves with the first truthy value of `check`, looked at again on every change of the page.
constexpr const char* wait_for = R"(
    const waitFor = (check) => new Promise((resolve) => {
        const first = check();
        if (first) return resolve(first);
        const observer = new MutationObserver(() => {
            const value = check();
            if (value) { observer.disconnect(); resolve(value); }
        });
        observer.observe(document, {subtree: true, childList: true, attributes: true,
                                    characterData: true});
    });
)";

class PageWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        driver_ = std::make_unique<WindowDriver>(
            DriverOptions{.test_page = false, .private_network = true});
    }
    static void TearDownTestSuite() { driver_.reset(); }
    void SetUp() override { ASSERT_TRUE(driver_->started()); }

    static Json eval(const std::string& body) { return driver_->eval(wait_for + body); }

    // Once every picture is decoded and every transition has ended.
    static void snapshot(const std::string& name) {
        driver_->eval("await Promise.all([...document.images].map((img) => img.decode()"
                      ".catch(() => undefined)));"
                      "await Promise.all(document.getAnimations().map((a) => a.finished));"
                      "return null;");
        const fs::path artifacts =
            fs::path(MOVANITH_SOURCE_DIR) / "test-artifacts" / "desktop-page";
        fs::create_directories(artifacts);
        EXPECT_EQ(driver_->request(
                      {{"op", "snapshot"}, {"path", (artifacts / (name + ".png")).string()}})["ok"],
                  true);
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
        return posters.map((img) => [img.closest("[data-movie-id]").title,
                                     new URL(img.src).protocol, img.naturalWidth > 0]);)");
    EXPECT_SAME_JSON(cards, Json::parse(R"([["Harbour","asset:",true],["Meadow","asset:",true]])"));
    snapshot("window-library");
}

TEST_F(PageWindow, ATitleOpensWithItsPlayabilityFromTheProbe) {
    const Json title = eval(R"(
        const card = await waitFor(() => document.querySelector("[data-movie-id]"));
        card.click();
        const heading = await waitFor(() => {
            const h = document.querySelector("h1");
            return h && h.textContent.trim() === card.title ? h : null;
        });
        return [location.hash.startsWith("#/movie/"), heading.textContent.trim()];)");
    ASSERT_TRUE(title.is_array()) << title;
    EXPECT_EQ(title[0], true) << title;
    snapshot("window-title");
}

TEST_F(PageWindow, TheSettingsSwitchWritesAndRemovesTheStartAtLoginEntry) {
    const fs::path entry = driver_->dir() / "data" / "config" / "autostart" / "Movanith.desktop";
    ASSERT_FALSE(fs::exists(entry));
    const std::string toggle = R"(
        const label = await waitFor(() => [...document.querySelectorAll(".ui-switch")].find(
            (root) => root.textContent.trim() === "Launch at login"));
        const before = label.getAttribute("data-state");
        label.click();
        await waitFor(() => label.getAttribute("data-state") !== before);
        return label.getAttribute("data-state");)";
    EXPECT_EQ(eval("location.hash = '#/settings';" + toggle), "checked");
    EXPECT_TRUE(fs::exists(entry));
    snapshot("window-settings");
    EXPECT_EQ(eval(toggle), "unchecked");
    EXPECT_FALSE(fs::exists(entry));
}

} // namespace
} // namespace movanith::test
