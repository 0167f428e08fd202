/*
 * Tests for probing a media file with ffprobe, rating how it can be played, and keeping the
 * verdict in the library's movie row. Real ffprobe runs on generated clips; shell scripts take its
 * place where a hang, a crash or odd output is wanted. Parser, rating, sidecar and stamp tests
 * then call one function at a time with tables of cases. The last group uses a fixture with a
 * fresh database, where a stamp of path, size and modification time decides whether a stored
 * verdict still describes the file and whether a new one may be written.
 */
#include "library/database.hpp"
#include "library/movies.hpp"
#include "media/probe.hpp"
#include "media/probe_task.hpp"
#include "media/sidecar.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace movanith::media {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed at the end of its statement. That
// matters for scripts, since a program still open for writing can fail to start with "Text file
// busy".
void write_file(const fs::path& path, std::string_view text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) {
        // This replaces the mode instead of adding to it, giving 0700.
        fs::permissions(path, fs::perms::owner_all);
    }
}

// A stand-in ffprobe: a shell script (the test's own, not our code) that ends with `body`.
fs::path fake_ffprobe(const test::TempDir& dir, std::string_view name, std::string_view body) {
    fs::path script = dir / name;
    write_file(script, "#!/bin/sh\n" + std::string(body) + "\n", true);
    return script;
}

// Returns an empty path on failure. ADD_FAILURE is used because the ASSERT macros return without a
// value and so do not compile in a function that returns a path.
fs::path clip(const test::ClipSpec& spec) {
    auto made = test::media_clip(spec);
    if (!made) {
        ADD_FAILURE() << made.error().message;
        return {};
    }
    return *made;
}

// --- Real ffprobe on generated clips ---

TEST(ProbeMediaFile, RatesRealClips) {
    test::TempDir dir("movanith-probe");
    // Two specs are derived from existing ones so that a single trait changes the verdict: AC-3
    // audio turns the direct MP4 into a transcode, and the soundless H.264 clip moved from MKV to
    // MP4 becomes direct.
    auto ac3_mp4 = test::h264_aac_mp4();
    ac3_mp4.audio = "ac3";
    auto silent_mp4 = test::h264_mkv();
    silent_mp4.format = "mp4";
    silent_mp4.extension = "mp4";
    struct Case {
        const char* name;
        test::ClipSpec spec;
        fs::path copy_as; // empty: the clip itself
        Playability expected;
        std::optional<std::string> container;
        std::optional<std::string> video;
        std::optional<std::string> audio;
    };
    std::vector<Case> cases = {
        {"h264 aac mp4", test::h264_aac_mp4(), {}, Playability::Direct, "mp4", "h264", "aac"},
        {"no audio, MP4 in capitals", silent_mp4, dir / "SILENT.MP4", Playability::Direct, "mp4",
         "h264", std::nullopt},
        {"h264 ac3 mp4", ac3_mp4, {}, Playability::Transcode, "mp4", "h264", "ac3"},
        {"h264 aac mkv", test::h264_aac_mkv(), {}, Playability::Remux, "mkv", "h264", "aac"},
        {"h264 mkv", test::h264_mkv(), {}, Playability::Remux, "mkv", "h264", std::nullopt},
        {"hevc mkv", test::hevc_mkv(), {}, Playability::Transcode, "mkv", "hevc", "aac"},
        {"mpeg4 mkv", test::mpeg4_mkv(), {}, Playability::Transcode, "mkv", "mpeg4", "aac"},
        {"audio only",
         test::audio_only_m4a(),
         {},
         Playability::Transcode,
         "m4a",
         std::nullopt,
         "aac"},
        {"no extension",
         test::h264_aac_no_extension(),
         {},
         Playability::Remux,
         std::nullopt,
         "h264",
         "aac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = clip(c.spec);
        // The copy keeps the bytes and changes the name alone, so SILENT.MP4 rating as "mp4" shows
        // that the extension is lower-cased.
        if (!c.copy_as.empty()) {
            fs::copy_file(file, c.copy_as);
            file = c.copy_as;
        }
        auto probe = probe_media_file("ffprobe", file);
        ASSERT_TRUE(probe) << probe.error().message;
        EXPECT_EQ(rate_playability(*probe), c.expected);
        EXPECT_EQ(probe->container, c.container);
        EXPECT_EQ(probe->video_codec, c.video);
        EXPECT_EQ(probe->audio_codec, c.audio);
        ASSERT_TRUE(probe->duration);
        // The clips last about two seconds; anything from 1.8 to 2.2 passes, since the exact
        // figure depends on codec and container.
        EXPECT_NEAR(*probe->duration, 2.0, 0.2);
        if (c.video) {
            EXPECT_EQ(probe->width, 160);
            EXPECT_EQ(probe->height, 120);
        } else {
            // With no video stream there is nothing to take a width from, so it must be absent and
            // not zero.
            EXPECT_FALSE(probe->width);
        }
    }
}

TEST(ProbeMediaFile, UnreadableFileFailsWithFfprobesOwnWords) {
    auto garbage = test::garbage_clip();
    ASSERT_TRUE(garbage);
    auto probe = probe_media_file("ffprobe", *garbage);
    ASSERT_FALSE(probe);
    // The words after this prefix come from ffprobe and may differ between its releases, so the
    // test pins the prefix and asks just that something follows it.
    std::string prefix = "ffprobe failed for " + garbage->native() + ": ";
    EXPECT_EQ(probe.error().message.substr(0, prefix.size()), prefix);
    EXPECT_GT(probe.error().message.size(), prefix.size());
}

TEST(ProbeMediaFile, MissingProgramFailsToSpawn) {
    // The media path need not exist, because starting the program fails first. The error names the
    // tool, the file and the system's text for ENOENT.
    auto probe = probe_media_file("/nonexistent/movanith-ffprobe", "/media/a.mkv");
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message, "spawn ffprobe for /media/a.mkv: No such file or directory");
}

