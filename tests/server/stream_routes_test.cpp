/*
 * Runs the stream and playability routes behind a real test server over clips on disk, and checks
 * the exact statuses and bodies a player would get. The fixture builds a new library, thread pool
 * and router for each test; tests add clips as movies and then talk HTTP through send, get and
 * start. A start reply goes to play_through, which follows it from playlist to init and segment
 * bytes and lets ffprobe name the codec. HLS sessions live outside the fixture in shared state, so
 * teardown stops them, or one test's sessions would still count as running in the next.
 */
#include "http/http_fixture.hpp"
#include "http/router.hpp"
#include "library_fixture.hpp"
#include "media/transcode/hls_session.hpp"
#include "platform/process.hpp"
#include "server/stream_routes.hpp"
#include "support/hls_clips.hpp"
#include "support/media_clips.hpp"
#include "support/tool_run.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace movanith::server {
namespace {

namespace fs = std::filesystem;
using test::get_request;
using test::post_request;

// The initializer does the registering, so it happens before main runs the tests, which is when
// googletest needs it. Googletest takes ownership of the environment, hence the bare new.
const auto* tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

// Takes the spec by value, so the caller's stays as it was, and replaces whatever extra_args it
// had. With "-g 25" ffmpeg puts a keyframe at least every 25 frames; a remux copies the video and
// can cut segments only where keyframes already are.
test::ClipSpec three_seconds(test::ClipSpec spec) {
    spec.seconds = 3.0;
    spec.extra_args = {"-g", "25"};
    return spec;
}

// The library base is built before the members and destroyed after them, so the folder and
// database outlast the pool and server that work on them.
class StreamRoutes : public ::testing::Test, protected test::LibraryFixture {
protected:
    void SetUp() override {
        places = dir / "places";
        place = add_place(places);
        http::Router router;
        router.get("/api/playability/{id}", playability_handler(db, pool));
        // A loaded machine can take longer than the program's few seconds for the first segment.
        transcode::HlsTuning tuning;
        tuning.playlist_wait = std::chrono::seconds(60);
        router.post("/api/stream", stream_start_handler(db, pool, tuning));
        router.post("/api/stream/{session}/progress", stream_progress_handler());
        // The catch-all takes the rest of the path with its slashes, so a target such as
        // "../other-session/init.mp4" reaches the handler and is judged there.
        router.get("/stream/{session}/{*file}", session_file_handler());
        server = std::make_unique<test::ServedHandler>(std::move(router).build());
    }

    void TearDown() override {
        // A blocking job still finishing holds the server's executor: the server's io_context
        // must outlive it.
        pool.join();
        // With the pool joined and the server gone, no late request can start another session
        // behind the stop that follows.
        server.reset();
        transcode::stop_all_hls_sessions();
    }

    // The clip is stored as places/name and recorded as "/name", a path relative to the place; the
    // two must agree for the server to find the file. The returned id goes into URLs and request
    // bodies.
    std::int64_t add_clip(const std::string& name, const test::ClipSpec& spec) {
        EXPECT_TRUE(test::copy_clip(spec, places / name));
        return add_movie(place, "/" + name, name);
    }

