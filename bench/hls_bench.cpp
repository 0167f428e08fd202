// Time to first frame over HLS: from POST /api/stream until the first media segment of the
// playlist has been fetched completely (the playlist polled as a player does), for a remux and a
// transcode of a 1080p clip at a non-zero offset, against bare ffmpeg started with the same
// arguments until the same segment is complete. The server is movanith-lan-harness, started
// fresh each round: its first play shows the cost of a program that has just started, a second
// play (after the first conversion has ended) that of a running one. Nothing else converts
// during a measurement. All of it runs in a network namespace of its own, so the harness's
// fixed port range meets nobody. Medians; goal: at most 1.10 of bare ffmpeg for each.

#include "library/database.hpp"
#include "library/movies.hpp"
#include "library/places.hpp"
#include "library/refresh.hpp"
#include "loopback_client.hpp"
#include "media/transcode/hls_encoder.hpp"
#include "media/transcode/hls_session.hpp"
#include "platform/app_events.hpp"
#include "platform/process.hpp"
#include "support/http_client.hpp"
#include "support/lan_harness.hpp"
#include "util/json.hpp"

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace transcode = movanith::transcode;
namespace platform = movanith::platform;
namespace library = movanith::library;
namespace test = movanith::test;
using Clock = std::chrono::steady_clock;

constexpr double start_offset = 4.0;
constexpr auto poll_interval = std::chrono::milliseconds(20);
constexpr int rounds = 5;

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

using movanith::bench::median;

[[noreturn]] void die(const std::string& message) {
    std::cerr << "bench_hls: " << message << std::endl;
    std::exit(1);
}

// A network namespace of our own with loopback up; the harness children inherit it.
bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// 16 s of 1080p with audio; `video` is the codec ("libx264" rates remux, "mpeg4" transcode).
void make_clip(const fs::path& path, const std::string& video) {
    fs::create_directories(path.parent_path());
    auto run = platform::run_captured("ffmpeg", {"-hide_banner",
                                                 "-nostdin",
                                                 "-loglevel",
                                                 "error",
                                                 "-y",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc2=size=1920x1080:rate=25:duration=16",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=frequency=440:sample_rate=48000:duration=16",
                                                 "-c:v",
                                                 video,
                                                 "-g",
                                                 "50",
                                                 "-pix_fmt",
                                                 "yuv420p",
                                                 "-c:a",
                                                 "aac",
                                                 "-f",
                                                 "matroska",
                                                 path.string()});
    if (!run || !run->status.success()) {
        die("cannot make a clip: " + (run ? run->err : std::string("no ffmpeg")));
    }
}

// The first segment named in a playlist's text, if any yet.
std::optional<std::string> first_segment(const std::string& playlist) {
    std::istringstream lines(playlist);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#' && line.ends_with(".m4s")) {
            return line;
        }
    }
    return std::nullopt;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class NoEvents : public platform::AppEvents {
public:
    movanith::util::Status emit(std::string_view, const movanith::util::Json&) override {
        return {};
    }
};

// A film and its copy in a folder of its own: the later play converts the copy, since the
// ended session of the first would be reused.
struct Movie {
    std::int64_t id = 0;
    fs::path file;
    transcode::HlsMode mode;
    std::int64_t copy_id = 0;
    fs::path copy() const {
        return file.parent_path().parent_path() /
               (file.parent_path().filename().string() + " Copy") / file.filename();
    }
};

// ---- ours: a player against the harness -------------------------------------------------------

struct Player {
    std::uint16_t port = 0;
    std::string authorization;

    std::optional<test::HttpReply> exchange(std::string_view method, const std::string& target,
                                            const std::string& body = {}) const {
        std::vector<std::string> headers = {authorization};
        std::string request = test::get_request(target, headers, method);
        if (!body.empty()) {
            request.insert(request.size() - 2,
                           "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n");
            request += body;
        }
        return test::http_exchange(port, request, std::chrono::seconds(60));
    }

    // The playlist's address of the started session and the time to its first segment, fetched.
    std::pair<std::string, double> play(std::int64_t movie) const {
        const auto start = Clock::now();
        auto started = exchange("POST", "/api/stream",
                                "{\"movieId\":" + std::to_string(movie) +
                                    ",\"t\":" + std::to_string(start_offset) + "}");
        if (!started || started->status != 200) {
            die("POST /api/stream: " + (started ? started->head + started->body : "no reply"));
        }
        const auto reply = movanith::util::Json::parse(started->body, nullptr, false);
        const std::string playlist =
            reply.is_object() ? reply.value("playlistUrl", std::string()) : std::string();
        const std::string base = playlist.substr(0, playlist.rfind('/') + 1);
        for (;;) {
            auto listed = exchange("GET", playlist);
            if (!listed || listed->status != 200) {
                die("GET " + playlist + " failed");
            }
            if (auto segment = first_segment(listed->body)) {
                auto got = exchange("GET", base + *segment);
                if (!got || got->status != 200 || got->body.empty()) {
                    die("GET " + *segment + " failed");
                }
                return {playlist, millis(Clock::now() - start)};
            }
            if (Clock::now() - start > std::chrono::seconds(60)) {
                die("no segment within 60 s");
            }
            std::this_thread::sleep_for(poll_interval);
        }
    }

