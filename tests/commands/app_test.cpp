// The application commands: start at login, exit, the opener, the server links and their status.

#include "command_fixture.hpp"
#include "commands/app.hpp"

using namespace movanith;
using namespace movanith::commands::test_fixture;
using util::Json;

namespace {

// Adds a way to fake a running server. Only the record that the link commands read is written;
// nothing listens on the port.
class AppCommands : public CommandFixture {
protected:
    // A server recorded as running on `port`, its LAN address chosen from `lan`.
    void running_on(std::uint16_t port, std::optional<std::string> lan) {
        server::LanServerInfo info;
        info.bound_port = port;
        info.instance_number = 1;
        // Each capability repeats its own letter, so an expected link shows which one it carries:
        // "c" in the phone link and "d" in the desktop link. An "m" in either would be the wrong
        // capability.
        info.server_capabilities.control_capability.value = std::string(43, 'c');
        info.server_capabilities.media_capability.value = std::string(43, 'm');
        info.server_capabilities.desktop_sse_capability.value = std::string(43, 'd');
        // The mutex guards server_info, so it is held for the assignment and released before the
        // address queries are replaced.
        std::unique_lock lock(context->control->server_info_mutex);
        context->control->server_info = info;
        lock.unlock();
        // With no interface addresses to offer, the choice of address rests on the preferred
        // address query below.
        context->lan_queries.interface_addresses = [] {
            return std::vector<boost::asio::ip::address>{};
        };
        // lan is captured by value because the query is called after running_on has returned.
        context->lan_queries.preferred_ipv4_address =
            [lan]() -> std::optional<boost::asio::ip::address_v4> {
            if (!lan) {
                return std::nullopt;
            }
            return boost::asio::ip::make_address_v4(*lan);
        };
    }
};

} // namespace

// The order matters: no record, a record, a different record, then none again. A link kept from an
// earlier call would show up as port 6601 where 6609 is expected, or as a link where null is
// expected.
TEST_F(AppCommands, TheServerLinksAreBuiltFromTheRunningServerAtEachCall) {
    EXPECT_EQ(call_now("server_url"), resolved(nullptr));
    EXPECT_EQ(call_now("server_local_url"), resolved(nullptr));
    EXPECT_EQ(call_now("server_status"), resolved(false));

    running_on(6601, "192.168.1.20");
    EXPECT_EQ(call_now("server_url"),
              resolved("http://192.168.1.20:6601/#access=" + std::string(43, 'c')));
    EXPECT_EQ(call_now("server_local_url"),
              resolved("http://127.0.0.1:6601/#desktop=" + std::string(43, 'd')));
    EXPECT_EQ(call_now("server_status"), resolved(true));

    // Without a usable IPv4 address the phone link carries the loopback address.
    running_on(6609, std::nullopt);
    EXPECT_EQ(call_now("server_url"),
              resolved("http://127.0.0.1:6609/#access=" + std::string(43, 'c')));

    {
        // The block ends the lock before the next command, which has to read the record under the
        // same mutex.
        std::unique_lock lock(context->control->server_info_mutex);
        context->control->server_info.reset();
    }
    EXPECT_EQ(call_now("server_url"), resolved(nullptr));
    EXPECT_EQ(call_now("server_status"), resolved(false));
}

