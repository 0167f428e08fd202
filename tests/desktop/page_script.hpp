#pragma once

// The desktop page in the real window: waits inside the page, snapshots of finished pictures and
// clicks of the X pointer.

#include "desktop/window_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace movanith::test {

// Resolves with the first truthy value of `check`, looked at again on every change of the page.
inline constexpr const char* page_wait_for = R"(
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

// A page script (the body of an async function) with `waitFor` at hand.
inline util::Json page_eval(WindowDriver& driver, const std::string& body) {
    return driver.eval(page_wait_for + body);
}

// The window's picture once every image is decoded and every transition has ended, written to
// `path`.
inline void page_snapshot_to(WindowDriver& driver, const std::filesystem::path& path) {
    driver.eval("await Promise.all([...document.images].map((img) => img.decode()"
                ".catch(() => undefined)));"
                "await Promise.all(document.getAnimations().map((a) => a.finished));"
                "return null;");
    EXPECT_EQ(driver.request({{"op", "snapshot"}, {"path", path.string()}})["ok"], true);
}

// The same, kept as test-artifacts/<folder>/<name>.png.
inline void page_snapshot(WindowDriver& driver, const std::string& folder,
                          const std::string& name) {
    const std::filesystem::path artifacts =
        std::filesystem::path(MOVANITH_SOURCE_DIR) / "test-artifacts" / folder;
    std::filesystem::create_directories(artifacts);
    page_snapshot_to(driver, artifacts / (name + ".png"));
}

// Clicks the middle of the element that the page expression `find` (awaited, `waitFor` at hand)
// gives, with the X pointer: a user gesture, which a script's click() is not. The view fills
// the window, so page coordinates are the window's.
inline void pointer_click(WindowDriver& driver, const std::string& find) {
    const util::Json point = page_eval(driver, "const element = await (" + find + ");" + R"(
        element.scrollIntoView({block: "center"});
        const box = element.getBoundingClientRect();
        return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2),
                innerWidth, innerHeight];)");
    ASSERT_TRUE(point.is_array() && point.size() == 4) << point;
    const util::Json window = driver.request({{"op", "window"}, {"label", "Main"}})["value"];
    ASSERT_EQ(point[2], window["width"]) << "the view does not fill the window";
    ASSERT_EQ(point[3], window["height"]) << "the view does not fill the window";
    const std::string found =
        driver.on_display("xdotool", {"search", "--onlyvisible", "--name", "^Movanith$"});
    ASSERT_FALSE(found.empty());
    const std::string id = found.substr(0, found.find('\n'));
    driver.on_display("xdotool", {"windowactivate", "--sync", id});
    driver.on_display("xdotool",
                      {"mousemove", "--sync", "--window", id, std::to_string(point[0].get<int>()),
                       std::to_string(point[1].get<int>()), "click", "1"});
}

} // namespace movanith::test
