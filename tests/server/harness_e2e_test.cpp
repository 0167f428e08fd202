// The LAN server as the program runs it (movanith-lan-harness over a library folder), driven by
// the real curl as a phone would: pairing, the movie list, a direct file with ranges, a remux
// and a transcode through HLS, position reports, and covers appearing after the refresh.

#include "platform/process.hpp"
#include "support/hls_clips.hpp"
#include "support/lan_harness.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"
#include "util/json.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace movanith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Content of a file that lies beside the served folder. curl() looks for it in each reply body, so
// a leak through a route under test fails that test.
constexpr std::string_view secret_token = "SECRET-TOKEN-e2e-41c7";

// Binary mode keeps the bytes unchanged, as replies are compared with media files. A file that
// cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One answer as curl left it: the raw header dump, the body, and a status that stays 0 if curl
// could not be run.
struct CurlReply {
    unsigned status = 0;
    std::string headers;
    std::string body;

    // Scans the header dump line by line, ignoring the case of the name. If a header occurs more
    // than once, the last one wins, because each match overwrites the one before.
    std::string header(std::string_view name) const {
        std::istringstream lines(headers);
        std::string found = "<absent>";
        for (std::string line; std::getline(lines, line);) {
            // The colon must follow the name directly: for "Content-Type" it has to be at index
            // 12, so a longer name with the same start does not match.
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.c_str(), std::string(name).c_str(), name.size()) == 0) {
                found = line.substr(name.size() + 1);
                while (!found.empty() && (found.front() == ' ')) {
                    found.erase(found.begin());
                }
                // getline splits at the line feed, which leaves the carriage return of the HTTP
                // line end on the value.
                while (!found.empty() && (found.back() == '\r' || found.back() == ' ')) {
                    found.pop_back();
                }
            }
        }
        return found;
    }
};

