#pragma once

// One running Movanith per user: a lock file and a Unix socket in a private folder. The first
// launch holds the lock and listens; a later launch hands its arguments over the socket and ends.
//
// A launch is one frame: a 4-byte big-endian length, then that many bytes of JSON
// {"args": [text, …], "cwd": text}. The listener answers a frame it took with one byte.

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace movanith::platform {

inline constexpr std::size_t max_launch_frame = 1024 * 1024;
inline constexpr std::chrono::seconds launch_read_limit{2};
inline constexpr std::chrono::seconds launch_send_limit{5};

struct SecondLaunch {
    std::vector<std::string> args; // the first is the executable's path
    std::string cwd;
};

// "movanith" in XDG_RUNTIME_DIR, else in user_temp_dir(); made when missing, and refused when it
// (or the per-user temporary folder) is a link or another user's. One others may enter is
// narrowed to 0700.
util::Result<std::filesystem::path> instance_dir();

struct InstanceClaim {
    bool first = false; // we hold the lock
    UniqueFd lock;      // held for the life of the process by the first launch
    std::filesystem::path socket;
};

// Takes "instance.lock" in `dir` (a non-blocking exclusive flock). A link at its path is
// replaced, never followed.
util::Result<InstanceClaim> claim_instance(const std::filesystem::path& dir);

// The frame of a launch; arguments and folder that are not UTF-8 have their bad bytes replaced.
// Fails when it would be larger than max_launch_frame.
util::Result<std::string> launch_frame(const SecondLaunch& launch);

// The second launch's side: connects (retrying while the first instance is still making its
// socket), sends the frame and waits for the answer byte, each within launch_send_limit.
util::Status send_launch(const std::filesystem::path& socket, const SecondLaunch& launch);

// The first launch's side: a thread accepting on `socket`. Only peers of our own user are read;
// a frame must arrive whole within launch_read_limit and read strictly, or the connection is
// closed without an answer. Each good frame is answered, then handed to `deliver` on the
// listener's thread, in the order the frames completed. Several connections are read at once,
// so a silent client delays nobody.
class LaunchListener {
public:
    using Deliver = std::function<void(SecondLaunch)>;

    // Binds `socket` (the lock holder removes a stale one first) and starts the thread.
    static util::Result<std::unique_ptr<LaunchListener>> start(const std::filesystem::path& socket,
                                                               Deliver deliver);
    ~LaunchListener(); // stops the thread and closes every connection

    LaunchListener(const LaunchListener&) = delete;
    LaunchListener& operator=(const LaunchListener&) = delete;

    struct State;

private:
    explicit LaunchListener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace movanith::platform