// --- Fake ffprobe programs ---

TEST(ProbeMediaFile, PassesExactArgumentsWithAnAbsolutePath) {
    test::TempDir dir("movanith-probe");
    fs::path args_file = dir / "args";
    // The script writes each argument on its own line to the args file, then prints a minimal
    // valid document so that the probe itself succeeds.
    auto program = fake_ffprobe(dir, "ffprobe",
                                "printf '%s\\n' \"$@\" > '" + args_file.native() +
                                    "'\necho '{\"streams\": []}'");
    fs::path previous = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, because a failed ASSERT returns at once and would leave later tests in the
    // temporary directory.
    fs::current_path(dir.path());
    // A relative name that begins with a dash would look like an option to ffprobe. Made absolute,
    // it begins with a slash and can only be read as a file.
    auto probe = probe_media_file(program, "-rel.mkv");
    // Read back from the system instead of reusing dir.path(), since the two can differ when the
    // temporary directory is reached through a symbolic link.
    fs::path cwd = fs::current_path();
    fs::current_path(previous);
    ASSERT_TRUE(probe) << probe.error().message;
    std::ifstream in(args_file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "-v\nerror\n-print_format\njson\n-show_format\n-show_streams\n" +
                              (cwd / "-rel.mkv").native() + "\n");
    EXPECT_EQ(probe->container, "mkv");
}

TEST(ProbeMediaFile, HungFfprobeIsKilledAtTheLimit) {
    test::TempDir dir("movanith-probe");
    // Some output arrives before the hang, so the limit has to hold for a program that has already
    // started to answer, not just for a silent one.
    auto program = fake_ffprobe(dir, "hang", "echo partial; sleep 60");
    struct Case {
        std::chrono::milliseconds limit;
        const char* text;
    };
    // The two limits also pin how the time is written: 300 ms reads "0.3s", and 1000 ms reads "1s"
    // with no decimal part.
    for (const Case& c : {Case{300ms, "0.3s"}, Case{1000ms, "1s"}}) {
        auto start = std::chrono::steady_clock::now();
        auto probe = probe_media_file(program, "/m/x.mkv", c.limit);
        auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error().message,
                  std::string("ffprobe timed out after ") + c.text + " for /m/x.mkv");
        // The lower bound catches giving up early. The upper one, 3.3 s for the first case, is far
        // below the script's 60 s sleep, so waiting for the sleep to end would fail here.
        EXPECT_GE(elapsed, c.limit);
        EXPECT_LT(elapsed, c.limit + 3s);
    }
    EXPECT_EQ(probe_time_limit, 15s);
}

TEST(ProbeMediaFile, FailureQuotesTheWholeStandardError) {
    test::TempDir dir("movanith-probe");
    // Standard output holds a valid document, yet the exit status of 1 decides the result. Both
    // trailing newlines of the error text must survive in the message.
    auto program =
        fake_ffprobe(dir, "fail", "echo '{}'; printf 'x.mkv: Invalid data\\n\\n' >&2; exit 1");
    auto probe = probe_media_file(program, "/m/x.mkv");
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message, "ffprobe failed for /m/x.mkv: x.mkv: Invalid data\n\n");

    // The shell kills itself with SIGKILL, so there is no exit code and no error text. The probe
    // still counts as failed, and the message ends right after the colon and space.
    auto killed = fake_ffprobe(dir, "killed", "kill -9 $$");
    probe = probe_media_file(killed, "/m/x.mkv");
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message, "ffprobe failed for /m/x.mkv: ");
}

