#include "http/http_fixture.hpp"
#include "http/server.hpp"
#include "support/held_file.hpp"
#include "support/http_client.hpp"
#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace movanith::http {
namespace {

using test::get_request;
using test::RawConnection;
using test::ServedHandler;
using namespace std::chrono_literals;

// Larger than what loopback socket buffers hold, so that the sender has to wait for the reader.
constexpr std::size_t big_size = 24 * 1024 * 1024 + 12345;

// A file whose every window differs from its neighbours (a byte counter would repeat every 256).
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 0x9e3779b9u;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::shared_ptr<const platform::UniqueFd> open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return std::make_shared<const platform::UniqueFd>(fd);
}

// Serves "/whole" as the whole file and "/window?<offset>-<length>" as 206 of that window.
Handler file_handler(std::shared_ptr<const platform::UniqueFd> file, std::uint64_t size) {
    return [file, size](Request& request) -> boost::asio::awaitable<Response> {
        Response response;
        std::uint64_t offset = 0;
        std::uint64_t length = size;
        if (request.path == "/window" && request.query) {
            auto dash = request.query->find('-');
            offset = std::stoull(request.query->substr(0, dash));
            length = std::stoull(request.query->substr(dash + 1));
            response.status = 206;
        }
        response.body = FileRange{file, offset, length};
        co_return response;
    };
}

// Where the disk is read: on the io thread, or on a file pool of its own (as the LAN server has
// it), whose thread hops must keep every byte in place.
enum class DiskReads { OnIoThread, OnFilePool };

class FileSendTest : public ::testing::TestWithParam<DiskReads> {
protected:
    ServerOptions options() {
        ServerOptions options;
        if (GetParam() == DiskReads::OnFilePool) {
            options.file_pool = &pool_;
        }
        return options;
    }
    ~FileSendTest() override { pool_.join(); }

private:
    boost::asio::thread_pool pool_{2};
};

class BigFile : public FileSendTest {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("movanith-file-send");
        contents_ = new std::string(patterned(big_size));
        std::ofstream(path(), std::ios::binary) << *contents_;
    }
    static void TearDownTestSuite() {
        delete contents_;
        delete dir_;
    }
    static std::string path() { return (*dir_ / "big.bin").string(); }
    static const std::string& contents() { return *contents_; }

private:
    static inline test::TempDir* dir_ = nullptr;
    static inline std::string* contents_ = nullptr;
};

TEST_P(BigFile, SlowReaderGetsEveryWindowWhole) {
    ServedHandler served(file_handler(open_read(path()), big_size), options());
    // A small receive buffer keeps the server's socket full, so that it waits again and again.
    RawConnection connection(served.port(), "127.0.0.1", 16 * 1024);
    ASSERT_TRUE(connection.send(get_request("/whole")));
    auto whole = connection.read_reply(30s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole->header("Content-Length"), std::to_string(big_size));
    EXPECT_TRUE(whole->body == contents()) << "whole file differs, " << whole->body.size();

    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
    };
    // Windows that start and end off any chunk boundary, span several chunks, or are tiny.
    for (Case c : {Case{1, big_size - 1}, Case{3 * 1024 * 1024 - 7, 5 * 1024 * 1024 + 11},
                   Case{big_size - 1, 1}, Case{1024 * 1024, 1024 * 1024}}) {
        std::string target = "/window?" + std::to_string(c.offset) + "-" + std::to_string(c.length);
        ASSERT_TRUE(connection.send(get_request(target)));
        auto part = connection.read_reply(30s);
        ASSERT_TRUE(part) << target;
        EXPECT_EQ(part->status, 206);
        EXPECT_TRUE(part->body == contents().substr(c.offset, c.length)) << target;
    }
    ASSERT_TRUE(connection.send(get_request("/whole", {}, "HEAD")));
    auto head = connection.read_reply(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head->header("Content-Length"), std::to_string(big_size));
    EXPECT_TRUE(head->body.empty());
}

// Bytes the page cache does not hold are read off the io thread and the rest sent from it: a
// body whose pages are partly evicted changes between the two, and every byte stays in place.
TEST_P(BigFile, BodiesPartlyOutOfThePageCacheArriveWhole) {
    ServedHandler served(file_handler(open_read(path()), big_size), options());
    const int file = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // Written pages are dropped only once clean.
    ASSERT_EQ(::fsync(file), 0) << std::strerror(errno);
    struct Case {
        const char* name;
        std::uint64_t evicted_offset;
        std::uint64_t evicted_length; // 0: to the end
    };
    constexpr std::uint64_t mib = 1024 * 1024;
    for (Case c : {Case{"all", 0, 0}, Case{"middle", 5 * mib + 17, 7 * mib},
                   Case{"tail", big_size - 3 * mib, 0}, Case{"one page", 9 * mib + 4096, 4096}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::posix_fadvise(file, static_cast<off_t>(c.evicted_offset),
                                  static_cast<off_t>(c.evicted_length), POSIX_FADV_DONTNEED),
                  0);
        // A small receive buffer: the server waits for the socket again and again, so that the
        // body changes between cached and evicted pages at every kind of boundary.
        RawConnection connection(served.port(), "127.0.0.1", 64 * 1024);
        ASSERT_TRUE(connection.send(get_request("/whole")));
        auto whole = connection.read_reply(60s);
        ASSERT_TRUE(whole) << "no whole reply within 60 s";
        EXPECT_TRUE(whole->body == contents()) << "body differs, " << whole->body.size();
    }
    ::close(file);
}