    // Waits until the session's conversion has ended (the playlist is closed).
    void wait_finished(const std::string& playlist) const {
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(120)) {
            auto listed = exchange("GET", playlist);
            if (listed && listed->body.find("#EXT-X-ENDLIST") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        die("the conversion did not end");
    }
};

// ---- the reference: bare ffmpeg with the same arguments ---------------------------------------

double time_bare(const Movie& movie, const fs::path& folder, const std::string& encoder,
                 bool burst) {
    fs::create_directories(folder);
    transcode::HlsStartRequest request{
        .source = movie.file, .ffmpeg = "ffmpeg", .movie_id = movie.id, .mode = movie.mode};
    request.start_offset = start_offset;
    const auto args = transcode::hls_ffmpeg_arguments(request, folder, encoder, burst);
    platform::SpawnOptions options;
    options.err = platform::StdioTarget::to_file(folder / "ffmpeg.log");
    const fs::path playlist = folder / "master.m3u8";
    const auto start = Clock::now();
    auto child = platform::ChildProcess::spawn("ffmpeg", args, options);
    if (!child) {
        die(child.error().message);
    }
    double elapsed = 0;
    for (;;) {
        std::error_code ec;
        if (fs::exists(playlist, ec)) {
            if (auto segment = first_segment(read_text(playlist))) {
                if (read_text(folder / *segment).empty()) {
                    die("bare ffmpeg listed an empty segment");
                }
                elapsed = millis(Clock::now() - start);
                break;
            }
        }
        if (Clock::now() - start > std::chrono::seconds(60)) {
            die("bare ffmpeg wrote no segment");
        }
        std::this_thread::sleep_for(poll_interval);
    }
    (void)child->wait(); // it ends by itself, so that nothing converts during the next one
    std::error_code ec;
    fs::remove_all(folder, ec);
    return elapsed;
}

} // namespace

int main() {
    if (!enter_private_network()) {
        die("cannot make a network namespace (needs root)");
    }
    std::string pattern = (fs::temp_directory_path() / "movanith-hls-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        die("mkdtemp failed");
    }
    const fs::path work = pattern;
    const fs::path media = work / "media";
    std::vector<Movie> movies = {
        {0, media / "Remux Film" / "Remux Film.mkv", transcode::HlsMode::Remux},
        {0, media / "Transcode Film" / "Transcode Film.mkv", transcode::HlsMode::Transcode}};
    make_clip(movies[0].file, "libx264");
    make_clip(movies[1].file, "mpeg4");
    for (const auto& movie : movies) {
        fs::create_directories(movie.copy().parent_path());
        fs::copy_file(movie.file, movie.copy());
    }

    // The library, made once; each round's harness opens it afresh.
    const fs::path data = work / "data";
    fs::create_directories(data);
    {
        auto db = library::open_library_database(data);
        if (!db) {
            die(db.error().message);
        }
        {
            auto guard = library::lock_db(**db);
            if (!guard || !library::insert_place(guard->connection(), media.string(), "bench")) {
                die("cannot add the place");
            }
        }
        NoEvents events;
        if (!library::refresh_library_task(**db, events)) {
            die("refresh failed");
        }
        auto guard = library::lock_db(**db);
        auto listed = guard ? library::list_movies(guard->connection(), {})
                            : movanith::util::Result<std::vector<library::Movie>>(
                                  std::unexpected(guard.error()));
        if (!listed) {
            die("cannot list the movies");
        }
        for (auto& movie : movies) {
            auto id_of = [&](const fs::path& file) -> std::int64_t {
                for (const auto& row : *listed) {
                    if (fs::path(row.path) == file || fs::path(row.path) == file.parent_path()) {
                        return row.id;
                    }
                }
                return 0;
            };
            movie.id = id_of(movie.file);
            movie.copy_id = id_of(movie.copy());
            if (movie.id == 0 || movie.copy_id == 0) {
                die("movie not in the library: " + movie.file.string());
            }
        }
    }

    // The bench's own look at ffmpeg, for the bare runs (the harness makes its own).
    const std::string encoder = transcode::hls_encoder_for("ffmpeg");
    const bool burst = transcode::readrate_burst_supported("ffmpeg");
    std::cout << "hls: encoder " << encoder << ", read-rate burst " << (burst ? "yes" : "no")
              << ", first segment at offset " << start_offset << " s, polled every "
              << poll_interval.count() << " ms" << std::endl;

    int bare_number = 0;
    for (const Movie& movie : movies) {
        const char* name = movie.mode == transcode::HlsMode::Remux ? "remux" : "transcode";
        std::vector<double> first;
        std::vector<double> later;
        std::vector<double> bare;
        for (int round = 0; round <= rounds; ++round) {
            test::LanHarnessOptions options;
            options.data_dir = data;
            options.log = work / "harness.log";
            auto harness = test::LanHarness::start(options);
            if (!harness) {
                die("the harness did not start; see " + options.log.string());
            }
            // A first play comes 3 s after the start at the soonest: a person needs that long to
            // reach a title.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            Player player{static_cast<std::uint16_t>(harness->port()),
                          "Authorization: Bearer " + harness->control()};
            auto [playlist, a] = player.play(movie.id);
            player.wait_finished(playlist);
            double b =
                time_bare(movie, work / ("bare-" + std::to_string(++bare_number)), encoder, burst);
            auto [second, c] = player.play(movie.copy_id);
            player.wait_finished(second);
            harness->stop();
            if (round == 0) {
                continue; // warm-up
            }
            first.push_back(a);
            bare.push_back(b);
            later.push_back(c);
        }
        const double m_bare = median(bare);
        std::printf("hls %s 1080p to first segment: first play 3 s after start %.0f ms (ratio "
                    "%.2f), later play %.0f ms (ratio %.2f), bare ffmpeg %.0f ms (goal <= 1.10 "
                    "for both); load %s\n",
                    name, median(first), median(first) / m_bare, median(later),
                    median(later) / m_bare, m_bare, movanith::bench::load_average().c_str());
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