TEST(ProbeMediaFile, LargeOutputOnBothPipesDoesNotStall) {
    test::TempDir dir("movanith-probe");
    // Each pipe gets about 500000 bytes, more than a pipe usually buffers, with standard error
    // first. A reader that drained standard output to its end before touching standard error would
    // leave the script blocked in its first write until the 10 s limit.
    auto program = fake_ffprobe(dir, "chatty",
                                "head -c 500000 /dev/zero | tr '\\0' w >&2\n"
                                "printf '{\"streams\": [{\"codec_type\": \"video\", "
                                "\"codec_name\": \"h264\", \"width\": 4, \"height\": 2}], "
                                "\"format\": {\"duration\": \"1.5\", \"pad\": \"'\n"
                                "head -c 500000 /dev/zero | tr '\\0' p\n"
                                "printf '\"}}'");
    auto probe = probe_media_file(program, "/m/x.webm", 10s);
    // The message is cut to 200 characters because a failure quotes standard error, which is half
    // a megabyte here.
    ASSERT_TRUE(probe) << probe.error().message.substr(0, 200);
    EXPECT_EQ(probe->video_codec, "h264");
    EXPECT_EQ(probe->duration, 1.5);
    EXPECT_EQ(rate_playability(*probe), Playability::Direct);
}

TEST(ProbeMediaFile, MalformedJsonFailsWithParseContext) {
    test::TempDir dir("movanith-probe");
    // A width of 1.5 is valid JSON but not an integer, so the error comes from reading the
    // document's shape, not its syntax. Since rfind with position 0 can match only at the start,
    // the check means "begins with".
    auto program = fake_ffprobe(dir, "bad", "echo '{\"streams\": [{\"width\": 1.5}]}'");
    auto probe = probe_media_file(program, "/m/x.mkv");
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message.rfind("parse ffprobe json: ", 0), 0u) << probe.error().message;
}

// --- The strict reading of ffprobe's document ---

TEST(ParseFfprobeOutput, RefusesDocumentsOfTheWrongShape) {
    // Numbers must be plain integers: 1e3 is refused though it equals 1000, and
    // 9223372036854775808 is one past the largest signed 64-bit value. Duplicate keys are refused
    // instead of letting one win, and duration must be a string. A null "streams" fails, while the
    // next test accepts a null "format". Truncated, empty and trailing text fail too.
    for (std::string_view json : {
             R"({"streams": [{"width": 160.5}]})",
             R"({"streams": [{"height": 1e3}]})",
             R"({"streams": [{"width": 9223372036854775808}]})",
             R"({"streams": [{"width": "160"}]})",
             R"({"streams": [{"codec_type": "video", "codec_type": "audio"}]})",
             R"({"format": {"duration": "1"}, "format": {"duration": "2"}})",
             R"({"format": {"duration": 2.5}})",
             R"({"streams": {}})",
             R"({"streams": null})",
             R"({"streams": [1]})",
             R"({"format": []})",
             R"([])",
             R"({"streams": [})",
             "",
             "{} trailing",
         }) {
        EXPECT_FALSE(parse_ffprobe_output(json, "/m/a.mp4")) << json;
    }
}

TEST(ParseFfprobeOutput, ReadsWhatItNeedsAndIgnoresTheRest) {
    struct Case {
        std::string_view json;
        std::optional<double> duration;
        std::optional<std::string> video;
        std::optional<std::string> audio;
        std::optional<std::int64_t> width;
    };
    // A duration that is not a positive number, such as "N/A", "0.000000", "nan" or " 2", is left
    // out without failing the document. Stream types match exactly, so "Video" is skipped and the
    // first "video" stream wins, giving width 2 and "HEVC" lower-cased. The first audio stream has
    // no codec name, and the later aac stream does not fill the gap. Null fields count as absent.
    for (const Case& c : {
             Case{R"({})", {}, {}, {}, {}},
             Case{R"({"format": null, "extra": [1, {"a": 1}]})", {}, {}, {}, {}},
             Case{R"({"format": {"duration": "N/A"}})", {}, {}, {}, {}},
             Case{R"({"format": {"duration": "0.000000"}})", {}, {}, {}, {}},
             Case{R"({"format": {"duration": "-3"}})", {}, {}, {}, {}},
             Case{R"({"format": {"duration": "nan"}})", {}, {}, {}, {}},
             Case{R"({"format": {"duration": ""}})", {}, {}, {}, {}},
             Case{R"({"format": {"duration": " 2"}})", {}, {}, {}, {}},
             Case{R"({"format": {"duration": "12.25", "size": "1"}})", 12.25, {}, {}, {}},
             Case{R"({"streams": [{"codec_type": "Video", "codec_name": "h264", "width": 1},
                                  {"codec_type": "video", "codec_name": "HEVC", "width": 2},
                                  {"codec_type": "video", "codec_name": "h264", "width": 3},
                                  {"codec_type": "audio"},
                                  {"codec_type": "audio", "codec_name": "aac"}]})",
                  {},
                  "hevc",
                  {},
                  2},
             Case{R"({"streams": [{"codec_type": "video", "codec_name": null, "width": null,
                                   "height": 5, "tags": {"x": "y"}}]})",
                  {},
                  {},
                  {},
                  {}},
         }) {
        auto probe = parse_ffprobe_output(c.json, "/m/a.MKV");
        ASSERT_TRUE(probe) << c.json << ": " << probe.error().message;
        EXPECT_EQ(probe->duration, c.duration) << c.json;
        EXPECT_EQ(probe->video_codec, c.video) << c.json;
        EXPECT_EQ(probe->audio_codec, c.audio) << c.json;
        EXPECT_EQ(probe->width, c.width) << c.json;
        // Each case is given the path /m/a.MKV, so the container is known even when the document
        // is just {}.
        EXPECT_EQ(probe->container, "mkv");
    }
}

