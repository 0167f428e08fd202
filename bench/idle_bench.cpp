// Idle cost: movanith-lan-harness (the LAN server as the program runs it, position poller
// included) over a library of 20,000 movies, with no client, for 60 s once its start has
// settled: the CPU time it uses and its RSS. The library is imported by the benchmark before the
// harness starts, so that no refresh or cover backfill runs during the minute. In a network
// namespace of its own, as the harness binds a fixed port range. Goal: under 0.1 s of CPU per
// minute, RSS at most 30 MB.

#include "library/database.hpp"
#include "library/places.hpp"
#include "library/refresh.hpp"
#include "platform/app_events.hpp"
#include "support/lan_harness.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace library = movanith::library;
namespace test = movanith::test;

constexpr auto settle = std::chrono::seconds(5);
constexpr auto measured = std::chrono::seconds(60);

class NoEvents : public movanith::platform::AppEvents {
public:
    movanith::util::Status emit(std::string_view, const movanith::util::Json&) override {
        return {};
    }
};

// 2,000 folders of 10 empty films each.
void make_tree(const fs::path& root) {
    for (int folder = 0; folder < 2000; ++folder) {
        const std::string name = "Films " + std::to_string(folder);
        const fs::path dir = root / ("group " + std::to_string(folder / 100)) / name;
        fs::create_directories(dir);
        for (int k = 0; k < 10; ++k) {
            std::ofstream(dir /
                          ("Film " + std::to_string(folder) + "-" + std::to_string(k) + ".mp4"));
        }
    }
}

// User plus system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command name, which may hold spaces, start after its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory in MB (10^6 bytes).
double rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) * 1024.0 / 1e6;
        }
    }
    return 0;
}

} // namespace

int main() {
    if (!test::running_as_root()) {
        std::cout << "bench_idle: skipped (a network namespace needs root)" << std::endl;
        return 0;
    }
    auto netns = test::Netns::create();
    if (!netns) {
        std::cerr << "bench_idle: no network namespace" << std::endl;
        return 1;
    }
    test::TempDir dir("movanith-idle-bench");
    const fs::path tree = dir / "tree";
    make_tree(tree);
    fs::create_directories(dir / "data");
    {
        auto db = library::open_library_database(dir / "data");
        if (!db) {
            std::cerr << "bench_idle: " << db.error().message << std::endl;
            return 1;
        }
        {
            auto guard = library::lock_db(**db);
            if (!guard || !library::insert_place(guard->connection(), tree.string(), "bench")) {
                std::cerr << "bench_idle: cannot add the place" << std::endl;
                return 1;
            }
        }
        NoEvents events;
        auto summary = library::refresh_library_task(**db, events);
        if (!summary) {
            std::cerr << "bench_idle: refresh: " << summary.error().message << std::endl;
            return 1;
        }
        std::cout << "idle: library of " << summary->added.size() << " movies" << std::endl;
    }
    auto harness =
        test::LanHarness::start({dir / "data", {}, false, dir / "harness.log", {}, netns->name()});
    if (!harness) {
        std::cerr << "bench_idle: the harness did not start; see its log" << std::endl;
        return 1;
    }
    std::this_thread::sleep_for(settle);
    const double before = cpu_seconds(harness->pid());
    std::this_thread::sleep_for(measured);
    const double used = cpu_seconds(harness->pid()) - before;
    const double rss = rss_mb(harness->pid());
    std::printf("idle harness, no client, 60 s: CPU %.3f s per minute (goal < 0.1 s), RSS %.1f MB "
                "(goal <= 30 MB)\n",
                used * 60.0 / static_cast<double>(measured.count()), rss);
    harness->stop();
    return 0;
}