    // A missing reply is recorded as a failure and turned into an empty HttpReply, because ASSERT_
    // cannot be used in a function that returns a value. The caller then fails on the status
    // instead of reading an empty optional.
    test::HttpReply send(const std::string& request) {
        auto reply = test::http_exchange(server->port(), request, std::chrono::seconds(20));
        EXPECT_TRUE(reply);
        return reply.value_or(test::HttpReply{});
    }
    test::HttpReply get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return send(get_request(target, headers));
    }
    // A stream start as a player makes it: the reply may take the probe's and the playlist's
    // limits together, and a start that missed the server's limit for the first segment on a
    // loaded machine is made again (any other reply is returned at once).
    test::HttpReply start(const std::string& body) {
        // The deadline is looked at only after a reply, so at least one start is sent. A retry
        // begun at 119 seconds may still take its own 60, which makes about 179 seconds the
        // longest wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            auto reply = test::http_exchange(server->port(), post_request("/api/stream", body),
                                             std::chrono::seconds(60));
            EXPECT_TRUE(reply) << "no reply to the stream start " << body;
            if (!reply) {
                return {};
            }
            if (!test::missed_first_segment(reply->status, reply->body) ||
                std::chrono::steady_clock::now() >= deadline) {
                // Past the deadline the missed-segment reply itself is returned, so the caller's
                // status check fails with the server's own body to show.
                return *reply;
            }
        }
    }

    // Fetches the playlist of a started stream and then its init and first media segment.
    void play_through(const test::HttpReply& started, const std::string& expected_codec) {
        // An ASSERT_ here leaves only play_through; the calling test goes on with its next line.
        ASSERT_EQ(started.status, 200u) << started.body;
        auto info = util::Json::parse(started.body);
        const std::string session = info["sessionId"];
        // The whole body is compared as text, so key order, spacing and any extra field count as
        // well.
        ASSERT_EQ(started.body, R"({"sessionId":")" + session + R"(","playlistUrl":"/stream/)" +
                                    session + R"(/master.m3u8"})");
        auto playlist = get(info["playlistUrl"]);
        ASSERT_EQ(playlist.status, 200u);
        EXPECT_EQ(*playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
        EXPECT_NE(playlist.body.find("#EXTM3U"), std::string::npos);
        EXPECT_NE(playlist.body.find("init.mp4"), std::string::npos);

        std::string first_segment;
        std::istringstream lines(playlist.body);
        for (std::string line; std::getline(lines, line);) {
            // In a playlist, lines opening with '#' are tags or comments, so the first other
            // non-empty line names the first media segment. That name is relative to the playlist,
            // which is why it is joined to /stream/<session>/ below.
            if (!line.empty() && line[0] != '#') {
                first_segment = line;
                break;
            }
        }
        ASSERT_EQ(first_segment, "seg_00000.m4s");
        auto init = get("/stream/" + session + "/init.mp4");
        auto segment = get("/stream/" + session + "/" + first_segment);
        ASSERT_EQ(init.status, 200u);
        ASSERT_EQ(segment.status, 200u);
        EXPECT_EQ(*init.header("Content-Type"), "video/mp4");
        EXPECT_EQ(*segment.header("Content-Type"), "video/mp4");
        // Both ends of a byte range are included: 0-3 means four bytes, the same as substr(0, 4).
        auto ranged = get("/stream/" + session + "/init.mp4", {"Range: bytes=0-3"});
        EXPECT_EQ(ranged.status, 206u);
        EXPECT_EQ(ranged.body, init.body.substr(0, 4));

        // What the player gets is the codec asked for.
        const fs::path joined = dir / ("joined-" + session + ".mp4");
        // A segment alone lacks the track setup, which is in the init part, so the two are joined
        // in that order to make a file ffprobe can open. The temporary stream closes at the end of
        // this statement, and the bytes are on disk before ffprobe runs.
        std::ofstream(joined, std::ios::binary) << init.body << segment.body;
        auto probe =
            test::run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=codec_name", "-of", "csv=p=0", joined.string()});
        ASSERT_TRUE(probe);
        // ffprobe prints the bare value and a newline, so "h264\n" is cut to "h264". Without a
        // newline find gives npos and the whole output is compared.
        EXPECT_EQ(probe->out.substr(0, probe->out.find('\n')), expected_codec);

        EXPECT_EQ(
            send(post_request("/api/stream/" + session + "/progress", R"({"seconds":1.5})")).status,
            204u);
    }

    fs::path places;
    std::int64_t place = 0;
    boost::asio::thread_pool pool{2};
    std::unique_ptr<test::ServedHandler> server;
};

// H.264 with AAC in an mkv needs only a new container, while MPEG-4 video must be converted; both
// reach the player as h264. The two streams are left running on purpose of the last step, which
// needs them to get its 503.
TEST_F(StreamRoutes, RemuxAndTranscodeFromStartToSegments) {
    const auto remux = add_clip("remux.mkv", three_seconds(test::h264_aac_mkv()));
    const auto convert = add_clip("convert.mkv", three_seconds(test::mpeg4_mkv()));

    EXPECT_EQ(get("/api/playability/" + std::to_string(remux)).body, R"("remux")");
    EXPECT_EQ(get("/api/playability/" + std::to_string(convert)).body, R"("transcode")");

    play_through(start(R"({"movieId":)" + std::to_string(remux) + "}"), "h264");
    // A start body may also be an array with the values by position instead of by name; movie 2
    // gives [2,0.0,0].
    play_through(start("[" + std::to_string(convert) + ",0.0,0]"), "h264");

    // A third title while both sessions run and neither can be replaced.
    const auto third = add_clip("third.mkv", three_seconds(test::h264_aac_mkv()));
    auto busy = start(R"({"movieId":)" + std::to_string(third) + "}");
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, R"({"kind":"busy"})");
}