TEST(ParseFfprobeOutput, ContainerComesFromTheFileName) {
    struct Case {
        const char* path;
        std::optional<std::string> container;
    };
    // Only the last extension of the file name counts, so a.tar.Mkv gives "mkv", while a leading
    // dot or a dot in a directory name gives none. A name ending in a dot has an empty extension,
    // which differs from having none. Bytes that are not valid UTF-8 give none, and lower-casing
    // reaches past ASCII: the two bytes of É become those of é.
    for (const Case& c :
         {Case{"/m/a.MP4", "mp4"}, Case{"/m/a.tar.Mkv", "mkv"}, Case{"/m/.hidden", std::nullopt},
          Case{"/m/noext", std::nullopt}, Case{"/m.d/noext", std::nullopt}, Case{"/m/a.", ""},
          Case{"/m/a.\xff", std::nullopt}, Case{"/m/a.\xc3\x89", "\xc3\xa9"}}) {
        auto probe = parse_ffprobe_output("{}", c.path);
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->container, c.container) << c.path;
    }
}

TEST(RatePlayability, FollowsTheCodecAndContainerRules) {
    struct Case {
        std::optional<std::string> video;
        std::optional<std::string> audio;
        std::optional<std::string> container;
        Playability expected;
    };
    // Codecs are judged before the container. An unaccepted or missing video codec, or an
    // unaccepted audio codec, means transcode even in an MP4; accepted codecs in another
    // container, or in none, mean remux. Missing audio is no obstacle. "H264" in capitals is
    // refused, so the rating relies on the parser having lower-cased the names.
    for (const Case& c : {
             Case{"h264", "aac", "mp4", Playability::Direct},
             Case{"vp9", "opus", "webm", Playability::Direct},
             Case{"av1", "mp3", "mov", Playability::Direct},
             Case{"h264", "vorbis", "m4v", Playability::Direct},
             Case{"h264", std::nullopt, "mp4", Playability::Direct},
             Case{"h264", "aac", "mkv", Playability::Remux},
             Case{"h264", "aac", std::nullopt, Playability::Remux},
             Case{"h264", "ac3", "mp4", Playability::Transcode},
             Case{"hevc", "aac", "mp4", Playability::Transcode},
             Case{std::nullopt, "aac", "mp4", Playability::Transcode},
             Case{std::nullopt, std::nullopt, "mp4", Playability::Transcode},
             Case{"H264", "aac", "mp4", Playability::Transcode},
         }) {
        MediaProbe probe;
        probe.video_codec = c.video;
        probe.audio_codec = c.audio;
        probe.container = c.container;
        EXPECT_EQ(rate_playability(probe), c.expected)
            << c.video.value_or("-") << " " << c.audio.value_or("-") << " "
            << c.container.value_or("-");
    }
    // These words are also what the movie row's playability column holds, so changing them would
    // affect stored rows.
    EXPECT_EQ(playability_text(Playability::Direct), "direct");
    EXPECT_EQ(playability_text(Playability::Remux), "remux");
    EXPECT_EQ(playability_text(Playability::Transcode), "transcode");
}

// --- Sidecars, primary files and stamps ---

TEST(Sidecar, PrefersTheFileBesideTheExecutable) {
    test::TempDir dir("movanith-sidecar");
    // Order matters here: the directory is still empty, so the lookup falls back to the bare name.
    // Once the file is created below, the same call returns its full path.
    EXPECT_EQ(sidecar_path_in(dir.path(), "ffprobe"), fs::path("ffprobe"));
    EXPECT_EQ(sidecar_path_in(std::nullopt, "ffmpeg"), fs::path("ffmpeg"));
    write_file(dir / "movanith-ffprobe", "", true);
    EXPECT_EQ(sidecar_path_in(dir.path(), "ffprobe"), dir / "movanith-ffprobe");
    // Each tool is looked up on its own, so a bundled ffprobe does not change the answer for
    // ffmpeg.
    EXPECT_EQ(sidecar_path_in(dir.path(), "ffmpeg"), fs::path("ffmpeg"));
    // The test binary has no sidecar beside it.
    EXPECT_EQ(ffprobe_sidecar_path(), fs::path("ffprobe"));
    EXPECT_EQ(ffmpeg_sidecar_path(), fs::path("ffmpeg"));
}

