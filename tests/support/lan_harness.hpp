#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// movanith-lan-harness as a child of the test: the LAN server as the program runs it, over a
// library folder. It serves until its standard input closes.
namespace movanith::test {

struct LanHarnessOptions {
    std::filesystem::path data_dir;
    std::vector<std::filesystem::path> places;
    bool refresh = false;
    std::filesystem::path log;                     // its standard error
    std::vector<std::string> desktop_origins = {}; // the desktop page origins it admits
    std::string netns = {}; // run inside this network namespace; empty: this process's
    // How long POST /api/stream waits for ffmpeg's first segment; empty: the program's wait.
    std::optional<std::chrono::milliseconds> playlist_wait = {};
    // Its descriptor limit, soft and hard (its connection cap follows from it); 0: ours.
    unsigned descriptor_limit = 0;
};

class LanHarness {
public:
    // Starts it and waits (up to 20 s) for its ready line; nothing when it does not report.
    static std::optional<LanHarness> start(const LanHarnessOptions& options);
    LanHarness(LanHarness&& other) noexcept;
    LanHarness& operator=(LanHarness&& other) noexcept;
    // Stops it if still running (stop()).
    ~LanHarness();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& control() const { return control_; }
    const std::string& media() const { return media_; }
    const std::string& desktop() const { return desktop_; }

    // Closes its standard input and waits; true when it shut down cleanly (exit status 0).
    bool stop();

private:
    LanHarness() = default;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
    std::string control_;
    std::string media_;
    std::string desktop_;
};

// A path as a URL path: every byte but letters, digits, "/", "-", "_" and "." percent-encoded.
std::string encode_url_path(const std::string& path);

} // namespace movanith::test