TEST_F(StreamRoutes, StartFailuresAndTheirStatuses) {
    const auto direct = add_clip("direct.mp4", test::h264_aac_mp4());
    const auto convert = add_clip("convert.mkv", test::mpeg4_mkv());
    // The series has two episodes, so the request for episode 3 below is past the end.
    const auto series = add_movie(place, "/Show", "Show", R"(["/e1.mkv","/e2.mkv"])");
    const std::string d = std::to_string(direct);

    struct Case {
        std::string body;
        unsigned status;
        std::string reply; // exact body, or the opening words of a framework refusal
    };
    // The cases also pin the order of checks: the direct clip alone gets 400 notStreamable, but
    // with episode -1 it gets 404, so the episode is looked up first. "t" may be left out, as the
    // first case shows, yet an explicit null is refused with 422.
    const Case cases[] = {
        {R"({"movieId":)" + d + "}", 400, R"({"kind":"notStreamable"})"},
        {R"({"movieId":424242})", 404, R"({"id":424242,"kind":"movieNotFound"})"},
        {R"({"movieId":)" + std::to_string(series) + R"(,"episode":3})", 404,
         R"({"episode":3,"kind":"episodeNotFound","movieId":)" + std::to_string(series) + "}"},
        {R"({"movieId":)" + d + R"(,"episode":-1})", 404,
         R"({"episode":-1,"kind":"episodeNotFound","movieId":)" + d + "}"},
        {R"({"movieId":")" + d + R"("})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {R"({"movieId":)" + d + R"(,"t":null})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {R"({"t":1})", 422, "Failed to deserialize the JSON body into the target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = start(c.body);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 422) {
            // rfind with position 0 can match only at the very start, which makes it a prefix
            // test; the rest of a 422 message is left open.
            EXPECT_EQ(reply.body.rfind(c.reply, 0), 0u) << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.reply);
            EXPECT_EQ(*reply.header("Content-Type"), "application/json");
        }
    }
    auto wrong_type = send(post_request("/api/stream", R"({"movieId":1})", "text/plain"));
    EXPECT_EQ(wrong_type.status, 415u);

    // Written only after the table has run, so the cases above see no such setting. The running
    // server honours it at the next start without being rebuilt, and the clip must be one that
    // needs converting to get the 409.
    exec("INSERT INTO config (key, value) VALUES ('hw_accel', 'off')");
    auto disabled = start(R"({"movieId":)" + std::to_string(convert) + "}");
    EXPECT_EQ(disabled.status, 409u);
    EXPECT_EQ(disabled.body, R"({"kind":"transcodeDisabled"})");
}

// A verdict is a JSON string, quotes included, while the refusals on this route are plain text. A
// repeated episode is refused even when both values are the same.
TEST_F(StreamRoutes, PlayabilityRoute) {
    const auto direct = add_clip("direct.mp4", test::h264_aac_mp4());
    const std::string d = std::to_string(direct);
    auto verdict = get("/api/playability/" + d);
    EXPECT_EQ(verdict.status, 200u);
    EXPECT_EQ(verdict.body, R"("direct")");
    EXPECT_EQ(*verdict.header("Content-Type"), "application/json");

    auto no_episode = get("/api/playability/" + d + "?episode=2");
    EXPECT_EQ(no_episode.status, 404u);
    EXPECT_EQ(no_episode.body, "episode not found");
    auto no_movie = get("/api/playability/999");
    EXPECT_EQ(no_movie.status, 404u);
    EXPECT_EQ(no_movie.body, "movie not found");
    auto letters = get("/api/playability/" + d + "?episode=x");
    EXPECT_EQ(letters.status, 400u);
    EXPECT_EQ(letters.body.rfind("Failed to deserialize query string", 0), 0u);
    auto twice = get("/api/playability/" + d + "?episode=0&episode=0");
    EXPECT_EQ(twice.status, 400u);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `episode`");

    // A file the probe cannot read is an internal error with its own line.
    auto garbage = test::garbage_clip();
    ASSERT_TRUE(garbage);
    fs::copy_file(*garbage, places / "garbage.mp4");
    const auto broken = add_movie(place, "/garbage.mp4");
    // The capture redirects the process's stderr as a whole, so it also holds what the server's
    // threads print. It is read once the reply is in, which relies on the line being written
    // before the reply is sent.
    testing::internal::CaptureStderr();
    auto failed = get("/api/playability/" + std::to_string(broken));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "internal error");
    EXPECT_EQ(err.rfind("api playability: ffprobe failed for ", 0), 0u) << err;
}

