// Single instance below the desktop: the private folder, the lock, and what the listener makes of
// every kind of client.

#include "platform/single_instance.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/numbers.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace movanith::platform {
namespace {

namespace fs = std::filesystem;

// Looks at the path itself, so a link put in place of the folder would show the link's own mode
// and not that of its target.
fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions();
}

TEST(InstanceDir, APrivateFolderInTheRuntimeFolderElseInTheUserTemporaryFolder) {
    test::TempDir dir("movanith-instance");
    test::ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
    fs::create_directories(dir / "tmp");
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
        fs::create_directories(dir / "run");
        auto made = instance_dir();
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(*made, dir / "run" / "movanith");
        // owner_all is mode 0700: nobody but the owner may list, enter or change the folder.
        EXPECT_EQ(mode_of(*made), fs::perms::owner_all);
    }
    // The temporary folder is shared between users, so the fallback carries the effective user id:
    // for user 1000 it is movanith-1000/movanith.
    const fs::path fallback = dir / "tmp" / ("movanith-" + util::format_uint(::geteuid()));
    // Unset, empty and relative values all count as no runtime folder. The cast gives the list one
    // element type, which a bare nullptr next to texts would not.
    for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/run"}) {
        test::ScopedEnv unset("XDG_RUNTIME_DIR", runtime);
        auto made = instance_dir();
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(*made, fallback / "movanith");
        // Both levels must be private, since the outer one stands directly in the temporary
        // folder.
        EXPECT_EQ(mode_of(fallback), fs::perms::owner_all);
        EXPECT_EQ(mode_of(*made), fs::perms::owner_all);
    }
}

TEST(InstanceDir, ALinkOrAForeignFolderIsRefusedAnOpenOneNarrowed) {
    test::TempDir dir("movanith-instance");
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    const fs::path folder = dir / "movanith";

    fs::create_directories(dir / "elsewhere");
    // The link leads to a folder that this user owns, so it is refused for being a link and not
    // for its owner.
    fs::create_directory_symlink(dir / "elsewhere", folder);
    auto linked = instance_dir();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, folder.string() + " is a symbolic link");
    fs::remove(folder);

    fs::create_directory(folder);
    // Giving a folder away takes root, so for an ordinary user the test fails at this line.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto foreign = instance_dir();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, folder.string() + " belongs to another user");
    // Ownership is put back so that the last step differs from a good folder in its mode alone.
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);

    // A folder of our own that is too open is no error: 0755 becomes 0700 and the call succeeds.
    fs::permissions(folder, fs::perms(0755));
    ASSERT_TRUE(instance_dir());
    EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
    // The refused link must not have been used to create anything in its target.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(InstanceLock, OneHolderAtATimeAndALinkIsReplacedNotFollowed) {
    test::TempDir dir("movanith-instance");
    const fs::path target = dir / "target";
    // These four bytes are what the size check further down looks for; opening the lock through
    // the link could have emptied or changed the file.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir / "instance.lock");

    auto first = claim_instance(dir.path());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->first);
    EXPECT_EQ(first->socket, dir / "instance.sock");
    EXPECT_FALSE(fs::is_symlink(dir / "instance.lock"));
    EXPECT_EQ(fs::file_size(target), 4u);

    // flock belongs to the open file: a second open in this process is a second launch.
    auto second = claim_instance(dir.path());
    ASSERT_TRUE(second);
    // Finding another holder is a normal result and not an error: first is false and no lock is
    // handed out.
    EXPECT_FALSE(second->first);
    EXPECT_FALSE(second->lock.valid());

    // Closing the descriptor gives up the lock. The lock file stays behind, and the next claim
    // succeeds all the same.
    first->lock.reset();
    auto again = claim_instance(dir.path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->first);
}

// What the listener handed over, waited for on its delivery (with a limit for a listener that
// never delivers).
struct Received {
    // Guards launches, which the listener's callback fills while the test waits in wait_for.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SecondLaunch> launches;

    // The returned function keeps a pointer to this object, so the object has to outlive the
    // listener that holds it.
    LaunchListener::Deliver deliver() {
        return [this](SecondLaunch launch) {
            std::lock_guard lock(mutex);
            launches.push_back(std::move(launch));
            changed.notify_all();
        };
    }
    std::vector<SecondLaunch> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping too, so launches that came in earlier count and
        // no wake-up is missed.
        const bool arrived = changed.wait_for(lock, std::chrono::seconds(60),
                                              [&] { return launches.size() >= count; });
        EXPECT_TRUE(arrived) << "waited 60 s for " << count << " launch(es); " << launches.size()
                             << " arrived";
        // Returns a copy of all launches so far, which may be more than count; callers compare the
        // size to find an extra one. After a time-out it may be shorter.
        return launches;
    }
};

