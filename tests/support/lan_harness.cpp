#include "support/lan_harness.hpp"

#include "support/source_paths.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

namespace movanith::test {
namespace {

// 500 ranges of 20 ports in 20000–29999, below the kernel's ephemeral ports, one picked by the
// process id: test processes side by side land in different ones, and two that share one still
// find free ports in it.
constexpr unsigned own_port_count = 20;

unsigned own_port_range_first() {
    return 20000 + (static_cast<unsigned>(::getpid()) % 500) * own_port_count;
}

// The first line the harness prints, or nothing when none comes within the time: its first
// refresh probes the clips, which a loaded machine takes a while for.
std::string read_ready_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0) {
            continue;
        }
        if (::read(fd, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
    return {};
}

} // namespace

std::optional<LanHarness> LanHarness::start(const LanHarnessOptions& options) {
    const std::filesystem::path program =
        std::filesystem::path(test::binary_dir()) / "tests" / "harness" / "movanith-lan-harness";
    // It needs a pipe as standard input, which the process layer does not offer: a plain fork
    // and exec with an argument vector.
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const int log = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> args = {program.string(), "--data-dir", options.data_dir.string()};
    for (const auto& place : options.places) {
        args.insert(args.end(), {"--place", place.string()});
    }
    for (const auto& origin : options.desktop_origins) {
        args.insert(args.end(), {"--desktop-origin", origin});
    }
    if (options.refresh) {
        args.push_back("--refresh");
    }
    if (options.playlist_wait) {
        args.insert(args.end(),
                    {"--playlist-wait-ms", std::to_string(options.playlist_wait->count())});
    }
    if (!options.netns.empty()) {
        args.insert(args.begin(), {"/bin/ip", "netns", "exec", options.netns});
    } else {
        // On the machine's own network the program's ten ports are shared with every program
        // and harness that tests run side by side: each test process takes a range of its own.
        const auto first = own_port_range_first();
        args.insert(args.end(), {"--ports", std::to_string(first), std::to_string(own_port_count)});
    }
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    LanHarness harness;
    harness.pid_ = ::fork();
    if (harness.pid_ == 0) {
        if (options.descriptor_limit != 0) {
            const rlimit limit{options.descriptor_limit, options.descriptor_limit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(log);
    harness.stdin_ = in[1];
    harness.stdout_ = out[0];
    if (harness.pid_ < 0) {
        return std::nullopt;
    }
    const std::string line = read_ready_line(harness.stdout_);
    if (line.empty()) {
        std::fprintf(stderr, "the LAN harness gave no ready line within 90 s; its log:\n%s\n",
                     util::read_file_bytes(options.log).value_or("(none)").c_str());
        ::kill(harness.pid_, SIGKILL);
        return std::nullopt;
    }
    const auto ready = util::Json::parse(line, nullptr, false);
    if (ready.is_discarded()) {
        return std::nullopt;
    }
    harness.port_ = ready.value("port", 0);
    harness.control_ = ready.value("control", "");
    harness.media_ = ready.value("media", "");
    harness.desktop_ = ready.value("desktop", "");
    return harness;
}

LanHarness::LanHarness(LanHarness&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)), port_(other.port_),
      control_(std::move(other.control_)), media_(std::move(other.media_)),
      desktop_(std::move(other.desktop_)) {}

LanHarness& LanHarness::operator=(LanHarness&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        port_ = other.port_;
        control_ = std::move(other.control_);
        media_ = std::move(other.media_);
        desktop_ = std::move(other.desktop_);
    }
    return *this;
}

LanHarness::~LanHarness() {
    stop();
}

bool LanHarness::stop() {
    if (pid_ <= 0) {
        return false;
    }
    ::close(stdin_);
    ::close(stdout_);
    // It ends once its input closes; one that does not is killed, and the stop fails.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reaped == 0) {
        std::fprintf(stderr, "the LAN harness did not end within 30 s of its input closing\n");
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, &status, 0);
        pid_ = -1;
        return false;
    }
    pid_ = -1;
    return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string encode_url_path(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace movanith::test
