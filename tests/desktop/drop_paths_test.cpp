// The paths a dropped "text/uri-list" hands the page.

#include "platform/desktop/drop_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movanith::platform::desktop {
namespace {

using Paths = std::vector<std::string>;

// Feeds literal list texts to local_paths_of_uri_list and compares the whole returned vector, so
// both the decoded paths and their order count. A line that is not a usable local file is expected
// to drop out alone while its neighbours still yield their paths. The second test hands over a
// generated list far longer than max_dropped_paths and expects exactly its head back.
TEST(DropPaths, LocalFilesInListOrder) {
    struct Case {
        const char* name;
        // Holds a std::string because the raw NUL row gives its length, 9 + 1 + 2 + 1 + 9 = 22
        // bytes; built from a plain literal it would end at the NUL.
        std::string list;
        Paths paths;
    } cases[] = {
        {"crlf", "file:///home/u/Films\r\nfile:///srv/b\r\n", {"/home/u/Films", "/srv/b"}},
        {"lf, no last newline", "file:///b\nfile:///a", {"/b", "/a"}},
        {"comments and blank lines", "# from a file manager\r\n\r\nfile:///a\r\n", {"/a"}},
        {"localhost", "file://localhost/srv/x\r\nfile://LocalHost/srv/y", {"/srv/x", "/srv/y"}},
        {"escapes", "file:///My%20Films/%C3%A9t%C3%A9%23%3F", {"/My Films/\xC3\xA9t\xC3\xA9#?"}},
        {"remote host skipped", "file://nas/share\r\nfile:///local", {"/local"}},
        {"other schemes skipped", "https://example.com/a\r\nsmb://nas/x\r\nfile:///b", {"/b"}},
        {"none local", "https://example.com/a\r\nfile://nas/share\r\n", {}},
        {"bad escapes skipped", "file:///a%zz\nfile:///a%2\nfile:///a%2Fb\nfile:///c", {"/c"}},
        {"an escaped NUL skipped", "file:///a%00b\nfile:///d", {"/d"}},
        {"not UTF-8 skipped", "file:///a%FFb\nfile:///e", {"/e"}},
        {"relative and blank-led skipped", "file:a\n file:///x\nfile:///f", {"/f"}},
        {"empty", "", {}},
        {"a raw NUL in a line", std::string("file:///g\0/h\nfile:///i", 22), {"/i"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local_paths_of_uri_list(c.list), c.paths);
    }
}

TEST(DropPaths, AHugeListIsReadOnlyUpToTheBound) {
    std::string list;
    // Twenty times the bound, so a reader without a limit would return far more entries than the
    // assertion below accepts.
    for (std::size_t i = 0; i < 20 * max_dropped_paths; ++i) {
        list += "file:///d/" + std::to_string(i) + "\r\n";
    }
    const Paths paths = local_paths_of_uri_list(list);
    ASSERT_EQ(paths.size(), max_dropped_paths);
    EXPECT_EQ(paths.front(), "/d/0");
    // Numbering starts at 0, so the last kept entry is the bound minus one; together with the
    // front this shows that the head of the list is kept.
    EXPECT_EQ(paths.back(), "/d/" + std::to_string(max_dropped_paths - 1));
}

} // namespace
} // namespace movanith::platform::desktop
