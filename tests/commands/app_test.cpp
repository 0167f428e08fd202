// The application commands: start at login, exit, the opener, the server links and their status.

#include "command_fixture.hpp"
#include "commands/app.hpp"

using namespace movanith;
using namespace movanith::commands::test_fixture;
using util::Json;

namespace {

class AppCommands : public CommandFixture {
protected:
    // A server recorded as running on `port`, its LAN address chosen from `lan`.
    void running_on(std::uint16_t port, std::optional<std::string> lan) {
        server::LanServerInfo info;
        info.bound_port = port;
        info.instance_number = 1;
        info.server_capabilities.control_capability.value = std::string(43, 'c');
        info.server_capabilities.media_capability.value = std::string(43, 'm');
        info.server_capabilities.desktop_sse_capability.value = std::string(43, 'd');
        std::unique_lock lock(context->control->server_info_mutex);
        context->control->server_info = info;
        lock.unlock();
        context->lan_queries.interface_addresses = [] {
            return std::vector<boost::asio::ip::address>{};
        };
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
    };
    for (const auto& url : accepted) {
        EXPECT_EQ(call_now("open_website", Json{{"url", url}}), resolved(nullptr)) << url;
    }
    EXPECT_EQ(opened, accepted);
    const Answer refusal = rejected(std::string(commands::open_website_refusal));
    for (const char* url :
         {"javascript:alert(1)", "file:///etc/passwd", "movanith://library", "data:text/html,hi",
          "/relative/path", "example.org", "", " ", " https://example.org", "http://", "http:/x",
          "https:example.org", "ftp://example.org/", "movanith-app://localhost/index.html"}) {
        EXPECT_EQ(call_now("open_website", Json{{"url", url}}), refusal) << url;
    }
    EXPECT_EQ(opened.size(), accepted.size()) << "no refused text reached the handler";
    EXPECT_EQ(call_now("open_website", Json{{"url", "https://refused.example/"}}),
              rejected("open url: no handler for it"));
}

TEST_F(AppCommands, StartAtLoginAndExitUseTheApplicationsOperations) {
    std::vector<std::string> calls;
    bool enabled = false;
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
    EXPECT_TRUE(call_now("set_auto_launch", Json{{"enabled", nullptr}}).value.is_string());
    failure = util::fail("enable start at login: Permission denied");
    EXPECT_EQ(call_now("set_auto_launch", Json{{"enabled", true}}),
              rejected("enable start at login: Permission denied"));
    EXPECT_EQ(call_now("is_auto_launch_enabled"),
              rejected("enable start at login: Permission denied"));
    EXPECT_EQ(call_now("exit_app"), resolved(nullptr));
    EXPECT_EQ(calls, (std::vector<std::string>{"is_enabled", "enable", "is_enabled", "disable",
                                               "enable", "is_enabled", "exit"}));
}
