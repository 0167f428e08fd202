// Tooltips in the real window: once a tooltip has closed, the screen (the X server's own pixels,
// not the page's picture of itself) shows where it was what it showed before it opened, in both
// themes.

#include "desktop/page_script.hpp"
#include "desktop/window_fixture.hpp"
#include "support/media_clips.hpp"
#include "support/source_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

// A rectangle of the window: x, y, width, height.
using Box = std::array<int, 4>;

class TooltipWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        driver_ = std::make_unique<WindowDriver>(
            DriverOptions{.test_page = false, .private_network = true});
        if (!driver_->started()) {
            return;
        }
        for (const auto& [name, clip] :
             {std::pair{"Harbour.mp4", h264_aac_mp4()}, std::pair{"Meadow.mkv", h264_aac_mkv()}}) {
            auto copied = copy_clip(clip, driver_->dir() / "films" / name);
            ASSERT_TRUE(copied) << copied.error().message;
        }
        page_eval(*driver_, R"(
            await movanithBridge.invoke("add_place", {path: )" +
                                util::json_text(Json((driver_->dir() / "films").string())) +
                                R"(});
            await movanithBridge.invoke("refresh_library");
            return null;)");
        const std::string found =
            driver_->on_display("xdotool", {"search", "--onlyvisible", "--name", "^Movanith$"});
        window_ = found.substr(0, found.find('\n'));
        artifacts_ = fs::path(test::source_dir()) / "test-artifacts" / "desktop-tooltips";
        fs::create_directories(artifacts_);
    }
    static void TearDownTestSuite() { driver_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(driver_->started());
        ASSERT_FALSE(window_.empty());
    }

    static Json eval(const std::string& body) { return page_eval(*driver_, body); }

    // Opens the library in `theme` with every cover drawn, the pointer away from everything.
    static void open_library(const std::string& theme) {
        eval("localStorage.setItem('movanith-theme', " + util::json_text(Json(theme)) +
             "); return null;");
        ASSERT_EQ(driver_->request({{"op", "load"}, {"page", "index.html"}})["ok"], true);
        eval(R"(
            // What each card shows, for a wait that ends without its covers.
            const cards = () => JSON.stringify([...document.querySelectorAll("[data-movie-id]")].map(
                (card) => [...card.querySelectorAll("img")].map((img) => ({
                    src: img.currentSrc || img.src, complete: img.complete,
                    width: img.naturalWidth}))));
            await waitFor(() => {
                const all = [...document.querySelectorAll("[data-movie-id] img")];
                return all.length === 2 && all.every((img) => img.complete && img.naturalWidth > 0);
            }, "every card with its cover").catch((error) => {
                throw new Error(error.message + "; the cards: " + cards());
            });
            return null;)");
        move_pointer_aside();
    }

    // The bottom right corner of the library is empty: nothing there reacts to the pointer.
    static void move_pointer_aside() {
        const Json size = eval("return [innerWidth, innerHeight];");
        move_pointer(size[0].get<int>() - 12, size[1].get<int>() - 12);
    }

    // Without `--sync`: the server has moved the pointer once xdotool has ended, and the waits
    // that follow see the page's answer. `--sync` waits, without a limit, for the pointer to be
    // seen moving; at load 90 one move back to the corner where it already stood did not end in
    // 60 s.
    static void move_pointer(int x, int y) {
        driver_->on_display(
            "xdotool", {"mousemove", "--window", window_, std::to_string(x), std::to_string(y)});
    }

    // The middle of the element `selector`, scrolled into view.
    static std::pair<int, int> middle_of(const std::string& selector) {
        const Json point = eval("const element = await waitFor(() => document.querySelector(" +
                                util::json_text(Json(selector)) + R"());
            element.scrollIntoView({block: "nearest"});
            const box = element.getBoundingClientRect();
            return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];)");
        return {point[0].get<int>(), point[1].get<int>()};
    }

    // What the screen shows over the window's view now, kept as an artifact.
    static fs::path capture(const std::string& name) {
        const fs::path path = artifacts_ / (name + ".png");
        const Json answer = driver_->request({{"op", "screen_capture"}, {"path", path.string()}});
        EXPECT_EQ(answer["ok"], true) << answer;
        return path;
    }

    // A stale box differs from the page under it by far more than a shade of anti-aliasing.
    static constexpr int tolerance = 4;

    static std::size_t changed(const fs::path& a, const fs::path& b, const Box& box) {
        const Json answer = driver_->request({{"op", "compare_pictures"},
                                              {"a", a.string()},
                                              {"b", b.string()},
                                              {"box", Json(box)},
                                              {"tolerance", tolerance}});
        EXPECT_EQ(answer["ok"], true) << answer;
        return answer.value("value", std::size_t{0});
    }

    // Waits until the screen shows in `box` what `reference` shows there (`same`), or until it
    // shows something else there (the screen follows the page a frame or more later), capturing
    // it again after every frame the page draws; past the deadline the test fails with what it
    // last saw.
    static void expect_screen(bool same, const fs::path& reference, const Box& box,
                              const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::size_t last = 0;
        fs::path seen;
        do {
            eval(R"(
                await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
                return null;)");
            seen = capture(name);
            last = changed(reference, seen, box);
        } while ((last == 0) != same && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(last == 0, same)
            << "for 20 s the screen showed " << last << " of " << box[2] * box[3] << " pixels of ["
            << box[0] << ", " << box[1] << ", " << box[2] << ", " << box[3] << "] otherwise than "
            << reference << " (" << seen << "); waited for " << (same ? "none" : "some");
    }

    // A reference picture of the whole window once the screen has settled: two captures a
    // couple of frames apart that agree. The screen shows the page's last frame some time after
    // the page drew it, and on a busy machine a single capture could hold a half-drawn view.
    static fs::path settled_capture(const std::string& name) {
        const Json size = eval("return [innerWidth, innerHeight];");
        const Box window_box{0, 0, size[0].get<int>(), size[1].get<int>()};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        fs::path last = capture(name);
        std::size_t differing = 0;
        do {
            eval(R"(
                await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
                return null;)");
            const fs::path again = capture(name + "-again");
            differing = changed(last, again, window_box);
            fs::rename(again, last);
        } while (differing != 0 && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(differing, 0u) << "for 20 s the screen kept changing before " << name
                                 << " was taken: " << differing << " pixels between captures";
        return last;
    }

    // The box of the open tooltip that says `text`, once it is drawn. Its shadow is left out:
    // the controls beside it may repaint their text edges a shade otherwise after a hover.
    static Box open_tooltip_box(const std::string& trigger, const std::string& text) {
        const Json box =
            eval("const trigger = document.querySelector(" + util::json_text(Json(trigger)) + R"();
            const tooltip = await waitFor(() => [...document.querySelectorAll(
                '[role="tooltip"][data-state="open"]')].find((t) => t.textContent.trim() === )" +
                 util::json_text(Json(text)) + R"(), "the tooltip " + )" +
                 util::json_text(Json(text)) + R"();
            // Placed under its trigger, which the widget library does a moment after it opens.
            await waitFor(() => tooltip.getBoundingClientRect().top >=
                                trigger.getBoundingClientRect().bottom,
                          "the tooltip under its trigger");
            await Promise.all(tooltip.getAnimations().map((a) => a.finished));
            const box = tooltip.getBoundingClientRect();
            const x = Math.max(0, Math.floor(box.x)), y = Math.max(0, Math.floor(box.y));
            return [x, y, Math.min(innerWidth, Math.ceil(box.right)) - x,
                    Math.min(innerHeight, Math.ceil(box.bottom)) - y];)");
        EXPECT_TRUE(box.is_array() && box.size() == 4) << box;
        return box.is_array() && box.size() == 4
                   ? Box{box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>()}
                   : Box{0, 0, 1, 1};
    }

    static std::unique_ptr<WindowDriver> driver_;
    static std::string window_;
    static fs::path artifacts_;
};

std::unique_ptr<WindowDriver> TooltipWindow::driver_;
std::string TooltipWindow::window_;
fs::path TooltipWindow::artifacts_;

TEST_F(TooltipWindow, AClosedTooltipOfTheHeaderLeavesNothingOnScreen) {
    for (const std::string theme : {"dark", "light"}) {
        for (const auto& [trigger, text] :
             {std::pair{R"(header [aria-label="Watch on your phone"])", "Watch on your phone"},
              std::pair{R"(header [aria-label="Open settings"])", "Settings"}}) {
            SCOPED_TRACE(std::string(text) + " in the " + theme + " theme");
            ASSERT_NO_FATAL_FAILURE(open_library(theme));
            const std::string name =
                theme + "-" + (text == std::string("Settings") ? "settings" : "phone");
            // The page as it stands, before anything was hovered.
            const fs::path before = settled_capture(name + "-before");
            const auto [x, y] = middle_of(trigger);
            move_pointer(x, y);
            const Box box = open_tooltip_box(trigger, text);
            // The capture sees the tooltip at all.
            expect_screen(false, before, box, name + "-open");
            move_pointer_aside();
            eval(R"(
                await waitFor(() => !document.querySelector('[role="tooltip"]'), "no tooltip");
                return null;)");
            expect_screen(true, before, box, name + "-after");
            if (HasFailure()) {
                return;
            }
        }
    }
}

// A button clicked at once, before its tooltip was shown, and a dialog opened while a tooltip was
// shown: neither leaves the tooltip drawn over what the click opened. The pointer stays where it
// was, as a person's does after a click.
TEST_F(TooltipWindow, ATooltipClosesWhenItsTriggerIsClickedAndWhenADialogOpens) {
    const std::string phone = R"(header [aria-label="Watch on your phone"])";
    const std::string dialog_shown = R"(
        const up = await dialogUp();
        if (up !== "open") throw new Error(up);
        await Promise.all(document.getAnimations().map((a) => a.finished));
        return null;)";
    struct Case {
        std::string name;
        std::string trigger;
        std::string text;
        // Where the pointer rests before the dialog opens; empty: on the trigger, clicked.
        std::string rest_on;
        // The page script that waits for what the click opened.
        std::string shown;
    };
    const Case cases[] = {
        {"phone-click", phone, "Watch on your phone", "", dialog_shown},
        {"theme-click", R"(header [aria-label="Switch to light theme"])", "Switch to light theme",
         "",
         R"(
            await waitFor(() => document.documentElement.getAttribute("data-theme") === "light",
                          "the light theme");
            await Promise.all(document.getAnimations().map((a) => a.finished));
            return null;)"},
        {"dialog-over-settings", phone, "Settings", R"(header [aria-label="Open settings"])",
         dialog_shown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& hovered = c.rest_on.empty() ? c.trigger : c.rest_on;
        // Where the tooltip is drawn, from a hover that opens it.
        ASSERT_NO_FATAL_FAILURE(open_library("dark"));
        const auto [x, y] = middle_of(hovered);
        move_pointer(x, y);
        const Box box = open_tooltip_box(hovered, c.text);
        move_pointer_aside();
        eval(R"(
            await waitFor(() => !document.querySelector('[role="tooltip"]'), "no tooltip");
            return null;)");
        // What the click opens, as the screen shows it with the pointer away and no tooltip.
        eval("document.querySelector(" + util::json_text(Json(c.trigger)) + ").click();" + c.shown);
        const fs::path reference = settled_capture(c.name + "-reference");

        ASSERT_NO_FATAL_FAILURE(open_library("dark"));
        if (c.rest_on.empty()) {
            // A real click the moment the pointer arrives, before the tooltip's open delay.
            driver_->on_display("xdotool", {"mousemove", "--window", window_, std::to_string(x),
                                            std::to_string(y), "click", "1"});
        } else {
            move_pointer(x, y);
            open_tooltip_box(hovered, c.text);
            eval("document.querySelector(" + util::json_text(Json(c.trigger)) + ").click();" +
                 "return null;");
        }
        eval(c.shown);
        // A tooltip that waits to open does so 400 ms after the pointer came; a timer started
        // after that one ends after it, however slowly the page runs.
        const Json open_tooltip = eval(R"(
            await new Promise((done) => setTimeout(done, 1000));
            return [...document.querySelectorAll('[role="tooltip"]')]
                .filter((t) => t.getAttribute("data-state") === "open" && !t.hidden)
                .map((t) => t.textContent.trim());)");
        EXPECT_EQ(open_tooltip, Json::array()) << "tooltips open over what was opened";
        expect_screen(true, reference, box, c.name + "-after");
        // Each case starts from a library loaded anew.
        move_pointer_aside();
    }
}

TEST_F(TooltipWindow, ACardsTooltipLeavesNothingOverTheTitleTheCardOpened) {
    ASSERT_NO_FATAL_FAILURE(open_library("dark"));
    const std::string card = "[data-movie-id]";
    const Json picked = eval(R"(
        const card = await waitFor(() => document.querySelector("[data-movie-id]"), "a card");
        return [card.dataset.movieId, card.innerText.trim().split("\n")[0]];)");
    ASSERT_TRUE(picked.is_array() && picked.size() == 2) << picked;
    const std::string id = picked[0].get<std::string>();
    const std::string title = picked[1].get<std::string>();
    // The title view as it stands with no pointer over it and no tooltip ever opened there.
    const std::string shown_title = R"(
        await waitFor(() => document.querySelector("h1")?.textContent.trim() === )" +
                                    util::json_text(Json(title)) + R"(, "the title's heading");
        await waitFor(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0),
                      "the title's cover");
        // Loaded is not yet decoded: the view would be drawn without its picture meanwhile.
        await Promise.all([...document.images].map((img) => img.decode().catch(() => undefined)));
        await Promise.all(document.getAnimations().map((a) => a.finished));
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        return null;)";
    const Json size = eval("return [innerWidth, innerHeight];");
    const Box window_box{0, 0, size[0].get<int>(), size[1].get<int>()};
    const fs::path library = capture("card-library");
    eval("location.hash = '#/movie/" + id + "';" + shown_title);
    // The screen follows the page a frame or more later.
    expect_screen(false, library, window_box, "card-title-shown");
    eval(shown_title);
    const fs::path before = settled_capture("card-title-before");
    ASSERT_NO_FATAL_FAILURE(open_library("dark"));
    const auto [x, y] = middle_of(card);
    move_pointer(x, y);
    const Box box = open_tooltip_box(card, title);
    // A real click, from the pointer that opened the tooltip.
    driver_->on_display("xdotool", {"click", "1"});
    eval(shown_title);
    eval(R"(
        await waitFor(() => !document.querySelector('[role="tooltip"]'), "no tooltip");
        return null;)");
    move_pointer_aside();
    expect_screen(true, before, box, "card-title-after");
}

} // namespace
} // namespace movanith::test