// Gives each test a harness of its own over three films: one to play directly, one to remux and
// one to transcode. The harness scans when it starts, so SetUp has to put every file in place
// before that. The tests then speak to it through curl, with a cookie jar that carries the access
// from one call to the next.
class HarnessE2e : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        places = dir / "places";
        fs::create_directories(places);
        // The option -g 25 asks for a key frame at least every 25 frames. A stream that is copied
        // and not encoded anew can be cut into segments only at key frames.
        auto with_gop = [](test::ClipSpec spec) {
            spec.seconds = 3.0;
            spec.extra_args = {"-g", "25"};
            return spec;
        };
        ASSERT_TRUE(test::copy_clip(with_gop(test::h264_aac_mp4()), places / "Direct Film.mp4"));
        ASSERT_TRUE(test::copy_clip(with_gop(test::h264_aac_mkv()), places / "Remux Film.mkv"));
        ASSERT_TRUE(test::copy_clip(with_gop(test::mpeg4_mkv()), places / "Convert Film.mkv"));
        // One level above the places, where a single step up from a served path would reach it.
        std::ofstream(dir / "secret.txt") << secret_token;
        add_files();

        // A loaded machine can take longer than the program's few seconds for the first segment.
        harness = test::LanHarness::start({.data_dir = data,
                                           .places = {places},
                                           .refresh = true,
                                           .log = dir / "harness.log",
                                           .playlist_wait = std::chrono::seconds(60)});
        ASSERT_TRUE(harness) << "the harness did not report its port: "
                             << read_file(dir / "harness.log");
        // The two credentials differ: control is what pairing and the API accept, media opens the
        // receivers' routes.
        port = harness->port();
        control = harness->control();
        media_capability = harness->media();
    }

    // GoogleTest runs this even after a fatal failure in SetUp, hence the checks for members that
    // were never set. The event client goes first, so that its open connection is gone when the
    // harness shuts down.
    void TearDown() override {
        if (sse) {
            sse->kill();
            sse->wait();
        }
        if (harness) {
            // The harness serves until its standard input closes, then shuts down cleanly.
            EXPECT_TRUE(harness->stop()) << read_file(dir / "harness.log");
        }
    }

    // More files in and around the places before the harness scans them.
    virtual void add_files() {}

    // Sends the control value once as a bearer. The cookie in the reply lands in the jar, and
    // later calls are let in by it.
    void pair() {
        auto paired = curl("/api/access", {"-X", "POST", "-H", "Authorization: Bearer " + control});
        EXPECT_EQ(paired.status, 204u);
    }

    // The target is used as it stands, so it must begin with a slash and be percent-encoded
    // already.
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    // One curl run; `extra` holds curl options (method, headers, data, ranges).
    CurlReply curl(const std::string& target, std::vector<std::string> extra = {},
                   bool with_cookies = true) {
        // All runs share these two files, so calls must not overlap; each reply is read into
        // memory before the next run.
        const fs::path head = dir / "curl-head";
        const fs::path body = dir / "curl-body";
        // Without --path-as-is curl would resolve "/../" itself and the server would never see
        // such a path. Headers and body go to files, which leaves standard output to the status
        // code that -w prints.
        std::vector<std::string> args = {"-sS", "--path-as-is", "--max-time", "30",
                                         "-D",  head.string(),  "-o",         body.string(),
                                         "-w",  "%{http_code}"};
        if (with_cookies) {
            // The same jar is read and written, so a cookie set by one reply goes out with the
            // next request.
            args.insert(args.end(), {"-b", jar.string(), "-c", jar.string()});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(target));
        auto run = test::run_tool("curl", args);
        // Only a failed transfer, such as a refused connection or a timeout, counts here. An HTTP
        // error status leaves curl successful and is for the caller to judge.
        EXPECT_TRUE(run && run->status.success()) << target << (run ? run->err : "");
        CurlReply reply;
        if (run) {
            reply.status = static_cast<unsigned>(std::atoi(run->out.c_str()));
        }
        reply.headers = read_file(head);
        reply.body = read_file(body);
        EXPECT_EQ(reply.body.find(secret_token), std::string::npos) << target;
        return reply;
    }

    CurlReply post_json(const std::string& target, const std::string& json) {
        return curl(target,
                    {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json});
    }

    // Starts a stream of the movie as the phone's player does. The server gives ffmpeg a few
    // seconds for the first segment, which a loaded machine can miss; the player then starts
    // again, and so does this (any other failure is returned at once).
    CurlReply start_stream(const std::string& id) {
        // The deadline is looked at after a try, so there is at least one; past it, the last
        // missed start is returned and the caller's status check reports it.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        CurlReply started;
        for (;;) {
            // The id goes in as a bare JSON number: "7" gives {"movieId":7,"t":0}.
            started = post_json("/api/stream", R"({"movieId":)" + id + R"(,"t":0})");
            if (!test::missed_first_segment(started.status, started.body) ||
                std::chrono::steady_clock::now() >= deadline) {
                return started;
            }
            missed_starts += started.body + "\n";
        }
    }

    // Needs a paired jar; without one the status check fails. A body that is not JSON makes parse
    // throw, which GoogleTest reports as a failure.
    util::Json movies() {
        auto reply = curl("/api/movies");
        EXPECT_EQ(reply.status, 200u);
        return util::Json::parse(reply.body);
    }

    // Declared before the members that use it: the initializer of jar reads dir, and members are
    // destroyed in reverse order, so the folder outlives the harness and the event client.
    test::TempDir dir{"movanith-e2e"};
    fs::path data;
    fs::path places;
    fs::path jar = dir / "cookies";
    std::optional<test::LanHarness> harness;
    std::optional<platform::ChildProcess> sse;
    int port = 0;
    std::string control;
    std::string media_capability;
    std::string missed_starts; // replies of stream starts that were tried again
};