// The session "nope" does not exist, yet -1 gets 400 and 2.5 gets 404: the value is checked before
// the session is looked up.
TEST_F(StreamRoutes, ProgressAndSessionFileRules) {
    auto negative = send(post_request("/api/stream/nope/progress", R"({"seconds":-1})"));
    EXPECT_EQ(negative.status, 400u);
    EXPECT_EQ(negative.body, "");
    auto unknown = send(post_request("/api/stream/nope/progress", "[2.5]"));
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, R"({"kind":"timeout"})");
    auto missing = send(post_request("/api/stream/nope/progress", "{}"));
    EXPECT_EQ(missing.status, 422u);
    EXPECT_EQ(get("/stream/nope/master.m3u8").status, 404u);
    EXPECT_EQ(get("/stream/nope/master.m3u8").body, "");

    const auto remux = add_clip("remux.mkv", three_seconds(test::h264_aac_mkv()));
    auto started = start(R"({"movieId":)" + std::to_string(remux) + "}");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string session = util::Json::parse(started.body)["sessionId"];
    const std::string prefix = "/stream/" + session + "/";

    struct Case {
        std::string file;
        unsigned status;
    };
    // A name whose ending is not served gets 404, even with only its case changed. A served ending
    // gets 403 when the path does not lead to a file in the session's own folder:
    // "..%2F..%2Fsecret.mp4" decodes to "../../secret.mp4" and leaves it, while a path that climbs
    // out and comes back is served.
    const Case cases[] = {
        {"master.m3u8", 200},
        {"init.mp4", 200},
        {"ffmpeg.log", 404},
        {"master.M3U8", 404},
        {"master", 404},
        {"seg_99999.m4s", 403}, // not written (yet)
        {"..%2F..%2Fsecret.mp4", 403},
        {"../" + session + "/init.mp4", 200}, // back into its own folder
        {"../../movanith-hls/" + session + "/init.mp4", 200},
        {"../other-session/init.mp4", 403},
        {"%2Fetc%2Fhosts.mp4", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto reply = get(prefix + c.file);
        EXPECT_EQ(reply.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(reply.body, "");
        }
    }
    // A link planted in the session folder is not followed.
    std::string folder;
    {
        // The folder is copied out and the guard dropped at the closing brace. Holding it over the
        // next request could leave a handler waiting for the same lock.
        auto guard = transcode::lock_hls_sessions();
        folder = guard->at(session).canonical_folder.string();
    }
    // The link points to a file the route has just served and has a served ending, so being a link
    // is what earns the 403.
    fs::create_symlink(folder + "/init.mp4", folder + "/link.mp4");
    EXPECT_EQ(get(prefix + "link.mp4").status, 403u);

    // A session stopped with a stored failure answers it on both routes.
    {
        auto guard = transcode::lock_hls_sessions();
        // The stopped session stays in the table with its error, so later requests get 507 with
        // the stored kind and not the answer for an unknown session.
        transcode::stop_hls_session(guard->at(session), transcode::HlsError::size_limit());
    }
    auto stopped = get(prefix + "master.m3u8");
    EXPECT_EQ(stopped.status, 507u);
    EXPECT_EQ(stopped.body, R"({"kind":"sizeLimit"})");
    auto report = send(post_request("/api/stream/" + session + "/progress", R"({"seconds":3})"));
    EXPECT_EQ(report.status, 507u);
}

} // namespace
} // namespace movanith::server
