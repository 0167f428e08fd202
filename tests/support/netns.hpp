#pragma once

#include "util/error.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Network namespaces for tests that need real peers on a network of their own (renderers,
// responders, multicast). Every namespace is named after the test process and removed by its
// owner's destructor; namespaces left by a test process that died are removed by the next one.
namespace movanith::test {

bool running_as_root();

// Runs argv (no shell) to its end; its exit code, -1 when it could not run or was signalled.
int run_program(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& extra_env = {});

class Netns {
public:
    // A fresh namespace with its loopback up; nothing when it cannot be made (not root).
    static std::optional<Netns> create();
    Netns(Netns&& other) noexcept : name_(std::exchange(other.name_, {})) {}
    Netns& operator=(Netns&&) = delete;
    ~Netns();

    const std::string& name() const { return name_; }
    // `ip netns exec <name> args...`
    int exec(const std::vector<std::string>& args) const;

private:
    explicit Netns(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// One end of a veth pair inside its namespace.
struct VethEnd {
    std::string interface;
    std::string address; // dotted IPv4, a /24
};

struct VethLink {
    VethEnd a;
    VethEnd b;
};

// A veth pair between two namespaces, "<subnet>.1" in `a` and "<subnet>.2" in `b`, both up.
std::optional<VethLink> join_by_veth(const Netns& a, const Netns& b, const std::string& subnet);
// Waits until a program can bind to `end` in `ns`: the link up with its carrier, its IPv4 address
// there and no address still tentative (IPv6 duplicate address detection goes on for a while after
// the link comes up, and a bind to the link-local address fails meanwhile). The failure says what
// `ip` showed of the interface at the deadline.
util::Status wait_until_bindable(const Netns& ns, const VethEnd& end,
                                 std::chrono::seconds limit = std::chrono::seconds(60));
// A default route in `ns` through `gateway`.
bool add_default_route(const Netns& ns, const std::string& gateway);

// Two fresh namespaces joined by a veth pair on `subnet` (the host end ".1", the peer ".2"),
// with a default route in the host namespace through the peer when asked.
struct LinkedNetns {
    Netns host;
    Netns peer;
    VethLink link;
};
std::optional<LinkedNetns> linked_netns(const std::string& subnet, bool default_route);

// Runs this test binary again inside `ns` for the tests that `filter` selects, with the given
// variables added to its environment; its exit code (0 when they passed).
int rerun_inside(const Netns& ns, const std::string& filter,
                 const std::vector<std::pair<std::string, std::string>>& env);

// Runs `body` on a thread that entered the namespace `name`, and waits for it: sockets it opens
// stay in that namespace. False when the namespace could not be entered.
bool in_netns(const std::string& name, const std::function<void()>& body);

} // namespace movanith::test
