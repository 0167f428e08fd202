// Long jobs beside playback: a TV fetches the segments of its HLS session, one every 4 s as a
// player does, first alone, then while a paired phone runs 8 /api/playability probes (each of a
// file changed since its last probe, so that ffprobe really runs) and 8 /api/stream starts in a
// loop. The server is movanith-lan-harness (the LAN server as the program runs it) in a network
// namespace of its own. Prints the p99 segment fetch time of both phases and their ratio (the
// goal: at most 1.5), with the machine's load beside it.

#include "loopback_client.hpp"
#include "support/http_client.hpp"
#include "support/lan_harness.hpp"
#include "support/media_clips.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace test = movanith::test;
namespace util = movanith::util;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The two lengths fix the sample size: 60 s with a fetch every 4 s gives 15 fetches a phase. A
// shorter phase or a longer wait leaves still fewer figures behind each p99.
constexpr auto fetch_every = 4s;
constexpr auto phase_length = 60s;
// Each prober has a file of its own, so this also sets how many small clips are made and how many
// films the library must list (2 + 8). The starters share one film.
constexpr int probers = 8;
constexpr int starters = 8;

// The conversion to a floating-point duration is implicit and keeps the fraction of a millisecond.
double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, as it sorts. The index is size * 99 / 100 rounded down: 15 values give 14, the
// slowest, and 200 give 198, the second slowest. An empty list gives 0, which main tests for
// before it divides.
double p99(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// Holds plain values and has a const method, so the TV and the phone's threads share one instance
// without a lock.
struct Client {
    std::uint16_t port = 0;
    // The complete header line, name included.
    std::string authorization;

    std::optional<test::HttpReply> exchange(std::string_view method, const std::string& target,
                                            const std::string& body = {}) const {
        std::string request = test::get_request(target, {authorization}, method);
        // A POST without a body still states "Content-Length: 0".
        if (!body.empty() || method == "POST") {
            // The last two characters are the CRLF of the blank line that ends the headers. The
            // new headers go in just before it, so that the blank line stays last and the body can
            // follow it.
            request.insert(request.size() - 2,
                           "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n");
            request += body;
        }
        return test::http_exchange(port, request, std::chrono::seconds(60));
    }
};

// Lines starting with # are tags, so a .m4s name inside a tag is not taken for a segment. The
// names are returned as the playlist gives them; the caller puts the session's base path in front.
std::vector<std::string> segments_of(const std::string& playlist) {
    std::vector<std::string> names;
    std::istringstream lines(playlist);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#' && line.ends_with(".m4s")) {
            names.push_back(line);
        }
    }
    return names;
}

// The TV: its session's segments fetched in turn, one every 4 s, until `until`.
struct Tv {
    const Client& client;
    std::string base; // "/stream/<id>/"
    std::string playlist;
    // Runs on across calls of watch, so the second phase goes on where the first stopped instead
    // of starting over at the first segment.
    std::size_t next = 0;
    std::uint64_t errors = 0;

    // Returns the times of the successful fetches in ms. A failed fetch, or a playlist with no
    // segment, adds to errors and leaves no time.
    std::vector<double> watch(Clock::time_point until) {
        std::vector<double> times;
        while (Clock::now() < until) {
            // Set before the requests, so that their time is part of the 4 s and not added to it.
            // A round that takes longer is followed at once by the next, whose 4 s count from its
            // own start: missed rounds are not made up.
            const auto due = Clock::now() + fetch_every;
            // The playlist is read afresh each round, as it may have grown, and this request is
            // left out of the measured time.
            auto listed = client.exchange("GET", playlist);
            const auto names = listed && listed->status == 200 ? segments_of(listed->body)
                                                               : std::vector<std::string>{};
            if (names.empty()) {
                ++errors;
            } else {
                // Wraps round at the end of the list: with 10 segments listed, the 11th fetch asks
                // for the first again.
                const std::string& name = names[next++ % names.size()];
                const auto start = Clock::now();
                auto got = client.exchange("GET", base + name);
                if (got && got->status == 200 && !got->body.empty()) {
                    times.push_back(millis(Clock::now() - start));
                } else {
                    ++errors;
                }
            }
            std::this_thread::sleep_until(due);
        }
        return times;
    }
};

