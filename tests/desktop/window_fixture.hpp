#pragma once

// A movanith-window-driver of the test's own (its own Xvfb and openbox), driven over its control
// socket.

#include "platform/process.hpp"
#include "support/child_output.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movanith::test {

struct DriverOptions {
    bool test_page = true; // tests/desktop/pages/test.html in place of index.html
    // The program starts its LAN server on the first free port of 6600–6609: in a namespace of
    // its own it leaves those ports to the tests that need them. X clients the test starts itself
    // (not through `on_display`) then miss the display: it lives in that namespace too.
    bool private_network = false;
    // Program and display in this named namespace (one the test made, receivers beside it); X
    // clients go through `on_display`, as with a private network.
    std::string netns = {};
    // The data folder (HOME, XDG_*) of an earlier run, to start again on what it left; a fresh
    // one in the run's folder otherwise.
    std::optional<std::filesystem::path> data_dir = {};
    std::vector<std::string> extra = {}; // more driver arguments
    // Runs in the test before the driver starts, with the driver's folder: fake programs,
    // settings, the environment the driver inherits.
    std::function<void(const TempDir&)> prepare = {};
};

class WindowDriver {
public:
    explicit WindowDriver(DriverOptions options = {});
    ~WindowDriver();

    // One request; the whole answer {"ok", "value" | "error"}. An answer that does not come
    // within `limit` fails the test with the request and the end of the driver's log, and the
    // driver is given up: later requests fail at once (its answer would come out of turn).
    util::Json request(const util::Json& request,
                       std::chrono::seconds limit = std::chrono::seconds(180));
    // The value of a script run in the page (the body of an async function); fails the test on
    // an error.
    util::Json eval(const std::string& script, const std::string& label = "Main");

    const std::string& display() const { return display_; }
    // The application data folder of the run.
    std::filesystem::path app_data() const { return data_dir_ / "com.movanith.desktop"; }
    // HOME and the XDG folders of the run.
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const TempDir& dir() const { return dir_; }
    bool started() const { return started_; }
    // The last lines of the driver's standard error.
    std::string log_tail(std::size_t lines = 40) const;

    // A socket of the program's network: a socket keeps the namespace it was made in.
    platform::UniqueFd socket_in_network(int domain, int type);

    // Signals the program, and waits for it to end by itself.
    void signal(int number) { ::kill(driver_->pid(), number); }
    // Waits for the program's end. Its display dies with it (death signals), so nothing of the
    // group is left to end. One still running after `limit` fails the test with the end of its
    // log and is killed.
    util::Result<platform::ExitStatus>
    wait_exit(std::chrono::seconds limit = std::chrono::seconds(120));

    // Runs a program of the display (wmctrl, xdotool, xclip) and returns its standard output. A
    // display in a private network namespace is reached from inside it: abstract X sockets are
    // per namespace, and outside it the same display name may be another server.
    // `may_fail`: the program's display can end meanwhile (a key that quits the program).
    std::string on_display(const std::string& program, const std::vector<std::string>& args,
                           bool may_fail = false);

private:
    TempDir dir_{"movanith-window"};
    std::filesystem::path data_dir_;
    std::optional<platform::ChildProcess> driver_;
    platform::UniqueFd control_;
    std::string pending_; // read from the socket past the last answer's newline
    std::string lost_;    // why the socket is no longer used
    std::string display_;
    bool private_network_ = false;
    bool started_ = false;
};

// Equal as JSON values, whatever the order of object keys.
inline bool same_json(const util::Json& a, const util::Json& b) {
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}
#define EXPECT_SAME_JSON(a, b)                                                                     \
    EXPECT_TRUE(::movanith::test::same_json((a), (b))) << (a).dump() << "\n vs " << (b).dump()

inline std::filesystem::path driver_program() {
    return std::filesystem::path(test::binary_dir()) / "tests" / "harness" /
           "movanith-window-driver";
}

