// Links of the page that open in the default program: which clicks leave the window, and that
// nothing but web, mail and telephone addresses ever reaches the program.

#include "desktop/window_fixture.hpp"
#include "platform/desktop/opener.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;
using platform::desktop::LinkClick;
using platform::desktop::opens_outside;
using util::Json;

// Checks which links leave the window, first through opens_outside and open_url alone, then with
// real input on a running driver. For the latter, install_fake_opener registers a script as the
// default program that appends each address to opened.txt, and opened reads that file back. The
// test clicks or activates one link after another, collects the addresses that should arrive, and
// waits for the file to catch up before comparing. It ends by checking that the page and the
// number of windows are unchanged.
TEST(LinkPolicy, WhichClicksOpenOutside) {
    struct Case {
        const char* name;
        LinkClick click;
        bool opens;
    } cases[] = {
        {"blank, plain left",
         {.new_window = true, .link = true, .button = 1, .uri = "https://a"},
         true},
        {"blank, from the keyboard",
         {.new_window = true, .link = true, .button = 0, .uri = "https://a"},
         true},
        {"same window, from the keyboard", {.link = true, .button = 0, .uri = "https://a"}, false},
        {"blank, middle button",
         {.new_window = true, .link = true, .button = 2, .uri = "https://a"},
         false},
        {"blank, alt",
         {.new_window = true, .link = true, .button = 1, .alt = true, .uri = "http://a"},
         false},
        {"blank, meta",
         {.new_window = true, .link = true, .button = 1, .meta = true, .uri = "http://a"},
         false},
        {"blank, alt and ctrl",
         {.new_window = true,
          .link = true,
          .button = 1,
          .ctrl = true,
          .alt = true,
          .uri = "http://a"},
         true},
        {"same window, plain", {.link = true, .button = 1, .uri = "https://a"}, false},
        {"same window, ctrl", {.link = true, .button = 1, .ctrl = true, .uri = "mailto:x@y"}, true},
        {"same window, shift", {.link = true, .button = 1, .shift = true, .uri = "TEL:+1"}, true},
        {"window.open, no click", {.new_window = true, .uri = "https://a"}, false},
        {"blank, javascript",
         {.new_window = true, .link = true, .button = 1, .uri = "javascript:1"},
         false},
        {"ctrl, file",
         {.link = true, .button = 1, .ctrl = true, .uri = "file:///etc/passwd"},
         false},
        {"ctrl, our scheme",
         {.link = true, .button = 1, .ctrl = true, .uri = "movanith-app://localhost/x"},
         false},
        {"ctrl, a scheme that only begins like http",
         {.link = true, .button = 1, .ctrl = true, .uri = "https-evil:x"},
         false},
    };
    // The modifier rows fix an order: alt or meta alone stops a new-window click, yet alt with
    // ctrl opens. The scheme has the last word, matched whole and in either case, so "TEL:" passes
    // and "https-evil:" does not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(opens_outside(c.click), c.opens);
    }
}

// The last address has no colon at all, so a text without a scheme has to be refused as well.
TEST(LinkPolicy, OpenUrlRefusesEveryOtherScheme) {
    for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x",
                            "about:blank", "movanith-app://localhost/index.html", "no scheme"}) {
        SCOPED_TRACE(url);
        auto opened = platform::desktop::open_url(url);
        // Fatal, because error() is read next and needs a failed result.
        ASSERT_FALSE(opened);
        // The prefix tells a refusal by policy from a launch that was tried and failed.
        EXPECT_TRUE(opened.error().message.starts_with("refused to open "))
            << opened.error().message;
    }
}