// Ends the process from any depth, also from inside the lambda run in the namespace, where a
// return would leave just the lambda.
[[noreturn]] void die(const std::string& message) {
    std::cerr << "bench_isolation: " << message << std::endl;
    std::exit(1);
}

} // namespace

int main() {
    if (!test::running_as_root()) {
        std::cout << "bench_isolation: skipped (a network namespace needs root)" << std::endl;
        return 0;
    }
    auto netns = test::Netns::create();
    if (!netns) {
        die("no network namespace");
    }
    test::TempDir dir("movanith-isolation");
    const fs::path places = dir / "places";
    test::ClipSpec film = test::h264_aac_mkv();
    // Longer than the largest offset the starters ask for, which is 35.
    film.seconds = 40;
    film.width = 640;
    film.height = 360;
    film.extra_args = {"-g", "50"};
    test::ClipSpec small = test::h264_aac_mp4();
    small.seconds = 4;
    const fs::path tv_file = places / "Tv Film" / "Tv Film.mkv";
    const fs::path started_file = places / "Started Film" / "Started Film.mkv";
    std::vector<fs::path> probed_files;
    for (int i = 0; i < probers; ++i) {
        probed_files.push_back(places / ("Probed " + std::to_string(i)) /
                               ("Probed " + std::to_string(i) + ".mp4"));
    }
    bool copied = test::copy_clip(film, tv_file) && test::copy_clip(film, started_file);
    for (const auto& file : probed_files) {
        copied = copied && test::copy_clip(small, file);
    }
    if (!copied) {
        die("cannot make the clips");
    }
    auto harness = test::LanHarness::start(
        {dir / "data", {places}, true, dir / "harness.log", {}, netns->name()});
    if (!harness) {
        die("the harness did not start; see its log");
    }
    const Client client{static_cast<std::uint16_t>(harness->port()),
                        "Authorization: Bearer " + harness->control()};

    // Set from inside the lambda, which returns nothing; the result of in_netns tells whether the
    // namespace was entered.
    int status = 0;
    const bool entered = test::in_netns(netns->name(), [&] {
        // Ids by file; the refresh may still be running when the harness reports. The phases
        // start once the backfill after it (probes, covers) is done: its ffmpeg runs would
        // otherwise land in the phase alone.
        std::map<fs::path, std::int64_t> ids;
        for (auto waited = Clock::now();;) {
            auto listed = client.exchange("GET", "/api/movies");
            bool covered = listed && listed->status == 200;
            // A list without films leaves covered true; the count below turns it down. ids is
            // keyed by path, so seeing a film again on the next poll does not raise the count: 10
            // distinct paths are needed.
            if (covered) {
                for (const auto& movie : util::Json::parse(listed->body, nullptr, false)) {
                    ids[fs::path(movie.value("path", ""))] = movie.value("id", 0);
                    covered = covered && movie.value("cover", util::Json()).is_string();
                }
            }
            if (covered && ids.size() == 2 + probed_files.size()) {
                break;
            }
            if (Clock::now() - waited > 120s) {
                die("the library did not list every film with its cover within 120 s: " +
                    (listed ? listed->body : std::string("no reply")));
            }
            std::this_thread::sleep_for(100ms);
        }
        // A film may be listed under its file or under its folder, so the folder is tried second:
        // "Tv Film/Tv Film.mkv", then "Tv Film". This needs one film per folder. If neither is
        // listed, at() throws.
        auto id_of = [&](const fs::path& file) {
            auto it = ids.find(file);
            return it != ids.end() ? it->second : ids.at(file.parent_path());
        };

        // The TV's session, its first segment there.
        auto started = client.exchange("POST", "/api/stream",
                                       "{\"movieId\":" + std::to_string(id_of(tv_file)) + "}");
        if (!started || started->status != 200) {
            die("the TV's stream did not start: " +
                (started ? started->head + started->body : std::string("no reply")));
        }
        Tv tv{client, {}, {}};
        tv.playlist = util::Json::parse(started->body, nullptr, false).value("playlistUrl", "");
        // Keeps the last slash, so that a segment name can be appended: "/stream/7/list.m3u8"
        // would give "/stream/7/".
        tv.base = tv.playlist.substr(0, tv.playlist.rfind('/') + 1);
        // Waits for a first segment before the measured phase, as watch would count an empty
        // playlist as an error and the run would then fail.
        for (auto waited = Clock::now();;) {
            auto listed = client.exchange("GET", tv.playlist);
            if (listed && !segments_of(listed->body).empty()) {
                break;
            }
            if (Clock::now() - waited > 60s) {
                die("the TV's stream wrote no segment");
            }
            std::this_thread::sleep_for(100ms);
        }

        const std::vector<double> alone = tv.watch(Clock::now() + phase_length);

        // The threads below hold references to these locals, so they must be joined before this
        // scope ends.
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> probes{0};
        std::atomic<std::uint64_t> starts{0};
        std::vector<std::thread> phone;
        for (int i = 0; i < probers; ++i) {
            phone.emplace_back([&, i] {
                // One file per thread, so that no two threads set the time of the same file.
                const fs::path& file = probed_files[static_cast<std::size_t>(i)];
                const std::string target = "/api/playability/" + std::to_string(id_of(file));
                // The round goes into the modification time, which is thus one second later on
                // each pass. UTIME_OMIT leaves the access time alone.
                for (int round = 1; !stop.load(); ++round) {
                    // A new modification time: the stored probe no longer holds.
                    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000 + round, 0}};
                    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
                    (void)client.exchange("GET", target);
                    ++probes;
                }
            });
        }
        for (int i = 0; i < starters; ++i) {
            phone.emplace_back([&, i] {
                const std::string movie = std::to_string(id_of(started_file));
                for (int round = 0; !stop.load(); ++round) {
                    // Offsets apart, so that no start reuses another's session.
                    const int offset = (i * 4 + round * 33) % 36;
                    (void)client.exchange("POST", "/api/stream",
                                          "{\"movieId\":" + movie +
                                              ",\"t\":" + std::to_string(offset) + "}");
                    ++starts;
                }
            });
        }
        // The same session and error counter as in the first phase. The phone's starts are for
        // another film than the TV's.
        const std::vector<double> loaded = tv.watch(Clock::now() + phase_length);
        // The threads look at the flag between requests, so each join waits for the request in
        // hand. After the joins the two counters are final.
        stop = true;
        for (auto& thread : phone) {
            thread.join();
        }

        // Fifteen fetches a phase make the p99 their slowest one; the median beside it tells a
        // phase that is slow throughout from one that had a single late fetch.
        for (const auto* phase : {&alone, &loaded}) {
            std::cout << (phase == &alone ? "  alone" : "  beside") << " fetch times (ms):";
            std::vector<double> sorted = *phase;
            std::sort(sorted.begin(), sorted.end());
            for (double time : sorted) {
                std::cout << " " << util::format_fixed(time, 1);
            }
            std::cout << "; median " << util::format_fixed(movanith::bench::median(*phase), 1)
                      << std::endl;
        }
        const double alone_p99 = p99(alone);
        const double loaded_p99 = p99(loaded);
        // With no successful fetch in the first phase its p99 is 0; the ratio is then given as 0
        // instead of dividing by it, and the TV's errors make the run fail.
        const double ratio = alone_p99 > 0 ? loaded_p99 / alone_p99 : 0;
        std::cout << "TV segment fetch every 4 s: alone p99 " << util::format_fixed(alone_p99, 1)
                  << " ms (" << alone.size() << " fetches), beside " << probers << " probes and "
                  << starters << " stream starts in a loop p99 "
                  << util::format_fixed(loaded_p99, 1) << " ms (" << loaded.size() << " fetches; "
                  << probes.load() << " probes, " << starts.load() << " starts ran), ratio "
                  << util::format_fixed(ratio, 2) << " (goal <= 1.50); TV errors " << tv.errors
                  << "; load " << movanith::bench::load_average() << std::endl;
        // Errors decide the exit status. The ratio is printed beside its goal and does not change
        // the status.
        if (tv.errors != 0) {
            status = 1;
        }
    });
    if (!entered) {
        die("cannot enter the namespace");
    }
    if (!harness->stop()) {
        std::cerr << "bench_isolation: the harness did not shut down cleanly" << std::endl;
        status = 1;
    }
    return status;
}
