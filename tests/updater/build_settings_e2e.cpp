// A build configured with a local feed and its own key installs a package signed with that key
// and refuses a tampered one. The feed's fixed port lives in a network namespace of the test's
// own, so no other test or program can hold it.

#include "context/updater_settings.hpp"
#include "features/updater/flow.hpp"
#include "http/client.hpp"
#include "https_server.hpp"
#include "minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "test_pki.hpp"
#include "util/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace movanith::updater {
namespace {

namespace fs = std::filesystem;
using platform::desktop::MessageAnswer;

// A network namespace with its loopback up, for this whole process.
bool private_loopback() {
    // On Linux this moves the calling thread, and threads started later inherit the namespace. It
    // therefore has to run before the server and the thread pool exist. Without the needed
    // privilege it fails and the test stops at its first assertion.
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    // Nothing is sent through this socket; it only gives the ioctl calls a descriptor to work on.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that IFF_UP is added to them instead of replacing them.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// Puts a 64-byte ELF header in front of the payload, so payload text starts at offset 64 and
// elf("old") is 67 bytes long. Only the header fields set here are non-zero.
std::string elf(std::string_view payload) {
    std::string bytes(64, '\0');
    const unsigned char header[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    bytes[16] = 3;
    bytes[18] = 62;
    return bytes + std::string(payload);
}

TEST(BuildSettings, ALocalFeedAndKeyInstallSignedPackagesOnly) {
    ASSERT_TRUE(private_loopback()) << "needs root for a network namespace";
    // The endpoint is compiled into the build, so its port and path must match the server and the
    // publish paths below.
    ASSERT_EQ(context::update_endpoint(), "https://127.0.0.1:48443/updater/update.json");

    test::MinisignKeyPair keys;
    keys.public_file = MOVANITH_E2E_PUBLIC_KEY;
    keys.secret_file = MOVANITH_E2E_SECRET_KEY;
    keys.public_text = util::read_file_bytes(keys.public_file).value();
    keys.setting = test::base64_encode(keys.public_text);
    // The built-in key must be the one paired with the secret key used for signing, or even the
    // genuine package would be refused.
    ASSERT_EQ(context::update_public_key(), keys.setting);

    test::TestPki pki;
    // The certificate is issued for the IP address because the endpoint names its host that way.
    test::TestHttpsServer server(pki.leaf({"IP:127.0.0.1"}), 48443);
    test::TempDir dir("movanith-build-settings");
    fs::path target = dir / "movanith";
    const std::string old_build = elf("old");
    // The temporary stream closes at the end of this statement, so the old build is fully on disk
    // before the updater sees it.
    std::ofstream(target, std::ios::binary) << old_build;

    const std::string package = elf("new build");
    fs::path package_file = dir / "package.bin";
    test::write_file(package_file, package);
    std::string signature = test::minisign_sign(keys, package_file);
    // Replaces the package bytes while the manifest keeps offering the signature of the genuine
    // package. Serving other bytes is thus enough to make the two disagree.
    auto publish = [&](const std::string& served) {
        test::TestResponse manifest;
        manifest.body = util::Json{{"version", "0.3.0"},
                                   {"platforms",
                                    {{"linux-x86_64",
                                      {{"url", server.url("/movanith")},
                                       {"signature", test::base64_encode(signature)}}}}}}
                            .dump();
        server.set("/updater/update.json", manifest);
        test::TestResponse body;
        body.body = served;
        server.set("/movanith", body);
    };

    http::Client client({}, {pki.ca_pem()});
    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    // Builds a fresh context for each attempt and runs the whole command on this thread. The get
    // call returns the command's result, or rethrows an exception that escaped the coroutine.
    auto run = [&](bool* asked) {
        UpdaterContext c;
        c.settings = context::updater_plugin_settings();
        c.running_version = std::string(context::package_version);
        c.target = target;
        c.client = &client;
        c.blocking = &blocking;
        c.show_dialog =
            [asked](platform::desktop::MessageDialog) -> boost::asio::awaitable<MessageAnswer> {
            *asked = true;
            co_return MessageAnswer::Yes;
        };
        auto result =
            boost::asio::co_spawn(io, check_update_command(std::move(c)), boost::asio::use_future);
        // Once run has finished its work the io_context is stopped. Without the restart the second
        // attempt would return from run at once and then wait forever on its future.
        io.restart();
        io.run();
        return result.get();
    };

    std::string tampered = package;
    // Offset 70 is the seventh payload byte, so "new build" becomes "new buhld" while the header
    // and the length stay as they were.
    tampered[70] ^= 1;
    publish(tampered);
    bool asked = false;
    auto refused = run(&asked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "verify update signature: signature does not match the package");
    // The refused package goes first, while the target still holds the old build, so this shows
    // that a refusal leaves the installed file untouched.
    EXPECT_EQ(util::read_file_bytes(target), old_build);

    publish(package);
    auto installed = run(&asked);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_TRUE(*installed);
    EXPECT_EQ(util::read_file_bytes(target), package);
    blocking.join();
}

} // namespace
} // namespace movanith::updater