TEST_F(AppCommands, OnlyWebAddressesReachTheSystemsHandlerUnchanged) {
    std::vector<std::string> opened;
    context->open_url = [&](const std::string& url) -> util::Status {
        opened.push_back(url);
        if (url.find("refused") != std::string::npos) {
            return util::fail("open url: no handler for it");
        }
        return {};
    };
    const std::vector<std::string> accepted = {
        "https://example.org/notices?x=1#top",
        "HTTP://Example.ORG",
        "hTtPs://127.0.0.1:8443/",
        "http://[::1]/",
        // What a browser reads as a URL too: an internationalised host, letters of any script,
        // a space, and a "%" that begins no escape.
        "https://bücher.example/",
        "https://例え.テスト/パス?q=値",
        "https://example.org/a%20b/%E2%82%AC",
        "https://example.org/100%",
        "https://example.org/%zz?discount=50%off",
        "https://example.org/two words",
    };
    for (const auto& url : accepted) {
        EXPECT_EQ(call_now("open_website", Json{{"url", url}}), resolved(nullptr)) << url;
    }
    EXPECT_EQ(opened, accepted);
    const std::string not_web(commands::open_website_refusal);
    const std::string no_host = "open_website: the URL names no host";
    const std::string not_absolute = "open_website: not an absolute URL";
    // The reason depends on how far the text gets. Without a valid scheme it is not absolute, as
    // with "1http:", since a scheme cannot start with a digit. With another scheme it is not a web
    // address. With a web scheme but no "//" and host after it, as in "https:example.org", it
    // names no host.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"javascript:alert(1)", not_web},
        {"file:///etc/passwd", not_web},
        {"movanith://library", not_web},
        {"data:text/html,hi", not_web},
        {"ftp://example.org/", not_web},
        {"movanith-app://localhost/index.html", not_web},
        {"/relative/path", not_absolute},
        {"example.org", not_absolute},
        {"", not_absolute},
        {" ", not_absolute},
        {" https://example.org", not_absolute},
        {"1http://example.org", not_absolute},
        {"http://", no_host},
        {"http:/x", no_host},
        {"https:example.org", no_host},
    };
    for (const auto& [url, why] : refused) {
        EXPECT_EQ(call_now("open_website", Json{{"url", url}}), rejected(why)) << url;
    }
    // A line feed, a tab and an unclosed bracket are refused as invalid even though the scheme is
    // a web one. Only the start of the message is compared, which leaves the detail in the
    // parentheses free to change.
    for (const char* url :
         {"https://example.org/a\nb", "https://exa\tmple.org/", "https://[::1/"}) {
        const Answer answer = call_now("open_website", Json{{"url", url}});
        ASSERT_FALSE(answer.ok) << url;
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("open_website: not a valid URL ("))
            << answer;
    }
    EXPECT_EQ(opened.size(), accepted.size()) << "no refused text reached the handler";
    // This call comes after the size check because its URL does reach the handler and would add
    // one to opened. The handler's own error text is passed back unchanged.
    EXPECT_EQ(call_now("open_website", Json{{"url", "https://refused.example/"}}),
              rejected("open url: no handler for it"));
}

TEST_F(AppCommands, StartAtLoginAndExitUseTheApplicationsOperations) {
    std::vector<std::string> calls;
    bool enabled = false;
    // A default Status means success and tests as true, so "if (failure)" below is the branch
    // where nothing has failed. Assigning an error to it later makes all three autostart
    // operations fail with that text.
    util::Status failure;
    context->autostart_is_enabled = [&]() -> util::Result<bool> {
        calls.push_back("is_enabled");
        if (!failure) {
            return std::unexpected(failure.error());
        }
        return enabled;
    };
    context->autostart_enable = [&]() -> util::Status {
        calls.push_back("enable");
        // The setting changes only on success, so a failed enable leaves it as it was.
        if (failure) {
            enabled = true;
        }
        return failure;
    };
    context->autostart_disable = [&]() -> util::Status {
        calls.push_back("disable");
        if (failure) {
            enabled = false;
        }
        return failure;
    };
    context->exit_app_now = [&] { calls.push_back("exit"); };

    EXPECT_EQ(call_now("is_auto_launch_enabled"), resolved(false));
    EXPECT_EQ(call_now("set_auto_launch", Json{{"enabled", true}}), resolved(nullptr));
    EXPECT_EQ(call_now("is_auto_launch_enabled"), resolved(true));
    EXPECT_EQ(call_now("set_auto_launch", Json{{"enabled", false}}), resolved(nullptr));
    // A null flag is an argument error. A successful call answers null, so a string here means
    // rejection, and the list of calls at the end confirms that neither enable nor disable ran for
    // it.
    EXPECT_TRUE(call_now("set_auto_launch", Json{{"enabled", nullptr}}).value.is_string());
    failure = util::fail("enable start at login: Permission denied");
    EXPECT_EQ(call_now("set_auto_launch", Json{{"enabled", true}}),
              rejected("enable start at login: Permission denied"));
    EXPECT_EQ(call_now("is_auto_launch_enabled"),
              rejected("enable start at login: Permission denied"));
    EXPECT_EQ(call_now("exit_app"), resolved(nullptr));
    // The second "enable" and the third "is_enabled" are the failing calls: they reached the
    // operation and returned its error. Between "disable" and that "enable" there is no entry for
    // the null argument.
    EXPECT_EQ(calls, (std::vector<std::string>{"is_enabled", "enable", "is_enabled", "disable",
                                               "enable", "is_enabled", "exit"}));
}