TEST(PrimaryMediaPath, FirstEpisodeOrTheMovieItself) {
    struct Case {
        std::optional<std::string> children;
        fs::path expected;
    };
    // Child paths begin with a slash or backslash that must be dropped before joining, because
    // appending an absolute path to an fs::path replaces what was there: "/p/Show" / "/Show
    // 01.mkv" would be just "/Show 01.mkv". An empty list, text that is not JSON and an entry that
    // is not a string fall back to the movie's own path.
    for (const Case& c : {
             Case{std::nullopt, "/p/Show"},
             Case{R"(["/Show 01.mkv","/Show 02.mkv"])", "/p/Show/Show 01.mkv"},
             Case{R"(["\\a.mkv"])", "/p/Show/a.mkv"},
             Case{R"([])", "/p/Show"},
             Case{R"(not json)", "/p/Show"},
             Case{R"([1])", "/p/Show"},
         }) {
        EXPECT_EQ(primary_media_path("/p/Show", c.children), c.expected)
            << c.children.value_or("none");
    }
}

TEST(ProbeSourceStamp, NamesPathSizeAndModificationTime) {
    test::TempDir dir("movanith-stamp");
    fs::path file = dir / "a.mkv";
    write_file(file, "12345");
    // UTIME_OMIT leaves the access time alone. The modification time is seconds plus nanoseconds,
    // so 1700000000 and 123456789 join into 1700000000123456789, and the size of 5 is the length
    // of "12345".
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(probe_source_stamp(file), file.native() + ":5:1700000000123456789");

    // Through a link the stamp keeps the link's own path but takes size and time from the target.
    fs::create_symlink(file, dir / "link.mkv");
    EXPECT_EQ(probe_source_stamp(dir / "link.mkv"),
              (dir / "link.mkv").native() + ":5:1700000000123456789");

    // A time before 1970 is stamped as 0 instead of a negative number. The stamp parser accepts no
    // sign before the size, as the next test shows.
    timespec old[2] = {{0, UTIME_OMIT}, {-100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_EQ(probe_source_stamp(file), file.native() + ":5:0");

    // With no file to measure, the stamp is the path alone. In the second name the invalid byte
    // 0xff turns into the three bytes of U+FFFD, which keeps the stamp valid UTF-8.
    EXPECT_EQ(probe_source_stamp(dir / "gone.mkv"), (dir / "gone.mkv").native());
    EXPECT_EQ(probe_source_stamp(dir / "gone\xff.mkv"), (dir / "gone\xef\xbf\xbd.mkv").native());
}

TEST(ProbeStampText, ParsesOnlyAStampOfTheGivenPath) {
    using library::parse_probe_stamp;
    using library::ProbeStamp;
    struct Case {
        std::string text;
        std::string path;
        std::optional<ProbeStamp::FileState> state; // when it parses
        bool parses;
    };
    // After the given path there must be nothing at all, or exactly two unsigned numbers.
    // "/m/a:1:2:3:4" read against "/m/a:1:2" leaves ":3:4", so size 3 and time 4. A missing or
    // empty second number, a plus sign, a third field, a number too large for 64 bits and a
    // different or longer path are each refused.
    for (const Case& c : {
             Case{"/m/a.mkv:5:17", "/m/a.mkv", ProbeStamp::FileState{5, 17}, true},
             Case{"/m/a.mkv", "/m/a.mkv", std::nullopt, true},
             // A path holding ':' and digits is read against the path given, not split.
             Case{"/m/a:1:2", "/m/a:1:2", std::nullopt, true},
             Case{"/m/a:1:2:3:4", "/m/a:1:2", ProbeStamp::FileState{3, 4}, true},
             Case{"/m/a.mkv:5", "/m/a.mkv", std::nullopt, false},
             Case{"/m/a.mkv:5:", "/m/a.mkv", std::nullopt, false},
             Case{"/m/a.mkv:+5:7", "/m/a.mkv", std::nullopt, false},
             Case{"/m/a.mkv:5:7:8", "/m/a.mkv", std::nullopt, false},
             Case{"/m/a.mkv:5:99999999999999999999", "/m/a.mkv", std::nullopt, false},
             Case{"/m/b.mkv:5:7", "/m/a.mkv", std::nullopt, false},
             Case{"/m/a.mkvx:5:7", "/m/a.mkv", std::nullopt, false},
         }) {
        auto parsed = parse_probe_stamp(c.text, c.path);
        ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(parsed->path, c.path);
        // Both sides must agree on having a state before the fields are read, as the block below
        // dereferences the parsed one.
        ASSERT_EQ(parsed->state.has_value(), c.state.has_value()) << c.text;
        if (c.state) {
            EXPECT_EQ(parsed->state->size, c.state->size);
            EXPECT_EQ(parsed->state->mtime_ns, c.state->mtime_ns);
        }
        EXPECT_EQ(parsed->text(), c.text); // the text form gives back what was read
    }
}

// --- Writing and caching against the library ---

class ProbeLibrary : public ::testing::Test {
protected:
    // Opens a new database for each test and adds place 1, to which the movie rows refer. A fatal
    // failure here makes GoogleTest skip the test body, so the tests can use db_ without checking
    // it.
    void SetUp() override {
        fs::create_directories(dir_ / "data");
        auto opened = library::open_library_database(dir_ / "data");
        ASSERT_TRUE(opened) << opened.error().message;
        db_ = *opened;
        place_ = dir_ / "place";
        fs::create_directories(place_);
        sql("INSERT INTO place (id, path) VALUES (1, '" + place_.native() + "')");
    }

    // The lock lasts until this returns, so a probe called next can take it. A failed ASSERT in
    // here leaves this helper only; the calling test carries on.
    void sql(const std::string& statement) {
        auto guard = library::lock_db(*db_);
        ASSERT_TRUE(guard);
        auto ran = guard->connection().exec(statement);
        ASSERT_TRUE(ran) << statement << ": " << ran.error().message;
    }

    // One text (or "NULL") column of the movie row.
    std::string column(std::int64_t id, const std::string& name) {
        // The cast lets numbers and text be compared as strings, so a width of 160 reads "160".
        // The column name is joined into the statement because SQL parameters can stand for values
        // but not for names.
        auto guard = library::lock_db(*db_);
        auto statement = guard->connection().prepare("SELECT CAST(" + name +
                                                     " AS TEXT) FROM movie WHERE id = ?1");
        EXPECT_TRUE(statement);
        (void)statement->bind_int(1, id);
        auto row = statement->step();
        EXPECT_TRUE(row && *row);
        auto value = statement->column_optional_text(0);
        return value && *value ? **value : "NULL";
    }

    fs::path add_clip(const std::string& relative, const test::ClipSpec& spec) {
        // Joined as strings on purpose: relative starts with a slash, and the path operator would
        // then discard place_.
        fs::path file = place_.native() + relative;
        auto copied = test::copy_clip(spec, file);
        EXPECT_TRUE(copied) << (copied ? "" : copied.error().message);
        return file;
    }

    // Members are destroyed in reverse order, so db_ drops its reference to the database before
    // the directory object goes. Keep dir_ declared first.
    test::TempDir dir_{"movanith-probe-db"};
    std::shared_ptr<library::LibraryDb> db_;
    fs::path place_;
};

TEST_F(ProbeLibrary, ProbesOnceAndAnswersFromTheCacheWhileTheFileIsUnchanged) {
    fs::path file = add_clip("/a.mp4", test::h264_aac_mp4());
    sql("INSERT INTO movie (id, relative_path, place_id, title) VALUES (7, '/a.mp4', 1, 'a')");
    // Episode 0 asks for the movie without naming an episode. The row has no verdict yet, so this
    // call has to run ffprobe and fill the columns checked below.
    auto first = probe_and_rate_movie(db_, 7, 0);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "direct");
    EXPECT_EQ(column(7, "playability"), "direct");
    EXPECT_EQ(column(7, "container"), "mp4");
    EXPECT_EQ(column(7, "video_codec"), "h264");
    EXPECT_EQ(column(7, "audio_codec"), "aac");
    EXPECT_EQ(column(7, "width"), "160");
    EXPECT_EQ(column(7, "height"), "120");
    EXPECT_EQ(column(7, "probed_source"), probe_source_stamp(file));
    EXPECT_NE(column(7, "duration"), "NULL");

    // A failing ffprobe proves the second answer is the cached one.
    test::TempDir bin("movanith-probe-bin");
    auto broken = fake_ffprobe(bin, "ffprobe", "echo broken >&2; exit 1");
    auto second = probe_and_rate_movie_with(db_, broken, 7, 0);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, "direct");

    // A stored verdict without a stamp is trusted too.
    sql("UPDATE movie SET probed_source = NULL, playability = 'remux' WHERE id = 7");
    // The stored verdict was changed to "remux" while the file still rates as direct, so this
    // answer can only have come from the row.
    auto third = probe_and_rate_movie_with(db_, broken, 7, 0);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "remux");
}