// A blocking socket connected to the port on loopback, or -1 when the connection was not taken.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Leave { Reset, HalfCloseThenReset, CloseWithUnreadData };

// A client that asks for the whole file, reads a little of it and leaves in the given way.
void leave_mid_body(std::uint16_t port, Leave how) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "connect: " << std::strerror(errno);
    // A server that stops sending fails the read below instead of holding it.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = get_request("/whole");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    if (how == Leave::HalfCloseThenReset) {
        // The server's side is then half-closed, where a write after the reset raises SIGPIPE.
        ::shutdown(fd, SHUT_WR);
    }
    std::string scratch(64 * 1024, '\0');
    std::size_t got = 0;
    while (got < 256 * 1024) {
        ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
        ASSERT_GT(n, 0) << "the body stopped after " << got << " bytes ("
                        << (n < 0 ? std::strerror(errno) : "closed") << ")";
        got += static_cast<std::size_t>(n);
    }
    if (how != Leave::CloseWithUnreadData) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd); // unread data or a zero linger: the kernel answers with a reset
}

TEST_P(BigFile, ClientsLeavingMidBodyEndOnlyTheirConnection) {
    ServedHandler served(file_handler(open_read(path()), big_size), options());
    RawConnection bystander(served.port());
    ASSERT_TRUE(bystander.send(get_request("/window?100-1000")));
    ASSERT_TRUE(bystander.read_reply());
    for (Leave how : {Leave::Reset, Leave::HalfCloseThenReset, Leave::CloseWithUnreadData}) {
        SCOPED_TRACE(static_cast<int>(how));
        for (int round = 0; round < 3; ++round) {
            leave_mid_body(served.port(), how);
        }
        EXPECT_TRUE(test::eventually([&] { return served.server().open_connections() == 1; }))
            << "the server lets go of every connection that left";
        ASSERT_TRUE(bystander.send(get_request("/window?5-70000")));
        auto reply = bystander.read_reply(10s);
        ASSERT_TRUE(reply) << "the process and the other connection live on";
        EXPECT_TRUE(reply->body == contents().substr(5, 70000));
    }
    RawConnection fresh(served.port());
    ASSERT_TRUE(fresh.send(get_request("/window?0-10")));
    auto reply = fresh.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, contents().substr(0, 10));
}

// The kernel's queues of the one open connection to the server's port, from /proc/net/tcp: on
// the server's side what it wrote that the client has not taken, on the client's side what
// arrived that the client has not read.
struct TcpQueues {
    std::uint64_t server_send = 0;
    std::uint64_t client_receive = 0;
    bool operator==(const TcpQueues&) const = default;
};

std::optional<TcpQueues> connection_queues(std::uint16_t server_port) {
    constexpr unsigned established = 1;
    std::optional<std::uint64_t> server_send;
    std::optional<std::uint64_t> client_receive;
    for (const test::TcpSocket& socket : test::tcp_sockets()) {
        if (socket.state != established) {
            continue;
        }
        if (socket.local_port == server_port) {
            server_send = socket.send_queue;
        } else if (socket.remote_port == server_port) {
            client_receive = socket.receive_queue;
        }
    }
    if (!server_send || !client_receive) {
        return std::nullopt;
    }
    return TcpQueues{*server_send, *client_receive};
}

std::string queues_text(std::uint16_t server_port) {
    auto queues = connection_queues(server_port);
    if (!queues) {
        return "no connection to port " + std::to_string(server_port);
    }
    return "server send queue " + std::to_string(queues->server_send) +
           " bytes, client receive queue " + std::to_string(queues->client_receive) + " bytes";
}

// The body has filled the client's receive buffer and the server holds more that the client
// cannot take: two looks a moment apart see the same non-empty queues.
bool send_stalled(std::uint16_t server_port) {
    auto first = connection_queues(server_port);
    if (!first || first->server_send == 0 || first->client_receive == 0) {
        return false;
    }
    std::this_thread::sleep_for(20ms);
    return connection_queues(server_port) == first;
}