UniqueFd connect_to(const fs::path& socket) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero. The path with that zero has to fit into
    // sun_path.
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return fd;
}

void send_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take just a part of a large frame, so the loop goes on with the rest.
        // MSG_NOSIGNAL turns a closed peer into an error return, where the default would be a
        // SIGPIPE that ends the test program.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return; // the listener may close early; what it answered is what counts
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the listener writes until it closes; one that neither closes nor writes for 30 s
// fails the test with what it wrote.
std::string answer_of(int fd) {
    std::string answer;
    for (;;) {
        // The 30 s start again for each byte, so this limits silence and not the whole answer.
        pollfd watched{fd, POLLIN, 0};
        const int polled = ::poll(&watched, 1, 30'000);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled == 0) {
            ADD_FAILURE() << "the listener neither closed nor wrote for 30 s; it wrote \"" << answer
                          << "\"";
            return answer;
        }
        char c = 0;
        // An end of stream and a reset both end the answer here, so a listener that closes with
        // unread bytes still counts as having closed.
        if (::read(fd, &c, 1) != 1) {
            return answer;
        }
        answer.push_back(c);
    }
}

// Builds the length that leads a frame, highest byte first: 40 becomes 00 00 00 28 in hex. The
// JSON body follows it directly.
std::string big_endian(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

constexpr std::string_view acknowledged = "\x06";

// Gives each test a running listener on a socket in a folder of its own. The order of the fields
// matters: they are destroyed from the last to the first, so the listener goes before the received
// object that its callback writes to, and before the folder with its socket.
class Listener : public ::testing::Test {
protected:
    test::TempDir dir{"movanith-instance"};
    fs::path socket = dir / "instance.sock";
    Received received;
    std::unique_ptr<LaunchListener> listener;

    void SetUp() override {
        // A socket file left by a dead instance is replaced.
        std::ofstream(socket) << "stale";
        auto started = LaunchListener::start(socket, received.deliver());
        ASSERT_TRUE(started) << started.error().message;
        listener = std::move(*started);
    }

    // A good launch after the bad ones: once it is in, everything before it was decided.
    void expect_only_the_good_launch_after() {
        ASSERT_TRUE(send_launch(socket, {{"movanith", "movanith://good"}, "/"}));
        auto launches = received.wait_for(1);
        // A bad frame that was handed over would stand in the list as well, so the exact size is
        // what proves that there was none.
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].args, (std::vector<std::string>{"movanith", "movanith://good"}));
    }
};

TEST_F(Listener, AGoodFrameIsAnsweredAndHandedOverWithItsFolder) {
    // The empty argument must survive as an argument of its own, and the %41 must arrive as
    // written and not as 'A'.
    ASSERT_TRUE(
        send_launch(socket, {{"/usr/bin/movanith", "movanith://open?x=%41#f", ""}, "/home/u"}));
    auto launches = received.wait_for(1);
    EXPECT_EQ(launches[0].args,
              (std::vector<std::string>{"/usr/bin/movanith", "movanith://open?x=%41#f", ""}));
    EXPECT_EQ(launches[0].cwd, "/home/u");

    // Bytes that are not UTF-8 travel replaced, the rest unchanged.
    ASSERT_TRUE(send_launch(socket, {{"movanith", "movanith://\xff\xfe-x"}, "/bad\x80"}));
    // The list keeps growing, so the second launch is found at index 1.
    launches = received.wait_for(2);
    // EF BF BD is the UTF-8 form of the replacement character. Each of the two invalid bytes gets
    // one, so the text grows from two bytes to six at that place.
    EXPECT_EQ(launches[1].args[1], "movanith://\xEF\xBF\xBD\xEF\xBF\xBD-x");
    EXPECT_EQ(launches[1].cwd, "/bad\xEF\xBF\xBD");
}

TEST_F(Listener, BadFramesAreClosedUnansweredAndNeverHandedOver) {
    // Valid as it stands, so in the first two cases the length in front is the sole reason for
    // refusal.
    const std::string good_body = R"({"args":["movanith","movanith://bad"],"cwd":"/"})";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"length over 1 MiB", big_endian(max_launch_frame + 1) + good_body},
        {"a length longer than the body", big_endian(good_body.size() + 10) + good_body},
        {"garbage", big_endian(9) + "not json!"},
        {"a truncated length", std::string("\0\0", 2)},
        {"nothing at all", ""},
        {"an empty body", big_endian(0)},
        {"args not a list", big_endian(26) + R"({"args":"movanith","cwd":""})"},
        {"an argument not a text", big_endian(20) + R"({"args":[1],"cwd":""})"},
        {"no folder", big_endian(22) + R"({"args":["movanith"]})"},
        {"an extra key", big_endian(34) + R"({"args":[],"cwd":"","more":true})"},
        {"a duplicate key", big_endian(30) + R"({"args":[],"cwd":"","cwd":""})"},
        {"a trailing value", big_endian(25) + R"({"args":[],"cwd":""} true)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd client = connect_to(socket);
        // After sending, the client shuts its writing side. The listener then sees the end of a
        // short frame at once and need not wait for its read limit.
        send_bytes(client.get(), c.bytes);
        ::shutdown(client.get(), SHUT_WR);
        EXPECT_EQ(answer_of(client.get()), "");
    }
    expect_only_the_good_launch_after();
}