TEST_F(ProbeLibrary, ChangedFileIsProbedAgainAndLosesItsCover) {
    fs::path file = add_clip("/a.mkv", test::h264_aac_mkv());
    fs::path cover = dir_ / "cover" / "7-old.jpg";
    write_file(cover, "jpeg");
    // The stored stamp gives size 1 and time 1, which the real clip does not have, so the "direct"
    // verdict is stale. Cover, probe time and duration are filled in to show what a change of file
    // clears or replaces.
    sql("INSERT INTO movie (id, relative_path, place_id, title, playability, probed_source, "
        "cover, probed_at, duration) VALUES (7, '/a.mkv', 1, 'a', 'direct', '" +
        file.native() + ":1:1', '" + cover.native() + "', 100, 999)");
    auto rated = probe_and_rate_movie(db_, 7, 0);
    ASSERT_TRUE(rated) << rated.error().message;
    EXPECT_EQ(*rated, "remux");
    EXPECT_EQ(column(7, "playability"), "remux");
    EXPECT_EQ(column(7, "probed_source"), probe_source_stamp(file));
    EXPECT_EQ(column(7, "cover"), "NULL");
    EXPECT_EQ(column(7, "probed_at"), "NULL");
    // SQLite writes a real 999 as "999.0" when cast to text, hence the decimal in the comparison.
    EXPECT_NE(column(7, "duration"), "999.0");
    // Clearing the column is not enough; the old image must also be gone from disk.
    EXPECT_FALSE(fs::exists(cover));
}