inline std::filesystem::path test_pages_dir() {
    return std::filesystem::path(test::source_dir()) / "tests" / "desktop" / "pages";
}

inline WindowDriver::WindowDriver(DriverOptions options)
    : data_dir_(options.data_dir.value_or(dir_.path() / "data")),
      private_network_(options.private_network || !options.netns.empty()) {
    const std::string socket = (dir_ / "control.sock").string();
    std::vector<std::string> args = {"--control",        socket,          "--data-dir",
                                     data_dir_.string(), "--own-display", "--test-commands"};
    if (options.test_page) {
        args.insert(args.end(), {"--page-dir", test_pages_dir().string(), "--page", "test.html"});
    }
    if (options.private_network) {
        args.push_back("--private-network");
    }
    if (!options.netns.empty()) {
        args.insert(args.end(), {"--netns", options.netns});
    }
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    if (options.prepare) {
        options.prepare(dir_);
    }
    platform::SpawnOptions spawn;
    spawn.out = platform::StdioTarget::pipe();
    spawn.err = platform::StdioTarget::to_file(dir_ / "driver.log");
    auto child = platform::ChildProcess::spawn(driver_program().string(), args, spawn);
    if (!child) {
        ADD_FAILURE() << "driver: " << child.error().message;
        return;
    }
    driver_ = std::move(*child);
    // The driver says "ready <display>" once the window exists; an end of output is a failure,
    // and so is a start that takes longer than a loaded machine needs.
    platform::UniqueFd out = driver_->take_stdout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string seen;
    std::string line;
    bool ready = false;
    while (!ready) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(
            deadline - std::chrono::steady_clock::now());
        if (seen.find('\n') == std::string::npos &&
            (left.count() <= 0 || !wait_for_output(out.get(), "\n", left, seen))) {
            break;
        }
        const auto newline = seen.find('\n');
        line = seen.substr(0, newline);
        seen.erase(0, newline + 1);
        ready = line.starts_with("ready ");
    }
    if (!ready) {
        // The folder goes with the test: its log is quoted here.
        ADD_FAILURE() << "the driver did not say \"ready\" within 120 s (its output: \"" << line
                      << seen << "\"); the end of its log:\n"
                      << log_tail();
        return;
    }
    display_ = line.substr(6);
    control_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    if (::connect(control_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "control socket: " << std::strerror(errno);
        return;
    }
    started_ = true;
}

// Ends a driver with its display: it leads a process group of its own, and its pid stays
// reserved until it is reaped below.
inline void end_driver(platform::ChildProcess& driver) {
    ::kill(-driver.pid(), SIGKILL);
    (void)driver.kill();
    (void)driver.wait();
}

inline WindowDriver::~WindowDriver() {
    control_.reset();
    if (driver_) {
        end_driver(*driver_);
    }
}

inline util::Result<platform::ExitStatus> WindowDriver::wait_exit(std::chrono::seconds limit) {
    if (!driver_) {
        return util::fail("the driver is not running");
    }
    // The pid stays ours until the child is reaped, so its pidfd names the right process.
    platform::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, driver_->pid(), 0)));
    if (!ended.valid()) {
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        return util::fail("pidfd_open failed");
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{ended.get(), POLLIN, 0};
        const int polled =
            left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
        if (polled > 0) {
            break;
        }
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        ADD_FAILURE() << "the program did not end within " << limit.count()
                      << " s; the end of the driver's log:\n"
                      << log_tail();
        end_driver(*driver_);
        driver_.reset();
        return util::fail("the program did not end");
    }
    auto status = driver_->wait();
    driver_.reset();
    return status;
}

inline platform::UniqueFd WindowDriver::socket_in_network(int domain, int type) {
    if (!private_network_ || !driver_) {
        return platform::UniqueFd(::socket(domain, type, 0));
    }
    // Joining a network namespace changes only the calling thread: a short-lived one does it.
    platform::UniqueFd made;
    std::thread([&] {
        const std::string path = "/proc/" + std::to_string(driver_->pid()) + "/ns/net";
        platform::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (ns.valid() && ::setns(ns.get(), CLONE_NEWNET) == 0) {
            made = platform::UniqueFd(::socket(domain, type, 0));
        }
    }).join();
    return made;
}

