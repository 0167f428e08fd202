// The tray in the real program under trayer (an XEmbed tray): its menu as GTK holds it, what the
// clicks do, the menu's entries chosen with the keyboard, and a start without a default icon.

#include "desktop/window_fixture.hpp"
#include "support/eventually.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

Json value_of(WindowDriver& driver, const Json& request) {
    const Json answer = driver.request(request);
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.contains("value") ? answer["value"] : Json(nullptr);
}

Json tray(WindowDriver& driver) {
    return value_of(driver, {{"op", "tray"}});
}

Json main_window(WindowDriver& driver) {
    return value_of(driver, {{"op", "window"}, {"label", "Main"}});
}

bool menu_open(WindowDriver& driver) {
    return tray(driver).value("menu_visible", false);
}

bool window_shown(WindowDriver& driver) {
    const Json window = main_window(driver);
    return window.value("visible", false) && !window.value("minimized", true);
}

void hide_main(WindowDriver& driver) {
    ASSERT_TRUE(driver.request({{"op", "hide"}, {"label", "Main"}}).value("ok", false));
}

// The tray embeds the icon on its own time; its place is known from then on.
::testing::AssertionResult embedded(WindowDriver& driver) {
    return test::eventually(
        "the icon embedded in the tray", [&] { return tray(driver).value("embedded", false); },
        [&] { return tray(driver).dump(); });
}

struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The number after `label` in a report of xwininfo or xdotool, if the report has it.
std::optional<int> xwininfo_number(const std::string& report, const std::string& label) {
    const std::size_t at = report.find(label);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    try {
        return std::stoi(report.substr(at + label.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Where the X server shows the icon's window, once it shows it: the tray reports the embedding
// before it maps and places the icon, and a click before that lands on the tray itself.
std::optional<ScreenArea> icon_on_screen(WindowDriver& driver) {
    const Json window = tray(driver)["window"];
    if (!window.is_number_unsigned() || window.get<unsigned>() == 0) {
        return std::nullopt;
    }
    const std::string report =
        driver.on_display("xwininfo", {"-id", std::to_string(window.get<unsigned>())}, true);
    if (report.find("Map State: IsViewable") == std::string::npos) {
        return std::nullopt;
    }
    const auto x = xwininfo_number(report, "Absolute upper-left X:");
    const auto y = xwininfo_number(report, "Absolute upper-left Y:");
    const auto width = xwininfo_number(report, "Width:");
    const auto height = xwininfo_number(report, "Height:");
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0) {
        return std::nullopt;
    }
    return ScreenArea{*x, *y, *width, *height};
}

bool operator==(const ScreenArea& a, const ScreenArea& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Moves the pointer to the middle of the icon; true when the icon stayed where it was meanwhile
// and the pointer is on it. The tray lays its icons out again after showing a new one, so the
// first place the icon shows up may not be its place.
bool pointer_on_icon(WindowDriver& driver) {
    const std::optional<ScreenArea> area = icon_on_screen(driver);
    if (!area) {
        return false;
    }
    const int x = area->x + area->width / 2;
    const int y = area->y + area->height / 2;
    driver.on_display("xdotool", {"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    const std::optional<ScreenArea> after = icon_on_screen(driver);
    const std::string where = driver.on_display("xdotool", {"getmouselocation", "--shell"});
    const auto pointer_x = xwininfo_number(where, "X=");
    const auto pointer_y = xwininfo_number(where, "Y=");
    return after && *after == *area && pointer_x == x && pointer_y == y;
}

// Clicks `button` at the middle of the icon as the X server shows it, once it stays put.
void click_icon(WindowDriver& driver, int button) {
    ASSERT_TRUE(embedded(driver));
    ASSERT_TRUE(test::eventually(
        "the pointer on the icon as shown", [&] { return pointer_on_icon(driver); },
        [&] { return tray(driver).dump(); }));
    driver.on_display("xdotool", {"click", std::to_string(button)});
}

// Opens the menu with a right click, then picks an entry with the keyboard: from no selection,
// Up goes to the last enabled entry.
void choose_from_menu(WindowDriver& driver, int ups, bool quits = false) {
    ASSERT_NO_FATAL_FAILURE(click_icon(driver, 3));
    ASSERT_TRUE(test::eventually([&] { return menu_open(driver); })) << "no menu";
    std::vector<std::string> keys = {"key"};
    for (int i = 0; i < ups; ++i) {
        keys.push_back("Up");
    }
    keys.push_back("Return");
    driver.on_display("xdotool", keys, quits);
}

WindowDriver tray_driver() {
    return WindowDriver({.private_network = true, .extra = {"--tray"}});
}

const Json five_entries(const std::string& status) {
    return Json::array({
        {{"id", "Status"}, {"text", status}, {"enabled", false}},
        {{"id", "AppVersion"}, {"text", "Movanith 0.2.2"}, {"enabled", false}},
        {{"separator", true}},
        {{"id", "OpenMovanith"}, {"text", "Open Movanith"}, {"enabled", true}},
        {{"id", "Quit"}, {"text", "Quit"}, {"enabled", true}},
    });
}

TEST(Tray, HoldsFiveEntriesWhoseStatusLineKeepsItsStartUpText) {
    WindowDriver driver = tray_driver();
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(embedded(driver));
    const Json state = tray(driver);
    EXPECT_EQ(state["backend"], "status-icon");
    EXPECT_EQ(state["tooltip"], "Movanith");
    // The program's namespace has only loopback, so its LAN address is 127.0.0.1.
    const Json expected = five_entries("Server running \u00b7 127.0.0.1:6600");
    EXPECT_SAME_JSON(state["menu"], expected);

    ASSERT_TRUE(driver.request({{"op", "stop_lan_server"}}).value("ok", false));
    EXPECT_SAME_JSON(tray(driver)["menu"], expected);

    // Ids other than the two live entries do nothing: the window stays hidden, the program runs.
    hide_main(driver);
    for (const char* id : {"Status", "AppVersion", "quit", "OpenMovanith ", ""}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(driver.request({{"op", "tray_menu"}, {"id", id}}).value("ok", false));
        EXPECT_FALSE(main_window(driver).value("visible", true));
    }
}

TEST(Tray, ALeftClickShowsTheWindowAndARightClickOpensTheMenu) {
    WindowDriver driver = tray_driver();
    ASSERT_TRUE(driver.started());
    hide_main(driver);
    ASSERT_NO_FATAL_FAILURE(click_icon(driver, 1));
    EXPECT_TRUE(test::eventually([&] { return window_shown(driver); }));
    EXPECT_FALSE(menu_open(driver));
    // The whole screen, window and tray, for a person to look at.
    const fs::path artifacts = fs::path(test::source_dir()) / "test-artifacts" / "desktop";
    fs::create_directories(artifacts);
    driver.on_display("ffmpeg",
                      {"-y", "-loglevel", "error", "-f", "x11grab", "-i", driver.display(),
                       "-frames:v", "1", (artifacts / "window-and-tray.png").string()});

    hide_main(driver);
    ASSERT_NO_FATAL_FAILURE(click_icon(driver, 3));
    EXPECT_TRUE(test::eventually([&] { return menu_open(driver); }));
    EXPECT_FALSE(main_window(driver).value("visible", true));
    driver.on_display("xdotool", {"key", "Escape"});
    EXPECT_TRUE(test::eventually([&] { return !menu_open(driver); }));
    EXPECT_FALSE(main_window(driver).value("visible", true));
}

TEST(Tray, OpenMovanithBringsTheWindowBackFromEveryState) {
    WindowDriver driver = tray_driver();
    ASSERT_TRUE(driver.started());
    for (const char* state : {"minimize", "hide", "visible"}) {
        SCOPED_TRACE(state);
        if (std::string(state) != "visible") {
            ASSERT_TRUE(driver.request({{"op", state}, {"label", "Main"}}).value("ok", false));
            ASSERT_TRUE(test::eventually([&] { return !window_shown(driver); }));
        }
        ASSERT_NO_FATAL_FAILURE(choose_from_menu(driver, 2));
        EXPECT_TRUE(test::eventually(
            "the main window shown, not minimized and focused",
            [&] {
                const Json window = main_window(driver);
                return window.value("visible", false) && !window.value("minimized", true) &&
                       window.value("focused", false);
            },
            [&] { return main_window(driver).dump(); }));
        EXPECT_TRUE(test::eventually([&] { return !menu_open(driver); }));
    }
}

TEST(Tray, QuitEndsTheProgramWithCodeZero) {
    WindowDriver driver = tray_driver();
    ASSERT_TRUE(driver.started());
    // A menu that did not open must end the test here: the wait below has no deadline.
    ASSERT_NO_FATAL_FAILURE(choose_from_menu(driver, 1, true));
    auto status = driver.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST(Tray, WithoutADefaultIconTheStartFails) {
    TempDir dir;
    auto run = test::run_tool(driver_program().string(),
                              {"--control", (dir / "c.sock").string(), "--data-dir",
                               (dir / "data").string(), "--own-display", "--private-network",
                               "--tray", "--no-icon"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code, 1);
    EXPECT_EQ(run->out.find("ready "), std::string::npos) << "a window was made";
    EXPECT_NE(run->err.find("Failed to setup app: error encountered during setup hook: error "
                            "when loading default tray icon\n"),
              std::string::npos)
        << run->err;
}

} // namespace
} // namespace movanith::test