TEST_F(ProbeLibrary, UnchangedFileKeepsCoverProbeTimeAndDurationWhenTheProbeHasNone) {
    fs::path file = place_ / "a.mkv";
    write_file(file, "not really video");
    fs::path cover = dir_ / "cover" / "7.jpg";
    write_file(cover, "jpeg");
    std::string stamp = probe_source_stamp(file);
    // The stamp matches the file but no verdict is stored, so the probe still runs. This is the
    // case where a new result is merged into a row whose file has not changed.
    sql("INSERT INTO movie (id, relative_path, place_id, title, probed_source, cover, probed_at, "
        "duration) VALUES (7, '/a.mkv', 1, 'a', '" +
        stamp + "', '" + cover.native() + "', 100, 99.5)");
    test::TempDir bin("movanith-probe-bin");
    auto program = fake_ffprobe(
        bin, "ffprobe",
        R"(echo '{"streams":[{"codec_type":"video","codec_name":"vp9"}],"format":{"duration":"N/A"}}')");
    auto rated = probe_and_rate_movie_with(db_, program, 7, 0);
    ASSERT_TRUE(rated) << rated.error().message;
    EXPECT_EQ(*rated, "remux");
    // The probe reports "N/A", which parses as no duration, so the stored 99.5 stays. The codec
    // columns simply take what the probe found, and NULL for the missing audio.
    EXPECT_EQ(column(7, "duration"), "99.5");
    EXPECT_EQ(column(7, "cover"), cover.native());
    EXPECT_EQ(column(7, "probed_at"), "100");
    EXPECT_EQ(column(7, "video_codec"), "vp9");
    EXPECT_EQ(column(7, "audio_codec"), "NULL");
    EXPECT_TRUE(fs::exists(cover));
}

TEST_F(ProbeLibrary, OnlyThePrimaryEpisodeIsCached) {
    add_clip("/Show/Show 01.mp4", test::h264_aac_mp4());
    add_clip("/Show/Show 02.mkv", test::h264_aac_mkv());
    sql(R"(INSERT INTO movie (id, relative_path, place_id, title, children_json) VALUES)"
        R"( (7, '/Show', 1, 'Show', '["/Show 01.mp4","/Show 02.mkv"]'))");
    // Episodes count from 1, so 2 is Show 02.mkv. Its verdict is returned but not stored, because
    // the row's single set of probe columns describes the primary file.
    auto second = probe_and_rate_movie(db_, 7, 2);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, "remux");
    EXPECT_EQ(column(7, "playability"), "NULL");
    EXPECT_EQ(column(7, "probed_source"), "NULL");

    // Episode 1 is the first child and therefore the primary file, so this result is written, with
    // a stamp that names the episode and not the show's directory.
    auto first = probe_and_rate_movie(db_, 7, 1);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "direct");
    EXPECT_EQ(column(7, "playability"), "direct");
    EXPECT_EQ(column(7, "probed_source"), probe_source_stamp(place_ / "Show" / "Show 01.mp4"));

    // Episode 2 again: probed, not answered from the primary's cache.
    auto again = probe_and_rate_movie(db_, 7, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "remux");
    // Episode 0 means the primary file as well, so it gives the verdict of episode 1.
    auto zero = probe_and_rate_movie(db_, 7, 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, "direct");
}

TEST_F(ProbeLibrary, FailuresNameTheMovieEpisodeOrLock) {
    sql("INSERT INTO movie (id, relative_path, place_id, title) VALUES (7, '/a.mkv', 1, 'a')");
    auto missing = probe_and_rate_movie(db_, 8, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "movie 8 not found");
    auto episode = probe_and_rate_movie(db_, 7, 3);
    ASSERT_FALSE(episode);
    EXPECT_EQ(episode.error().message, "episode 3 not found for movie 7");
    // The row exists but a.mkv was never created, so the failure is ffprobe's own. The row must
    // stay without a stamp, or the failed probe would look like a finished one.
    auto unreadable = probe_and_rate_movie(db_, 7, 0);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(
        unreadable.error().message.rfind("ffprobe failed for " + place_.native() + "/a.mkv: ", 0),
        0u)
        << unreadable.error().message;
    EXPECT_EQ(column(7, "probed_source"), "NULL");
    {
        // The guard's scope ends before the next call, so that call meets a poisoned lock and not
        // one still held. This step comes last because the database refuses the lock from here on.
        auto guard = library::lock_db_mutex(*db_);
        ASSERT_TRUE(guard);
        guard->mark_poisoned();
    }
    auto poisoned = probe_and_rate_movie(db_, 7, 0);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().message, "db lock: poisoned lock: another task failed inside");
}

