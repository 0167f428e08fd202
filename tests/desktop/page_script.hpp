#pragma once

// The desktop page in the real window: waits inside the page, snapshots of finished pictures and
// clicks of the X pointer.

#include "desktop/window_fixture.hpp"
#include "support/source_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace movanith::test {

// What the page shows, for a wait that ended without its value: the route and the dialogs in
// the document.
inline constexpr const char* page_state = R"(
    const pageState = () => JSON.stringify({
        route: location.hash || location.pathname,
        dialogs: [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].map(
            (dialog) => ({state: dialog.getAttribute("data-state"),
                          hidden: dialog.hidden || dialog.getAttribute("aria-hidden") === "true",
                          text: dialog.textContent.trim().slice(0, 120)})),
        focused: (document.activeElement?.outerHTML ?? "").slice(0, 80),
    });
)";

// Resolves with the first truthy value of `check`, looked at again on every change of the page
// and every 100 ms besides (an image's load or a style read changes no node). Past `seconds` it
// rejects, naming what it waited for, the last value or error of `check`, and what the page
// shows: the test fails there instead of waiting for ever.
inline constexpr const char* page_wait_for = R"(
    const waitFor = (check, what = String(check), seconds = 60) => new Promise((resolve, reject) => {
        let last;
        const look = () => {
            try { last = check(); } catch (error) { last = "threw " + error; return false; }
            return last;
        };
        const first = check();
        if (first) return resolve(first);
        last = first;
        const finish = () => { observer.disconnect(); clearInterval(poll); clearTimeout(limit); };
        const again = () => { const value = look(); if (value) { finish(); resolve(value); } };
        const observer = new MutationObserver(again);
        observer.observe(document, {subtree: true, childList: true, attributes: true,
                                    characterData: true});
        const poll = setInterval(again, 100);
        const limit = setTimeout(() => {
            finish();
            reject(new Error("waited " + seconds + " s for " + String(what).slice(0, 300) +
                             "; last saw " + String(last).slice(0, 200) + "; the page: " +
                             pageState()));
        }, seconds * 1000);
    });
)";

// Resolves with "open" once the open modal dialog takes a person's input, else with what it saw
// after `ms`. The widget library arms a dialog in steps after it is drawn: its Escape listener
// and pointer block at once, its outside-press listener and focus trap a frame or two later. A
// key or press sent as soon as the dialog is in the document (a test is that fast, a person is
// not) came before them on a busy machine and was lost.
inline constexpr const char* page_dialog_up = R"(
    const dialogUp = async (ms = 5000) => {
        const armed = () => {
            const dialog = document.querySelector('[role="dialog"][data-state="open"]');
            return dialog && document.body.hasAttribute("data-inert") &&
                dialog.contains(document.activeElement) && dialog;
        };
        const seen = await waitFor(armed, "an armed dialog", ms / 1000).catch(() => null);
        if (!seen) {
            return "no dialog took input within " + ms + " ms: " + pageState() +
                "; body inert " + document.body.hasAttribute("data-inert");
        }
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        await new Promise((done) => setTimeout(done));
        return "open";
    };
)";

// A page script (the body of an async function) with `waitFor` and `dialogUp` at hand.
inline util::Json page_eval(WindowDriver& driver, const std::string& body) {
    return driver.eval(std::string(page_state) + page_wait_for + page_dialog_up + body);
}

// The window's picture once every image is decoded and every transition has ended, written to
// `path`.
inline void page_snapshot_to(WindowDriver& driver, const std::filesystem::path& path) {
    // Animations that repeat for ever never finish; the others get a deadline.
    const util::Json settled = page_eval(driver, R"(
        await Promise.all([...document.images].map((img) => img.decode().catch(() => undefined)));
        const ending = document.getAnimations().filter(
            (a) => a.effect?.getComputedTiming().iterations !== Infinity);
        const limit = new Promise((resolve) => setTimeout(resolve, 15000, "timeout"));
        if (await Promise.race([Promise.all(ending.map((a) => a.finished)), limit]) !== "timeout") {
            return null;
        }
        return "animations still running after 15 s: " + JSON.stringify(ending
            .filter((a) => a.playState !== "finished")
            .map((a) => [a.animationName ?? a.transitionProperty ?? a.id, a.playState,
                         (a.effect?.target?.outerHTML ?? "").slice(0, 80)])) +
            "; the page: " + pageState();)");
    EXPECT_EQ(settled, nullptr) << "before the snapshot " << path;
    EXPECT_EQ(driver.request({{"op", "snapshot"}, {"path", path.string()}})["ok"], true);
}

// The same, kept as test-artifacts/<folder>/<name>.png.
inline void page_snapshot(WindowDriver& driver, const std::string& folder,
                          const std::string& name) {
    const std::filesystem::path artifacts =
        std::filesystem::path(test::source_dir()) / "test-artifacts" / folder;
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
    // Without `--sync`, which waits without a limit for the pointer to be seen moving (on a
    // machine at load 90 such a wait did not end): the server takes the move before the press
    // either way.
    driver.on_display("xdotool", {"mousemove", "--window", id, std::to_string(point[0].get<int>()),
                                  std::to_string(point[1].get<int>()), "mousedown", "1"});
    // Held until the page has drawn two frames since the press, as a person's click is: the
    // widget library answers a press outside a dialog in the next frame, by waiting for the
    // click that follows it, and a release within the same instant came before that on a busy
    // machine.
    page_eval(driver, R"(
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        return null;)");
    driver.on_display("xdotool", {"mouseup", "1"});
}

} // namespace movanith::test