inline std::string WindowDriver::log_tail(std::size_t lines) const {
    const std::string log = util::read_file_bytes(dir_ / "driver.log").value_or("(no log)");
    std::size_t from = log.size();
    for (std::size_t n = 0; n <= lines && from > 0; ++n) {
        from = log.rfind('\n', from - 1);
        if (from == std::string::npos) {
            return log;
        }
    }
    return log.substr(from + 1);
}

inline util::Json WindowDriver::request(const util::Json& request, std::chrono::seconds limit) {
    if (!lost_.empty()) {
        return util::Json{{"ok", false}, {"error", lost_}};
    }
    if (!started_) {
        return util::Json{{"ok", false}, {"error", "driver not started"}};
    }
    const std::string text = util::json_text(request) + "\n";
    // A program that ended closes the socket, which some tests expect; one that stops answering
    // fails the test.
    const auto closed = [&] {
        lost_ = "the control socket closed";
        control_.reset();
        return util::Json{{"ok", false}, {"error", lost_}};
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::send(control_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return closed();
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t newline;
    while ((newline = pending_.find('\n')) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{control_.get(), POLLIN, 0};
        const int polled =
            left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled == 0) {
            lost_ = "the driver gave no answer within " + std::to_string(limit.count()) + " s";
            control_.reset();
            ADD_FAILURE() << lost_ << " to " << text.substr(0, 2000)
                          << "the end of the driver's log:\n"
                          << log_tail();
            return util::Json{{"ok", false}, {"error", lost_}};
        }
        char chunk[65536];
        const ssize_t n = ::read(control_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return closed();
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string answer = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    auto parsed = util::parse_json_strict(answer);
    if (!parsed) {
        return util::Json{{"ok", false}, {"error", "driver answered no JSON"}};
    }
    return *parsed;
}

inline util::Json WindowDriver::eval(const std::string& script, const std::string& label) {
    util::Json answer = request({{"op", "eval"}, {"script", script}, {"label", label}});
    EXPECT_TRUE(answer["ok"].get<bool>())
        << answer.dump() << "\nscript: " << script << "\nthe end of the driver's log:\n"
        << log_tail();
    return answer.contains("value") ? answer["value"] : util::Json(nullptr);
}

inline std::string WindowDriver::on_display(const std::string& program,
                                            const std::vector<std::string>& args, bool may_fail) {
    ::setenv("DISPLAY", display_.c_str(), 1);
    std::string runner = program;
    std::vector<std::string> all = args;
    if (private_network_ && driver_) {
        runner = "nsenter";
        all.insert(all.begin(),
                   {"--net=/proc/" + std::to_string(driver_->pid()) + "/ns/net", "--", program});
    }
    // xdotool's --sync waits until the window changes, with no limit of its own.
    constexpr auto limit = std::chrono::seconds(60);
    platform::RunOptions options;
    options.limit = limit;
    auto run = platform::run_captured(runner, all, options);
    if (!run) {
        ADD_FAILURE() << program << ": " << run.error().cause.message;
        return {};
    }
    if (run->timed_out) {
        ADD_FAILURE() << command_text(runner, all) << " did not end within " << limit.count()
                      << " s and was killed; its output: \"" << run->out << "\"; its errors: \""
                      << run->err << "\"; the end of the driver's log:\n"
                      << log_tail();
        return run->out;
    }
    EXPECT_TRUE(may_fail || run->status.success()) << program << ": " << run->err;
    return run->out;
}

// Whether the window "Main" is shown; the request runs on the main thread after everything
// queued before it.
inline bool main_visible(WindowDriver& driver) {
    const util::Json answer = driver.request({{"op", "window"}, {"label", "Main"}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer["value"].value("visible", false);
}

} // namespace movanith::test