TEST_F(Listener, AFrameOfExactly1MiBIsTakenOneByteMoreIsNot) {
    // The JSON around the argument, {"args":[""],"cwd":""}, takes 22 bytes, so 1048576 - 22 =
    // 1048554 letters fill the body to exactly 1 MiB. The letter a needs no escaping, which would
    // add bytes.
    SecondLaunch largest{{std::string(max_launch_frame - 22, 'a')}, ""};
    auto frame = launch_frame(largest);
    ASSERT_TRUE(frame);
    // The limit covers the body alone; the four length bytes come on top.
    ASSERT_EQ(frame->size(), 4 + max_launch_frame);
    UniqueFd client = connect_to(socket);
    send_bytes(client.get(), *frame);
    EXPECT_EQ(answer_of(client.get()), acknowledged);
    EXPECT_EQ(received.wait_for(1)[0].args, largest.args);

    // One more letter makes the body 1048577 bytes, and send_launch itself must report that as an
    // error.
    largest.args[0].push_back('a');
    auto refused = send_launch(socket, largest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the launch arguments are larger than 1 MiB");
}

TEST_F(Listener, ASilentClientDelaysNobodyAndIsClosed) {
    UniqueFd silent = connect_to(socket);
    UniqueFd half = connect_to(socket);
    // Announces 40 bytes but sends 8 and leaves the connection open, so the listener cannot tell
    // this from a slow client.
    send_bytes(half.get(), big_endian(40) + R"({"args":)");
    // Both are still open while a good launch is answered and handed over.
    ASSERT_TRUE(send_launch(socket, {{"movanith", "movanith://good"}, "/"}));
    EXPECT_EQ(received.wait_for(1).size(), 1u);
    // The read limit closes them, unanswered.
    EXPECT_EQ(answer_of(silent.get()), "");
    // Neither client shut its side, so just the listener's read limit can end them. It has to be
    // shorter than the 30 s that answer_of allows.
    EXPECT_EQ(answer_of(half.get()), "");
    EXPECT_EQ(received.wait_for(1).size(), 1u);
}

TEST_F(Listener, TwoHundredLaunchesInARowEachArriveOnceInOrder) {
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(send_launch(socket, {{"movanith", "movanith://" + std::to_string(i)}, "/"}));
    }
    auto launches = received.wait_for(count);
    // The exact size catches a launch delivered twice, and the numbers in the addresses then show
    // the order.
    ASSERT_EQ(launches.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(launches[i].args[1], "movanith://" + std::to_string(i));
    }
}

// A peer of another user that can still reach the socket (it kept CAP_DAC_OVERRIDE after
// dropping root's uid) is closed unread.
TEST_F(Listener, APeerOfAnotherUserIsClosedUnread) {
    // Built before the fork, so that the child has little more to do than make system calls.
    auto frame = launch_frame({{"movanith", "movanith://foreign"}, "/"});
    ASSERT_TRUE(frame);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Leaving user 0 would drop all capabilities, so keeping the permitted ones is asked for
        // first. The group is changed before the user, because afterwards the right to do so is
        // gone.
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(10);
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        // The change of user clears the effective set, so it is filled again, here with the one
        // capability that lets the child past the permissions of the folder and the socket. The
        // bit lies in the first of the two 32-bit words.
        data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
        if (::syscall(SYS_capset, &header, data) != 0) {
            ::_exit(11);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
        // The child reports each failed step by an exit code of its own, since a failed
        // expectation in a forked copy would never reach the parent's results.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(12);
        }
        (void)!::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL);
        char c = 0;
        // Closed without an answer: an end of stream, or a reset since our bytes went unread.
        ::_exit(::read(fd, &c, 1) == 1 ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to compare, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: uid, 11: capabilities, 12: connect, 13: answered";
    expect_only_the_good_launch_after();
}

TEST(SendLaunch, NobodyListeningFailsAfterItsRetriesWithTheCause) {
    test::TempDir dir("movanith-instance");
    // The folder exists but holds no socket. The error must name the socket path and the system's
    // reason, not merely say that the attempts ran out.
    auto sent = send_launch(dir / "instance.sock", {{"movanith"}, "/"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message,
              (dir / "instance.sock").string() + ": No such file or directory");
}

} // namespace
} // namespace movanith::platform