// One long session, because its stages build on each other: the cookie from pairing admits the
// later calls, the movie list supplies the ids and paths they use, and the covers come from the
// pass that runs meanwhile.
TEST_F(HarnessE2e, APhonePairsBrowsesPlaysAndSeesCovers) {
    // The event stream first, so that the cover announcements of the backfill are seen.
    platform::SpawnOptions sse_options;
    sse_options.out = platform::StdioTarget::to_file(dir / "sse.txt");
    // The option -N turns off curl's output buffering, so an event reaches the file when it
    // arrives. The bearer header is needed because no cookie exists yet.
    auto stream =
        platform::ChildProcess::spawn("curl",
                                      {"-sS", "-N", "--max-time", "60", "-H",
                                       "Authorization: Bearer " + control, url("/api/sse")},
                                      sse_options);
    ASSERT_TRUE(stream);
    // Held by the fixture, so that TearDown ends the client even when an assertion leaves the test
    // early.
    sse.emplace(std::move(*stream));

    // Without pairing nothing is served; pairing sets the access cookie.
    EXPECT_EQ(curl("/api/movies").status, 401u);
    // Written out instead of calling pair(), because the cookie itself is checked here.
    auto paired = curl("/api/access", {"-X", "POST", "-H", "Authorization: Bearer " + control});
    EXPECT_EQ(paired.status, 204u);
    EXPECT_EQ(paired.header("Set-Cookie"),
              "movanith_access=" + control + "; Path=/; HttpOnly; SameSite=Strict");

    auto list = movies();
    ASSERT_EQ(list.size(), 3u);
    // Looked up by title, so the order of the list does not matter.
    std::map<std::string, util::Json> by_title;
    for (const auto& movie : list) {
        by_title[movie["title"].get<std::string>()] = movie;
    }
    ASSERT_EQ(by_title.count("Direct Film"), 1u) << list.dump();
    const auto direct = by_title["Direct Film"];
    const auto remux = by_title["Remux Film"];
    const auto convert = by_title["Convert Film"];

    // A direct file, played from /media with ranges.
    const std::string direct_id = std::to_string(direct["id"].get<std::int64_t>());
    // The body is a JSON string, so its quotes belong to the comparison.
    EXPECT_EQ(curl("/api/playability/" + direct_id).body, R"("direct")");
    const std::string direct_path = direct["path"];
    const std::string media_target = "/media" + test::encode_url_path(direct_path);
    const std::string file_bytes = read_file(direct_path);
    auto whole = curl(media_target);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.body, file_bytes);
    // 0-8 includes both ends and so names nine bytes.
    auto first = curl(media_target, {"-r", "0-8"});
    EXPECT_EQ(first.status, 206u);
    EXPECT_EQ(first.body, file_bytes.substr(0, 9));
    auto tail = curl(media_target, {"-H", "Range: bytes=-10"});
    EXPECT_EQ(tail.status, 206u);
    EXPECT_EQ(tail.body, file_bytes.substr(file_bytes.size() - 10));
    // For a file of 5000 bytes this is "bytes 4990-4999/5000".
    EXPECT_EQ(tail.header("Content-Range"), "bytes " + std::to_string(file_bytes.size() - 10) +
                                                "-" + std::to_string(file_bytes.size() - 1) + "/" +
                                                std::to_string(file_bytes.size()));
    EXPECT_EQ(curl(media_target, {"-r", "0-1,4-5"}).status, 416u);
    // -I sends a HEAD request, which must state the length of the whole file though no body
    // follows.
    auto head = curl(media_target, {"-I"});
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(file_bytes.size()));
    // Sends back the server's own date, as a client with a cached copy does.
    auto unchanged =
        curl(media_target, {"-H", "If-Modified-Since: " + whole.header("Last-Modified")});
    EXPECT_EQ(unchanged.status, 304u);

    // Receivers: the media capability in the path, nothing else.
    EXPECT_EQ(
        curl("/cast-media/" + media_capability + test::encode_url_path(direct_path), {"-b", "x=y"})
            .status,
        200u);
    // The control value does not open this route, even though the jar's access cookie goes along
    // with the request.
    EXPECT_EQ(curl("/cast-media/" + control + test::encode_url_path(direct_path)).status, 401u);

    // Nothing outside the places, however it is asked for.
    const std::string place = test::encode_url_path(places.string());
    // Four ways out: plain dots, percent-encoded dots, the outside file's own absolute path, and
    // encoded backslashes (%5C) as separators. Each must be refused with 403, not reported as
    // missing.
    for (const std::string& target :
         {"/media" + place + "/../secret.txt", "/media" + place + "/%2e%2e/secret.txt",
          "/media" + test::encode_url_path((dir / "secret.txt").string()),
          "/media" + place + "%5C..%5Csecret.txt"}) {
        EXPECT_EQ(curl(target).status, 403u) << target;
    }

    // A remux and a transcode through HLS, with position reports.
    for (const auto* movie : {&remux, &convert}) {
        const std::string id = std::to_string((*movie)["id"].get<std::int64_t>());
        auto started = start_stream(id);
        ASSERT_EQ(started.status, 200u) << started.body << "\nstarts that missed before:\n"
                                        << missed_starts;
        auto info = util::Json::parse(started.body);
        const std::string session = info["sessionId"];
        // playlistUrl is a path on this server; curl() puts the host in front.
        auto playlist = curl(info["playlistUrl"].get<std::string>());
        EXPECT_EQ(playlist.status, 200u);
        EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
        EXPECT_NE(playlist.body.find("seg_00000.m4s"), std::string::npos) << playlist.body;
        // A fragmented MP4 segment can be decoded only with the initialization part, so a player
        // needs both.
        auto init = curl("/stream/" + session + "/init.mp4");
        auto segment = curl("/stream/" + session + "/seg_00000.m4s");
        EXPECT_EQ(init.status, 200u);
        EXPECT_EQ(segment.status, 200u);
        EXPECT_EQ(segment.header("Content-Type"), "video/mp4");
        EXPECT_GT(segment.body.size(), 1000u);
        // A name in the session's path that is not part of the stream must not be served.
        EXPECT_EQ(curl("/stream/" + session + "/ffmpeg.log").status, 404u);
        EXPECT_EQ(curl("/cast-stream/" + media_capability + "/" + session + "/master.m3u8").status,
                  200u);
        EXPECT_EQ(post_json("/api/stream/" + session + "/progress", R"({"seconds":2.5})").status,
                  204u);
    }

    // The resume position is stored and listed.
    EXPECT_EQ(
        post_json("/api/progress", R"({"movieId":)" + direct_id + R"(,"positionSecs":1.5})").status,
        204u);
    auto saved = util::Json::parse(curl("/api/movie/" + direct_id).body);
    // The reports in the loop above went to the sessions of the other two films, so this movie has
    // just the one entry.
    ASSERT_EQ(saved["progress"].size(), 1u);
    EXPECT_EQ(saved["progress"][0]["positionSecs"], 1.5);

    // The covers of the backfill appear in the list, are served, and were announced.
    util::Json covered;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Covers are made in the background, so the list is fetched again every 200 ms, for up to 30
    // s, until each movie has one. Running out of time is no failure here; the assertion after the
    // loop reports it along with the list.
    while (std::chrono::steady_clock::now() < deadline) {
        covered = movies();
        bool all = true;
        for (const auto& movie : covered) {
            all = all && movie["cover"].is_string();
        }
        if (all) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    for (const auto& movie : covered) {
        ASSERT_TRUE(movie["cover"].is_string()) << covered.dump();
        const std::string cover = movie["cover"];
        // Covers lie under the data folder, outside the places, so /media has to serve that folder
        // as well.
        EXPECT_EQ(fs::path(cover).parent_path(), data / "cover");
        auto picture = curl("/media" + test::encode_url_path(cover));
        EXPECT_EQ(picture.status, 200u);
        EXPECT_EQ(picture.header("Content-Type"), "image/jpeg");
    }
    // The event client writes its file on its own schedule, so an announcement can show up there a
    // little after the list has the covers.
    std::string events;
    const auto sse_deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < sse_deadline &&
           events.find("\"updated\":[") == std::string::npos) {
        std::this_thread::sleep_for(100ms);
        events = read_file(dir / "sse.txt");
    }
    // The match stops at the opening bracket, so the check does not depend on which ids one event
    // carries.
    EXPECT_NE(events.find(R"("type":"refresh","added":[],"removed":[],"updated":[)"),
              std::string::npos)
        << events;
}

