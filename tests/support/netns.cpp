/*
 * Makes and joins network namespaces by running the `ip` command, and runs code inside them.
 * run_program is the base of the set-up steps: Netns::create, exec and the destructor go through
 * it, and join_by_veth and add_default_route build on those. A Netns owns its namespace by name,
 * so an early return in the middle of a set-up removes what was made so far. The calls need an
 * order: create both namespaces, join them, then wait_until_bindable before a program binds to an
 * end.
 */
#include "support/netns.hpp"

#include "platform/process.hpp"
#include "util/numbers.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

extern char** environ;

namespace movanith::test {
namespace {

// Netns::create builds names from this prefix and remove_stale_namespaces parses them, so both
// depend on the form prefix, process id, "-", number.
constexpr std::string_view prefix = "movanith-test-";

// Namespaces whose owning test process is gone (it crashed or was killed).
void remove_stale_namespaces() {
    // With an error_code, a missing /run/netns gives an empty iteration and no exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        // "movanith-test-4242-0" leaves "4242-0", and so process 4242. Signal 0 delivers nothing
        // and only checks that the process exists; only ESRCH counts as gone, so a process that
        // merely refuses the signal keeps its namespace.
        const std::string rest = name.substr(prefix.size());
        const auto pid = util::parse_i64(rest.substr(0, rest.find('-')));
        if (pid && ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) {
            run_program({"ip", "netns", "delete", name});
        }
    }
}

} // namespace

bool running_as_root() {
    return ::geteuid() == 0;
}

// args must hold at least the program's name, which is looked up on PATH.
int run_program(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& extra_env) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // The extra variables go before the inherited ones: getenv returns the first match, so they
    // win over an inherited variable of the same name.
    for (const auto& [name, value] : extra_env) {
        env_text.push_back(name + "=" + value);
    }
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    // Pointers are taken only once env_text is complete, because its growth moves the strings and
    // would leave earlier pointers dangling.
    std::vector<char*> env;
    for (auto& entry : env_text) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<Netns> Netns::create() {
    if (!running_as_root()) {
        return std::nullopt;
    }
    static std::atomic<int> counter{0};
    // The initialiser of a static runs once, even with several threads, so the sweep happens once
    // per process and before its first namespace is added.
    static const bool swept = (remove_stale_namespaces(), true);
    (void)swept;
    std::string name =
        std::string(prefix) + util::format_int(::getpid()) + "-" + util::format_int(counter++);
    if (run_program({"ip", "netns", "add", name}) != 0) {
        return std::nullopt;
    }
    // Ownership starts before the loopback step, so a failure there still deletes the namespace.
    Netns netns(std::move(name));
    if (netns.exec({"ip", "link", "set", "lo", "up"}) != 0) {
        return std::nullopt;
    }
    return netns;
}

Netns::~Netns() {
    // A moved-from Netns has an empty name, so each namespace is deleted by its last owner only.
    if (!name_.empty()) {
        run_program({"ip", "netns", "delete", name_});
    }
}

int Netns::exec(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(full);
}

// subnet is the first three octets without a trailing dot.
std::optional<VethLink> join_by_veth(const Netns& a, const Netns& b, const std::string& subnet) {
    VethLink link{{"veth-a", subnet + ".1"}, {"veth-b", subnet + ".2"}};
    // Both ends are made inside their namespaces, so nothing is ever left in the host's.
    if (run_program({"ip", "link", "add", link.a.interface, "netns", a.name(), "type", "veth",
                     "peer", "name", link.b.interface, "netns", b.name()}) != 0) {
        return std::nullopt;
    }
    for (const auto& [ns, end] : {std::pair{&a, &link.a}, std::pair{&b, &link.b}}) {
        if (ns->exec({"ip", "addr", "add", end->address + "/24", "dev", end->interface}) != 0 ||
            ns->exec({"ip", "link", "set", end->interface, "up"}) != 0) {
            return std::nullopt;
        }
    }
    return link;
}

util::Status wait_until_bindable(const Netns& ns, const VethEnd& end, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // With IPv6 on, the link-local address comes some time after the link: wait for it too.
    auto ipv6_off = platform::run_captured(
        "ip", {"netns", "exec", ns.name(), "cat",
               "/proc/sys/net/ipv6/conf/" + end.interface + "/disable_ipv6"});
    // "0" means that IPv6 is on. When the file can't be read, no link-local address is expected,
    // and the loop doesn't wait for one.
    const bool link_local =
        ipv6_off && ipv6_off->status.code == 0 && ipv6_off->out.starts_with("0");
    std::string shown;
    for (;;) {
        auto link = platform::run_captured(
            "ip", {"-n", ns.name(), "-o", "link", "show", "dev", end.interface});
        auto addresses = platform::run_captured(
            "ip", {"-n", ns.name(), "-o", "addr", "show", "dev", end.interface});
        shown = (link ? link->out + link->err : link.error().cause.message) +
                (addresses ? addresses->out + addresses->err : addresses.error().cause.message);
        // The "/" after the address keeps one that ends in ".1" from matching one that ends in
        // ".10".
        if (link && addresses && link->out.find("LOWER_UP") != std::string::npos &&
            link->out.find("state UP") != std::string::npos &&
            addresses->out.find("inet " + end.address + "/") != std::string::npos &&
            addresses->out.find("tentative") == std::string::npos &&
            (!link_local || addresses->out.find("inet6 fe80:") != std::string::npos)) {
            return {};
        }
        // The deadline is checked after a look at the interface, so even a limit of zero gets one
        // try.
        if (std::chrono::steady_clock::now() >= deadline) {
            return util::fail(end.interface + " in " + ns.name() +
                              " was not ready to bind to within " +
                              util::format_int(limit.count()) + " s; ip showed: " + shown);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool add_default_route(const Netns& ns, const std::string& gateway) {
    return ns.exec({"ip", "route", "add", "default", "via", gateway}) == 0;
}

std::optional<LinkedNetns> linked_netns(const std::string& subnet, bool default_route) {
    auto host = Netns::create();
    auto peer = Netns::create();
    if (!host || !peer) {
        return std::nullopt;
    }
    auto link = join_by_veth(*host, *peer, subnet);
    // The peer's end is the gateway, so whatever the host namespace has no closer route for goes
    // to the peer.
    if (!link || (default_route && !add_default_route(*host, link->b.address))) {
        return std::nullopt;
    }
    return LinkedNetns{std::move(*host), std::move(*peer), std::move(*link)};
}

int rerun_inside(const Netns& ns, const std::string& filter,
                 const std::vector<std::pair<std::string, std::string>>& env) {
    // Resolved here, because inside the child /proc/self/exe would name the `ip` program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return run_program({"ip", "netns", "exec", ns.name(), self, "--gtest_filter=" + filter}, env);
}

bool in_netns(const std::string& name, const std::function<void()>& body) {
    bool entered = false;
    std::thread thread([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // setns changes the calling thread only, which is why a new thread does it and the caller
        // keeps its own namespace. body must not throw, as an exception leaving a thread's
        // function ends the process.
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) {
            body();
        }
    });
    thread.join();
    return entered;
}

} // namespace movanith::test