// A default program for web, mail and telephone addresses that notes each address it gets.
void install_fake_opener(const TempDir& dir) {
    const fs::path applications = dir / "data" / "applications";
    // The driver's own settings folder (XDG_CONFIG_HOME) and data folder (XDG_DATA_HOME).
    const fs::path config = dir / "data" / "config";
    fs::create_directories(applications);
    fs::create_directories(config);
    const fs::path recorder = dir / "record-url";
    // The script appends with >>, so several launches add one line each instead of replacing the
    // earlier address. The stream is a temporary and is closed at the end of the statement.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                            << (dir / "opened.txt").string() << "'\n";
    // The desktop entry runs the script directly, so it needs the execute bit.
    fs::permissions(recorder, fs::perms::owner_all);
    // %u hands one address to each launch, which arrives in the script as $1.
    std::ofstream(applications / "fake-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake opener\nNoDisplay=true\nExec="
        << recorder.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;\n";
    // Declaring the schemes in the desktop entry only makes it a candidate; this list makes it the
    // default for each of them.
    std::ofstream list(config / "mimeapps.list");
    list << "[Default Applications]\n";
    for (const char* scheme : {"http", "https", "mailto", "tel"}) {
        list << "x-scheme-handler/" << scheme << "=fake-opener.desktop\n";
    }
    list.close();
    // Static, so it is made at the first call and lasts until the process ends; TMPDIR keeps
    // naming an existing folder after one driver's folder is removed.
    static const TempDir tmp("movanith-opener-tmp"); // for the run, not for one driver
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
}

// A multiset, since the launches are separate processes that may write in another order, while an
// address opened twice still shows. Before the first launch the file is missing and the result is
// empty.
std::multiset<std::string> opened(const TempDir& dir) {
    std::multiset<std::string> urls;
    std::ifstream in(dir / "opened.txt");
    for (std::string line; std::getline(in, line);) {
        urls.insert(line);
    }
    return urls;
}

struct Link {
    std::string href;
    // Whether the link asks for a new window with target="_blank".
    bool blank;
    std::string modifier; // "", "ctrl", "shift"
    // Whether the address has to arrive in opened.txt.
    bool opens;
    bool keyboard = false; // focused and activated with Return instead of clicked
};

TEST(Opener, LinkClicksReachTheDefaultProgramOrNothing) {
    WindowDriver driver(DriverOptions{.prepare = install_fake_opener});
    ASSERT_TRUE(driver.started());
    const std::vector<Link> links = {
        {"https://example.test/blank?q=%41#f", true, "", true},
        {"https://example.test/plain", false, "", false},
        {"http://example.test/ctrl", false, "ctrl", true},
        {"javascript:void(window.ranLink = true)", true, "", false},
        {"mailto:someone@example.test?subject=Hi%20there", false, "shift", true},
        {"file:///etc/hostname", true, "", false},
        {"file:///etc/hostname", false, "ctrl", false},
        {"data:text/plain,x", false, "ctrl", false},
        {"about:blank", true, "", false},
        {"movanith-app://localhost/test.html?other", true, "", false},
        {"tel:+1-555-0100", true, "", true},
        {"https://example.test/shift-blank", true, "shift", true},
        {"https://example.test/keyboard-blank", true, "", true, true},
        {"https://example.test/keyboard-plain", false, "", false, true},
    };
    // Only the address and the target go to the page; as dumped JSON they are also a valid script
    // literal, so no quoting by hand is needed.
    Json described = Json::array();
    for (const auto& link : links) {
        described.push_back(Json{{"href", link.href}, {"blank", link.blank}});
    }
    // Links built through the DOM (the page's policy allows no inline markup of ours), one row
    // each, clear of the copy button.
    driver.eval("const links = " + described.dump() + R"(;
        links.forEach((link, i) => {
          const a = document.createElement("a");
          a.href = link.href;
          if (link.blank) a.target = "_blank";
          a.textContent = "link " + i;
          a.dataset.row = i;
          Object.assign(a.style, { position: "absolute", left: "300px", top: (100 + 40 * i) + "px",
                                   width: "400px", height: "32px", display: "block" });
          document.body.appendChild(a);
        });
        await new Promise(requestAnimationFrame);
        await new Promise(requestAnimationFrame);
        return null;)");
    const std::string ids =
        driver.on_display("xdotool", {"search", "--onlyvisible", "--name", "^Movanith$"});
    // The search prints one window id per line, and the first one is used.
    const std::string window = ids.substr(0, ids.find('\n'));
    // Key presses go to the active window, so it has to be active before the keyboard links are
    // reached; --sync waits for that.
    driver.on_display("xdotool", {"windowactivate", "--sync", window});
    // Grows with each link that should open, so its size is also the number of lines to wait for.
    std::multiset<std::string> expected;
    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(links[i].href);
        if (links[i].keyboard) {
            // A click sent before may still be on its way to the page, and would take the focus
            // back from the link after it is given: wait until the page has acted on it.
            for (int tries = 0; tries < 500 && opened(driver.dir()).size() < expected.size();
                 ++tries) {
                // A round trip to the page paces the loop and gives the page time to act on
                // earlier input. Five addresses are expected when the first keyboard link, index
                // 12, is reached.
                driver.eval("await movanithBridge.invoke('late'); return null;");
            }
            // The link is found by the row number stored on it, since two links may share an
            // address.
            driver.eval("document.querySelector('[data-row=\"" + std::to_string(i) +
                        "\"]').focus(); return null;");
            driver.on_display("xdotool", {"key", "Return"});
            if (links[i].opens) {
                expected.insert(links[i].href);
            }
            continue;
        }
        std::vector<std::string> args;
        if (!links[i].modifier.empty()) {
            // The modifier goes down before the click and up after it within one xdotool run; left
            // down, it would change the following clicks.
            args.insert(args.end(), {"keydown", links[i].modifier});
        }
        // The point lies 20 px inside the link and in the middle of its 32 px height: link 2
        // starts at 100 + 80 = 180, so the click lands at 196.
        args.insert(args.end(), {"mousemove", "--window", window, "320",
                                 std::to_string(100 + 40 * i + 16), "click", "1"});
        if (!links[i].modifier.empty()) {
            args.insert(args.end(), {"keyup", links[i].modifier});
        }
        driver.on_display("xdotool", args);
        if (links[i].opens) {
            expected.insert(links[i].href);
        }
    }
    // The program's own command reaches the same program, for web addresses only.
    EXPECT_EQ(driver.eval("return await movanithBridge.invoke('open_website',"
                          "{url: 'https://example.test/site?a=1'})"),
              nullptr);
    // The command's address joins the same set, which then holds six link addresses and this one.
    expected.insert("https://example.test/site?a=1");
    // The command is narrower than a link click: the mailto scheme that opened from the page is
    // rejected here.
    EXPECT_EQ(driver.eval("return await movanithBridge.invoke('open_website', {url: 'mailto:x@y'})"
                          ".catch((e) => 'rejected: ' + e)"),
              "rejected: open_website: only http and https URLs are opened");
    // The clicks are taken in order; once the last opening one has arrived, every earlier one has
    // been decided.
    for (int i = 0; i < 500 && opened(driver.dir()).size() < expected.size(); ++i) {
        driver.eval("await movanithBridge.invoke('late'); return null;");
    }
    // Equality also catches an address that should not have opened, not just a missing one.
    EXPECT_EQ(opened(driver.dir()), expected);
    // The window stayed on its page, ran no link's script and opened no window of its own.
    EXPECT_EQ(driver.eval("return [location.href, window.ranLink === true]"),
              Json::array({"movanith-app://localhost/index.html", false}));
    const std::string listed = driver.on_display("wmctrl", {"-l"});
    // wmctrl prints one line per window, so a single newline means that no link made a second
    // window.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
}

} // namespace
} // namespace movanith::test