// A movie whose file leads out of every place: a link the scan followed, and a file swapped for
// such a link after the scan.
class HarnessLinkOut : public HarnessE2e {
protected:
    // Runs inside SetUp, ahead of the scan. One film is a link from the start; the other is a real
    // file, which the test replaces later.
    void add_files() override {
        fs::create_directories(dir / "outside");
        ASSERT_TRUE(test::copy_clip(test::h264_aac_mkv(), outside_film()));
        fs::create_symlink(outside_film(), dir / "places" / "Linked Film.mkv");
        ASSERT_TRUE(test::copy_clip(test::h264_aac_mkv(), dir / "places" / "Swapped Film.mkv"));
    }

    fs::path outside_film() const { return dir / "outside" / "Outside Film.mkv"; }
};

TEST_F(HarnessLinkOut, IsRefusedByTheStreamStartAsByTheFileRoutes) {
    pair();
    std::map<std::string, std::string> ids; // title -> id
    for (const auto& movie : movies()) {
        ids[movie["title"].get<std::string>()] = std::to_string(movie["id"].get<std::int64_t>());
    }
    // The scan lists the link too, so the refusals below come from the routes and not from an
    // unknown movie.
    ASSERT_EQ(ids.count("Linked Film"), 1u);
    ASSERT_EQ(ids.count("Swapped Film"), 1u);
    // Streamed while it still is a file of the place.
    auto before = start_stream(ids["Swapped Film"]);
    // This success shows that the clip can be streamed, which leaves the swap as the cause of the
    // later refusal.
    ASSERT_EQ(before.status, 200u) << before.body << "\nstarts that missed before:\n"
                                   << missed_starts;

    // The link takes over the same name, so the stored id and path still fit. A check made only
    // during the scan would let this file through; the target has to be resolved again at each
    // request.
    const fs::path swapped = places / "Swapped Film.mkv";
    fs::remove(swapped);
    fs::create_symlink(outside_film(), swapped);
    for (const std::string title : {"Linked Film", "Swapped Film"}) {
        SCOPED_TRACE(title);
        const fs::path file = places / (title + ".mkv");
        EXPECT_EQ(curl("/media" + test::encode_url_path(file.string())).status, 403u);
        EXPECT_EQ(
            curl("/cast-media/" + media_capability + test::encode_url_path(file.string())).status,
            403u);
        // A 403 is not a missed first segment, so start_stream returns it without another try.
        auto started = start_stream(ids[title]);
        EXPECT_EQ(started.status, 403u) << started.body;
        EXPECT_EQ(started.body, "");
    }
}

} // namespace
} // namespace movanith