// Whether a connection to the port is taken (and at once let go again).
bool accepts(std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

TEST_P(BigFile, ShutdownLetsAFileBodyInProgressFinish) {
    // The stop's grace bounds how long a body may still take; a slow reader on a loaded machine
    // needs well over the default 5 s for this one (with the file pool every step hops threads),
    // and a cut at the grace is what another test checks.
    constexpr auto read_limit = 120s;
    ServerOptions with_grace = options();
    with_grace.stop_grace = read_limit;
    ServedHandler served(file_handler(open_read(path()), big_size), with_grace);
    RawConnection connection(served.port(), "127.0.0.1", 16 * 1024);
    ASSERT_TRUE(connection.send(get_request("/whole")));
    auto head = connection.read_head();
    ASSERT_TRUE(head);
    ASSERT_TRUE(test::eventually(
        "the server waiting for the full socket", [&] { return send_stalled(served.port()); },
        [&] { return queues_text(served.port()); }));
    served.fire_shutdown();
    ASSERT_TRUE(test::eventually(
        "the server to stop accepting", [&] { return !accepts(served.port()); },
        [] { return "a connection to its port was still taken"; }));
    EXPECT_FALSE(served.done()) << "the server waits for the body in progress";
    // The server closes its side after the body, which ends the read.
    const auto started = std::chrono::steady_clock::now();
    std::string body = connection.read_raw(read_limit);
    EXPECT_TRUE(body == contents())
        << "body cut at " << body.size() << " of " << big_size << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
               .count()
        << " ms of reading";
    EXPECT_TRUE(connection.wait_closed(10s));
    EXPECT_TRUE(served.wait_done(10s));
}

// Files of /proc refuse sendfile(2) on current kernels but read fine; where a kernel does send
// them, this still checks the window.
class FileSend : public FileSendTest {};

TEST_P(FileSend, FilesTheKernelCannotSendAreReadAndWritten) {
    const std::string path = "/proc/self/environ";
    std::ifstream in(path, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (contents.size() < 16) {
        GTEST_SKIP() << "the environment is too small to cut a window from";
    }
    ServedHandler served(file_handler(open_read(path), contents.size()), options());
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send(get_request("/whole")));
    auto whole = connection.read_reply();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, contents);
    std::string target = "/window?3-" + std::to_string(contents.size() - 8);
    ASSERT_TRUE(connection.send(get_request(target)));
    auto part = connection.read_reply();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->body, contents.substr(3, contents.size() - 8));
}

// A read that never returns (a hung mount, a disk that stopped answering) holds back only its
// own reply: the one io thread goes on serving the other connections meanwhile.
TEST(FileSendFromAHungDisk, HoldsBackOnlyItsOwnReply) {
    test::TempDir dir("movanith-held-file");
    std::filesystem::create_directories(dir / "mount");
    constexpr std::uint64_t held_size = 3 * 1024 * 1024 + 5;
    auto held = test::HeldFile::open(dir / "mount", held_size);
    if (!held) {
        GTEST_SKIP() << "FUSE is not available here (needs root and /dev/fuse)";
    }
    const std::string plain_path = (dir / "plain.bin").string();
    const std::string plain = patterned(256 * 1024);
    std::ofstream(plain_path, std::ios::binary) << plain;
    auto held_fd = std::make_shared<const platform::UniqueFd>(::dup(held->fd()));
    auto plain_fd = open_read(plain_path);
    Handler handler = [&](Request& request) -> boost::asio::awaitable<Response> {
        Response response;
        if (request.path == "/held") {
            response.body = FileRange{held_fd, 0, held_size};
        } else {
            response.body = FileRange{plain_fd, 0, plain.size()};
        }
        co_return response;
    };
    boost::asio::thread_pool files{2};
    ServerOptions options;
    options.file_pool = &files;
    {
        ServedHandler served(handler, options, 1);
        // Before the server goes, whatever failed: its threads may wait for the held read.
        struct ReleaseFirst {
            test::HeldFile& held;
            ~ReleaseFirst() { held.release(); }
        } release_first{*held};
        RawConnection waiting(served.port());
        ASSERT_TRUE(waiting.send(get_request("/held")));
        ASSERT_TRUE(held->wait_for_held_read(60s)) << "the server never read the held file";
        for (int round = 0; round < 3; ++round) {
            RawConnection other(served.port());
            ASSERT_TRUE(other.send(get_request("/plain")));
            auto reply = other.read_reply(30s);
            ASSERT_TRUE(reply) << "no reply to another file within 30 s while a read is held";
            EXPECT_TRUE(reply->body == plain);
        }
        held->release();
        auto reply = waiting.read_reply(60s);
        ASSERT_TRUE(reply) << "the held reply did not come whole within 60 s of the release";
        std::string expected(held_size, '\0');
        for (std::uint64_t i = 0; i < held_size; ++i) {
            expected[i] = test::held_file_byte(i);
        }
        EXPECT_TRUE(reply->body == expected) << "held body differs, " << reply->body.size();
    }
    files.join();
}

std::string disk_reads_name(const ::testing::TestParamInfo<DiskReads>& info) {
    return info.param == DiskReads::OnIoThread ? "OnIoThread" : "OnFilePool";
}

INSTANTIATE_TEST_SUITE_P(Reads, BigFile,
                         ::testing::Values(DiskReads::OnIoThread, DiskReads::OnFilePool),
                         disk_reads_name);
INSTANTIATE_TEST_SUITE_P(Reads, FileSend,
                         ::testing::Values(DiskReads::OnIoThread, DiskReads::OnFilePool),
                         disk_reads_name);

} // namespace
} // namespace movanith::http