TEST_F(ProbeLibrary, WriteCheckFollowsTheRowsFileAndStamp) {
    fs::path file = place_ / "a.mkv";
    sql("INSERT INTO movie (id, relative_path, place_id, probed_source) VALUES "
        "(7, '/a.mkv', 1, 'old'), (8, '/b.mkv', 1, NULL)");
    std::string p = file.native();
    struct Case {
        std::int64_t id;
        std::optional<fs::path> probed;
        std::optional<std::string> expected;
        std::string stamp;
        bool allowed;
    };
    // A write is allowed when the row's file is the probed path, its stored stamp equals the
    // expected one (none matching NULL) and the new stamp parses against that path. Paths are
    // compared as written, so "./a.mkv" is refused though it names the same file. A stamp of the
    // path alone is accepted, while "10:2x" is not. Row 9 does not exist and is refused without an
    // error.
    for (const Case& c : {
             Case{7, file, "old", p + ":10:20", true},
             Case{7, file, "other", p + ":10:20", false},
             Case{7, file, std::nullopt, p + ":10:20", false},
             Case{7, file, "old", p, true},
             Case{7, place_ / "b.mkv", "old", p + ":10:20", false},
             Case{7, place_ / "." / "a.mkv", "old", p + ":10:20", false},
             Case{7, file, "old", p + ":10:2x", false},
             Case{7, file, "old", p + "x:10:20", false},
             Case{7, file, "old", "/elsewhere.mkv:1:2", false},
             Case{8, place_ / "b.mkv", std::nullopt, (place_ / "b.mkv").native() + ":1:2", true},
             Case{9, std::nullopt, std::nullopt, "/x:1:2", false},
             // The backfill's check: no probed file, stored stamp absent or already the new one.
             Case{7, std::nullopt, std::nullopt, p + ":10:20", false},
             Case{8, std::nullopt, std::nullopt, (place_ / "b.mkv").native() + ":1:2", true},
         }) {
        auto guard = library::lock_db(*db_);
        // A case with neither a probed path nor an expected stamp goes to the backfill check; one
        // of the two is enough to choose the ordinary check.
        auto allowed =
            c.probed || c.expected
                ? probe_write_allowed(guard->connection(), c.id, c.probed, c.expected, c.stamp)
                : backfill_probe_write_allowed(guard->connection(), c.id, c.stamp);
        ASSERT_TRUE(allowed) << allowed.error().message;
        EXPECT_EQ(*allowed, c.allowed) << c.id << " " << c.stamp;
    }
    {
        auto guard = library::lock_db(*db_);
        // Run through the guard already held here, since the sql helper would try to take the same
        // lock again. Row 7 was refused for this stamp while it held "old"; now that the stored
        // stamp equals the new one, the backfill may write.
        ASSERT_TRUE(guard->connection().exec("UPDATE movie SET probed_source = '" + p +
                                             ":10:20' WHERE id = 7"));
        auto same = backfill_probe_write_allowed(guard->connection(), 7, p + ":10:20");
        ASSERT_TRUE(same);
        EXPECT_TRUE(*same);
    }
}

TEST_F(ProbeLibrary, ConcurrentProbesOfOneFileBothSucceed) {
    fs::path file = add_clip("/a.mp4", test::h264_aac_mp4());
    sql("INSERT INTO movie (id, relative_path, place_id, title) VALUES (7, '/a.mp4', 1, 'a')");
    // Each thread writes its own element, and the results are read after both joins, so the array
    // needs no lock.
    util::Result<std::string> results[2];
    std::thread a([&]() { results[0] = probe_and_rate_movie(db_, 7, 0); });
    std::thread b([&]() { results[1] = probe_and_rate_movie(db_, 7, 0); });
    a.join();
    b.join();
    // Either thread may find that the other stored its stamp first. Both must still report the
    // verdict, whichever of them wrote the row.
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, "direct");
    }
    EXPECT_EQ(column(7, "probed_source"), probe_source_stamp(file));
}

TEST_F(ProbeLibrary, ProbeTaskRunsOnTheBlockingPool) {
    add_clip("/a.mkv", test::h264_aac_mkv());
    sql("INSERT INTO movie (id, relative_path, place_id, title) VALUES (7, '/a.mkv', 1, 'a')");
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    // The coroutines do not start until io.run() below, which then returns when both have
    // finished, so the get() calls after it do not wait.
    auto future =
        boost::asio::co_spawn(io, probe_movie_task(pool, db_, 7, 0), boost::asio::use_future);
    auto missing =
        boost::asio::co_spawn(io, probe_movie_task(pool, db_, 99, 0), boost::asio::use_future);
    io.run();
    auto rated = future.get();
    ASSERT_TRUE(rated) << rated.error().message;
    // There are two layers of result: the outer one tells whether the task ran to its end, the
    // inner one whether the probe succeeded. Hence the double dereference for the verdict.
    ASSERT_TRUE(*rated) << rated->error().message;
    EXPECT_EQ(**rated, "remux");
    // The probe's own failure comes back from a task that completed.
    auto failed = missing.get();
    ASSERT_TRUE(failed) << failed.error().message;
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().message, "movie 99 not found");
    pool.join();
}

} // namespace
} // namespace movanith::media
