// Cast play against real receiver peers and the real LAN router: which media each kind of
// receiver is given, that the URL it gets really serves the file or the HLS stream, and what a
// play does to the session, the previous receiver, the bus and the poller.

#include "cast/chromecast/control.hpp"
#include "cast/session/controls.hpp"
#include "cast/session/play.hpp"
#include "cast/session/session_fixture.hpp"
#include "media/transcode/hls_session.hpp"
#include "support/gate.hpp"
#include "support/hls_clips.hpp"
#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movanith::session {
namespace {

using namespace std::chrono_literals;
using test::ReceiverPeer;

// Registered while globals are initialized, hence before RUN_ALL_TESTS calls the environment's
// SetUp. GoogleTest takes ownership of the object, so nothing here deletes it; the variable exists
// to give the call a place to run.
const auto* const tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

std::string name_of(cast::CastProtocol protocol) {
    return std::string(cast::cast_protocol_name(protocol));
}

// Conversions on the steady clock, without the pacer thread.
const transcode::HlsTuning no_pacer{.now = {}, .playlist_wait = 8000ms, .start_pacer = false};

// Shared steps of the play tests: play() runs a whole play to its end on the calling thread,
// fetch() asks the same router for the URL the receiver was handed, and hls_table_empty() tells
// whether a conversion was left running.
class CastPlayTest : public ::testing::Test {
protected:
    // The HLS sessions are kept in a table of the process and not in a SessionFixture, so a
    // conversion left by one test would still be there for hls_table_empty() in the next.
    void TearDown() override { transcode::stop_all_hls_sessions(); }

    // Passes the address and capability of the fixture's own router, which is what lets fetch()
    // follow the URL afterwards. Episode 0 means the single file, or the first episode of a list.
    static cast::CastResult play(test::SessionFixture& f, const cast::CastDevice& device,
                                 std::int64_t movie, std::int64_t episode = 0) {
        return test::run_io(cast_play_session(f.hub, f.db, f.bus, f.pool, f.server_address(),
                                              f.media_capability(), device.id, movie, episode,
                                              no_pacer));
    }

    // The URL's path, fetched from the router that served it to the receiver.
    static std::optional<test::HttpReply> fetch(test::SessionFixture& f, const std::string& url) {
        const std::string origin = "http://127.0.0.1:" + util::format_uint(f.lan.port());
        // The slash behind the port is part of the check, so that port 80 does not match a URL
        // with port 8080. What follows the origin, slash included, is the request target.
        EXPECT_TRUE(url.starts_with(origin + "/")) << url;
        return test::http_exchange(f.lan.port(), test::get_request(url.substr(origin.size())));
    }

    static bool hls_table_empty() { return transcode::lock_hls_sessions()->empty(); }
};

// Follows a play from the library row to the bytes served: the mode chosen, the URL the receiver
// was told, an actual fetch of that URL, and then the state, counter, wake and event the play
// leaves behind.
TEST_F(CastPlayTest, EachReceiverGetsAUrlThatServesItsMedia) {
    struct Case {
        cast::CastProtocol protocol;
        test::ClipSpec clip;
        std::optional<std::string> stored_playability; // as an earlier probe left it
        std::string mode;
    };
    // The same H.264 and AAC in an MKV goes to AirPlay as it is but is remuxed for the Chromecast,
    // while in an MP4 the Chromecast takes it directly. The two stored ratings would call for a
    // conversion if they counted for DLNA or AirPlay.
    const std::vector<Case> cases = {
        {cast::CastProtocol::Dlna, test::h264_aac_mp4(), std::nullopt, "direct"},
        {cast::CastProtocol::AirPlay, test::h264_aac_mp4(), std::nullopt, "direct"},
        // Never probed and never converted for a renderer or AirPlay, whatever the rating.
        {cast::CastProtocol::Dlna, test::mpeg4_mkv(), "transcode", "direct"},
        {cast::CastProtocol::AirPlay, test::h264_aac_mkv(), "remux", "direct"},
        {cast::CastProtocol::Chromecast, test::h264_aac_mp4(), std::nullopt, "direct"},
        {cast::CastProtocol::Chromecast, test::h264_aac_mkv(), std::nullopt, "remux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c.protocol) + " " + c.clip.extension + " " + c.mode);
        test::SessionFixture f;
        ReceiverPeer peer(c.protocol, "TV", {"none", nlohmann::json::object(), true});
        f.add_device(peer.device());
        const std::string name = "clip." + c.clip.extension;
        const std::int64_t movie = f.add_clip_movie(c.clip, name);
        if (c.stored_playability) {
            // No WHERE clause is needed, as this round has added a single movie.
            f.exec("UPDATE movie SET playability = '" + *c.stored_playability + "'");
        }
        // Set before the play to show that the volume is carried into the new session, while the
        // rest is filled in anew.
        cast::lock_cast_state(f.hub)->volume = 0.6;

        auto played = play(f, peer.device(), movie);
        ASSERT_TRUE(played) << played.error().text;

        const cast::CastState state = cast::cast_state_snapshot(f.hub);
        EXPECT_EQ(state.mode, c.mode);
        const auto url = peer.loaded_url();
        ASSERT_TRUE(url);
        // In direct mode the URL names the file itself and no conversion may exist. Otherwise it
        // names the HLS session whose id the state holds.
        if (c.mode == "direct") {
            EXPECT_EQ(*url,
                      cast_media_url(f.server_address(), f.media_capability(), f.films() / name));
            EXPECT_FALSE(state.hls_session_id);
            EXPECT_TRUE(hls_table_empty());
        } else {
            ASSERT_TRUE(state.hls_session_id);
            EXPECT_EQ(*url, cast_stream_url(f.server_address(), f.media_capability(),
                                            *state.hls_session_id));
            EXPECT_TRUE(url->ends_with("/master.m3u8"));
        }
        // Both Chromecast rows come without a stored rating, so the file has to be examined before
        // a mode can be chosen.
        EXPECT_EQ(f.was_probed(movie), c.protocol == cast::CastProtocol::Chromecast);
        // Matching the expected text is not enough, since the router could still refuse the URL;
        // fetching it shows that it leads to the media.
        const auto reply = fetch(f, *url);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_FALSE(reply->body.empty());
        if (c.protocol == cast::CastProtocol::Chromecast) {
            // The receiver itself fetched what it was given.
            EXPECT_TRUE(peer.chromecast().wait_until([](const auto& events) {
                return std::any_of(events.begin(), events.end(), [](const nlohmann::json& e) {
                    return e.value("event", "") == "fetched" && e.value("status", 0) == 200;
                });
            }));
        }

        // The HLS session id is the one field copied from the state under test, because its value
        // arises during the play. It was checked against the URL above.
        cast::CastState expected = cast::initial_cast_state();
        expected.device_id = peer.device().id;
        expected.device_name = "TV";
        expected.movie_id = movie;
        expected.title = "Title";
        expected.playing = true;
        expected.volume = 0.6;
        expected.mode = c.mode;
        expected.hls_session_id = state.hls_session_id;
        EXPECT_EQ(*played, expected);
        EXPECT_EQ(state, expected);
        EXPECT_EQ(f.hub.session_counter.load(), 1u);
        // Taking the wake also uses it up; that it was there shows that the play woke the poller.
        EXPECT_TRUE(f.hub.poller_wake.try_take());
        const auto events = f.cast_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], test::cast_event_json(expected));
        // Ends this round's conversion while its source file still exists. The fixture goes away
        // at the end of the round, earlier than TearDown runs.
        transcode::stop_all_hls_sessions();
    }
}

// Adds the two steps of the resume tests: bringing a cast to a paused position through the
// ordinary controls, and asking the Cast receiver directly, so that the hub's state is not taken
// at its word.
class CastResumeTest : public CastPlayTest {
protected:
    // Seeks first and pauses second, so the cast rests at the given position. The peer sees two
    // operations, which the numbers passed to commands() in the tests below include.
    static void pause_at(test::SessionFixture& f, const cast::CastDevice& device, double position) {
        auto sought = test::run_io(
            cast_control(f.hub, *f.db, f.bus, f.pool, device.id, cast::CastAction::seek(position)));
        ASSERT_TRUE(sought) << sought.error().text;
        auto paused = test::run_io(
            cast_control(f.hub, *f.db, f.bus, f.pool, device.id, cast::CastAction::pause()));
        ASSERT_TRUE(paused) << paused.error().text;
    }

    // What the Cast v2 receiver itself says of its media (through a connection of its own).
    static std::optional<chromecast::ChromecastStatus> receiver_status(ReceiverPeer& peer) {
        auto status = chromecast::chromecast_status("127.0.0.1", peer.chromecast().port());
        // The message asks for error() just when the call failed, so it is not read from a result
        // that holds a value.
        EXPECT_TRUE(status) << (status ? "" : status.error().text);
        return status ? std::optional(*status) : std::nullopt;
    }
};

// A play of the same movie on the same device is a resume when the cast is paused. One command
// goes out in place of a new load, and position 55.0, the mode and the session are kept.
TEST_F(CastResumeTest, PlayOnAPausedCastGoesOnWhereItPaused) {
    const test::ProtocolCommands resume_commands{{"Play"}, {"PLAY"}, {"/rate?value=1.0"}};
    for (const cast::CastProtocol protocol : test::all_protocols) {
        SCOPED_TRACE(name_of(protocol));
        test::SessionFixture f;
        ReceiverPeer peer(protocol, "TV", {"none"});
        f.add_device(peer.device());
        const std::int64_t movie = f.add_clip_movie(test::h264_aac_mp4(), "a.mp4");
        ASSERT_TRUE(play(f, peer.device(), movie));
        pause_at(f, peer.device(), 55.0);
        const std::size_t sent_before = peer.commands(3).size(); // load, seek, pause
        const cast::CastState paused = cast::cast_state_snapshot(f.hub);
        // Reading the events also clears them, so this drops those of the load, seek and pause,
        // and the check below sees the resume's event alone.
        f.cast_events();
        (void)f.hub.poller_wake.try_take();
        const std::uint64_t controls = f.hub.control_counter.load();

        auto resumed = play(f, peer.device(), movie);
        ASSERT_TRUE(resumed) << resumed.error().text;

        // Four operations by now: the three counted above and the resume.
        const auto sent = peer.commands(4);
        // Guards the iterator below, since begin() + sent_before beyond the end would be undefined
        // behaviour.
        ASSERT_GE(sent.size(), sent_before);
        EXPECT_EQ(std::vector<std::string>(sent.begin() + sent_before, sent.end()),
                  resume_commands.of(protocol));
        // Copied from the paused state with one flag changed, so a resume that touched position,
        // title or volume would fail the comparison.
        cast::CastState expected = paused;
        expected.playing = true;
        EXPECT_EQ(*resumed, expected);
        EXPECT_EQ(cast::cast_state_snapshot(f.hub), expected);
        // The same session goes on; a poll that saw it paused is dropped.
        EXPECT_EQ(f.hub.session_counter.load(), 1u);
        EXPECT_GT(f.hub.control_counter.load(), controls);
        EXPECT_TRUE(f.hub.poller_wake.try_take());
        EXPECT_EQ(f.cast_events(), std::vector{test::cast_event_json(expected)});
        if (protocol == cast::CastProtocol::Chromecast) {
            const auto status = receiver_status(peer);
            ASSERT_TRUE(status);
            EXPECT_TRUE(status->playing);
            // A lower bound and not an exact value, because playback goes on between the resume
            // and this question.
            EXPECT_GE(status->position_secs, 55.0);
        }
        // Still one session: the controls of the pages act on it.
        EXPECT_TRUE(test::run_io(cast_control(f.hub, *f.db, f.bus, f.pool, peer.device().id,
                                              cast::CastAction::pause())));
    }
}

// The resume is tried first and refused, as the receiver has nothing loaded any more. The play
// then loads the media and seeks to the stored 55.0. That makes a new session, so the counter goes
// from 1 to 2, where a plain resume leaves it at 1.
TEST_F(CastResumeTest, AReceiverThatDroppedTheMediaIsLoadedAgainAtThePausedPosition) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::Chromecast, "TV", {"none"});
    f.add_device(peer.device());
    const std::int64_t movie = f.add_clip_movie(test::h264_aac_mp4(), "a.mp4");
    ASSERT_TRUE(play(f, peer.device(), movie));
    pause_at(f, peer.device(), 55.0);
    // Another sender ends the media session while the cast is paused.
    auto stopped = chromecast::chromecast_stop("127.0.0.1", peer.chromecast().port());
    ASSERT_TRUE(stopped) << stopped.error().text;
    // Load, seek, pause and the other sender's stop make four operations.
    const std::size_t sent_before = peer.commands(4).size();

    // Captured around the second play alone, so the whole text can be compared with the one line
    // that reports the fallback.
    testing::internal::CaptureStderr();
    auto resumed = play(f, peer.device(), movie);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resumed) << resumed.error().text;
    EXPECT_EQ(err, "cast resume refused, loading the media again: chromecast: nothing loaded\n");

    // The refused resume was one more operation, then the load and the seek.
    const auto sent = peer.commands(7);
    // Three more operations bring the total to 7, but the refused resume adds no command to the
    // log, so two entries follow the earlier ones.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + sent_before, sent.end()),
              (std::vector<std::string>{"LOAD", "SEEK"}));
    EXPECT_TRUE(resumed->playing);
    EXPECT_EQ(resumed->position_secs, 55.0);
    EXPECT_EQ(f.hub.session_counter.load(), 2u);
    const auto status = receiver_status(peer);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->playing);
    EXPECT_GE(status->position_secs, 55.0);
}

// Every row leaves a cast paused at 55.0 and then plays something that does not match it in title,
// episode or device. The old position must not leak into the new session.
TEST_F(CastResumeTest, APlayOfOtherMediaOrOnAnotherDeviceLoadsFromTheStart) {
    struct Case {
        std::string name;
        std::int64_t episode_paused; // of the show; -1: the single movie is paused
        bool other_device;
        bool single_played;
        std::int64_t episode_played;
    };
    // The first two rows pause episode 1 of the show on A and stay there. The third pauses the
    // single movie on A and plays that same movie on B, so there the device is the one difference.
    const std::vector<Case> cases = {
        {"another title", 1, false, true, 0},
        {"another episode", 1, false, false, 2},
        {"another device", -1, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SessionFixture f;
        ReceiverPeer a(cast::CastProtocol::AirPlay, "A");
        ReceiverPeer b(cast::CastProtocol::AirPlay, "B");
        f.add_device(a.device());
        f.add_device(b.device());
        ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), f.films() / "show" / "e1.mp4"));
        ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), f.films() / "show" / "e2.mp4"));
        // The list in the last argument names the episode files relative to the show's folder,
        // which is why the two clips were copied under show first.
        const std::int64_t show =
            f.add_movie(f.films().string(), "/show", "Show", R"(["/e1.mp4","/e2.mp4"])");
        const std::int64_t single = f.add_clip_movie(test::h264_aac_mp4(), "single.mp4");
        // The -1 in the table is a marker for the single movie and is replaced by episode 0 when
        // that movie is played.
        const bool single_paused = c.episode_paused < 0;
        ASSERT_TRUE(play(f, a.device(), single_paused ? single : show,
                         single_paused ? 0 : c.episode_paused));
        pause_at(f, a.device(), 55.0);

        const ReceiverPeer& target = c.other_device ? b : a;
        auto played = play(f, target.device(), c.single_played ? single : show, c.episode_played);
        ASSERT_TRUE(played) << played.error().text;
        // A resume, or the fallback that seeks after loading, would give 55.0 here.
        EXPECT_EQ(played->position_secs, 0.0);
        EXPECT_TRUE(played->playing);
        EXPECT_EQ(played->device_id, target.device().id);
        // One for each of the two plays; the seek and the pause in between do not count.
        EXPECT_EQ(f.hub.session_counter.load(), 2u);
        const auto on_a = a.commands();
        // On a change of device B is loaded and A is told to stop. On the same device the load
        // takes the place of the old media, so A's last command is the load itself.
        if (c.other_device) {
            EXPECT_EQ(b.commands(), std::vector<std::string>{"/play"});
            EXPECT_EQ(on_a.back(), "/stop");
        } else {
            EXPECT_EQ(on_a.back(), "/play");
            // The AirPlay load carries its start position in the body, so this shows that the
            // receiver itself was told to begin at 0.
            EXPECT_TRUE(a.airplay().requests().back().body.ends_with("Start-Position: 0\n"));
        }
    }
}

// Each path piece is encoded by itself and joined with slashes. A space becomes %20, other
// characters go byte by byte as UTF-8, and the invalid byte FF turns into the replacement
// character, %EF%BF%BD. Empty, single-dot and double-dot pieces are dropped without going up a
// folder, so /a/./b/../c.mkv gives a/b/c.mkv.
TEST(CastMediaUrl, PathPiecesBecomeEncodedSegments) {
    const CastServerAddress address(boost::asio::ip::make_address_v4("192.0.2.7"), 8080);
    const std::string origin = "http://192.0.2.7:8080/cast-media/CAP/";
    const struct {
        std::string path;
        std::string segments;
    } cases[] = {
        {"/films/A b.mkv", "films/A%20b.mkv"},
        {"/f/#1 50% \"q\" <x> ?.mkv", "f/%231%2050%25%20%22q%22%20%3Cx%3E%20%3F.mkv"},
        {"/f/back\\slash`{}.mkv", "f/back%5Cslash%60%7B%7D.mkv"},
        {"/f/[a]^|&;=+@!$'(),~:.mkv", "f/[a]^|&;=+@!$'(),~:.mkv"},
        {"/f/caf\xC3\xA9 \xE6\x9D\xB1.mkv", "f/caf%C3%A9%20%E6%9D%B1.mkv"},
        {"/f/\x01\x1F\x7F.mkv", "f/%01%1F%7F.mkv"},
        {"/f/\xFF.mkv", "f/%EF%BF%BD.mkv"},
        {"/a/./b/../c.mkv", "a/b/c.mkv"},
        {"//double//slash/", "double/slash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cast_media_url(address, "CAP", c.path), origin + c.segments);
    }
    EXPECT_EQ(cast_stream_url(address, "CAP", "s1"),
              "http://192.0.2.7:8080/cast-stream/CAP/s1/master.m3u8");
}

// The table above fixes the text of the URLs; here the router has to decode them back to the same
// files on disk.
TEST(CastMediaUrl, UnusualFileNamesRoundTripThroughTheReceiverRoute) {
    test::SessionFixture f;
    const std::vector<std::string> names = {
        "A b & c #1 50%.mp4",
        "\xC3\xBCn\xC3\xAF \xE6\x9D\xB1\xE4\xBA\xAC.mp4",
        "back\\slash `{}\".mp4",
        "brackets [x] ^|.mp4",
        "q?.mp4",
        "<lt> 'quote'.mp4",
        "+plus=;,@!$().mp4",
    };
    // The unusual names below get no library entry of their own; this plain file is the one movie
    // added.
    f.add_clip_movie(test::h264_aac_mp4(), "plain.mp4");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The folder name holds a space too, so a segment before the last one also needs encoding.
        ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), f.films() / "sub dir" / name));
        const auto url =
            cast_media_url(f.server_address(), f.media_capability(), f.films() / "sub dir" / name);
        const std::string origin = "http://127.0.0.1:" + util::format_uint(f.lan.port());
        const auto reply =
            test::http_exchange(f.lan.port(), test::get_request(url.substr(origin.size())));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        // Equal sizes show that the file came back whole, and not cut short.
        EXPECT_EQ(reply->body.size(), std::filesystem::file_size(f.films() / "sub dir" / name));
    }
}

// The three plays run in one session fixture on one receiver, so each follows a cast that is still
// playing. The state must name the episode really played, the file behind it and the title the
// receiver is shown.
TEST_F(CastPlayTest, EpisodesAndTitles) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::Dlna, "TV");
    f.add_device(peer.device());
    ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), f.films() / "show" / "e1.mp4"));
    ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), f.films() / "show" / "e2.mp4"));
    // Stored without a title, which is why the first two rows expect the fixed fallback title.
    const std::int64_t show =
        f.add_movie(f.films().string(), "/show", std::nullopt, R"(["/e1.mp4","/e2.mp4"])");
    const std::int64_t single = f.add_clip_movie(test::h264_aac_mp4(), "single.mp4");
    // movie and episode are what the caller asks for, while effective is what the session reports:
    // asking for 0 gives 1 for the list but stays 0 for the single file.
    const struct {
        std::string name;
        std::int64_t movie;
        std::int64_t episode;
        std::int64_t effective;
        std::string file;
        std::string title;
    } cases[] = {
        {"episode 0 of a list is its first", show, 0, 1, "show/e1.mp4", "Movanith"},
        {"episode 2", show, 2, 2, "show/e2.mp4", "Movanith"},
        {"a single file is episode 0", single, 0, 0, "single.mp4", "Title"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto played = play(f, peer.device(), c.movie, c.episode);
        ASSERT_TRUE(played) << played.error().text;
        EXPECT_EQ(played->episode, c.effective);
        EXPECT_EQ(played->title, c.title);
        EXPECT_EQ(peer.loaded_url(),
                  cast_media_url(f.server_address(), f.media_capability(), f.films() / c.file));
        // The receiver is told the title in the item's metadata.
        const auto requests = peer.renderer().requests();
        // The metadata is XML carried as text inside another XML document, so its angle brackets
        // arrive escaped. It travels in the last request but one, since the DLNA load ends with a
        // further request.
        EXPECT_NE(requests[requests.size() - 2].body.find("dc:title&gt;" + c.title + "&lt;"),
                  std::string::npos);
    }
    // Nothing of the session changes for an episode the movie does not have.
    const cast::CastState before = cast::cast_state_snapshot(f.hub);
    f.cast_events();
    // The list has two episodes, so 3 is the first number beyond it.
    auto beyond = play(f, peer.device(), show, 3);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), cast::CastError::episode_not_found(show, 3));
    EXPECT_EQ(cast::cast_state_snapshot(f.hub), before);
    EXPECT_TRUE(f.cast_events().empty());
}

// The rows fail at different depths, from the device lookup to the receiver's answer to the load,
// and must leave the same untouched hub behind. The old TV is casting throughout, so a stop sent
// too early would show in its log.
TEST_F(CastPlayTest, FailuresChangeNothingAnywhere) {
    test::SessionFixture f;
    ReceiverPeer casting(cast::CastProtocol::AirPlay, "Old TV");
    ReceiverPeer refusing(cast::CastProtocol::AirPlay, "Refusing TV");
    refusing.airplay().set_scenario(test::AirPlayScenario::answer(500));
    ReceiverPeer chromecast(cast::CastProtocol::Chromecast, "Cast TV");
    f.add_device(casting.device());
    f.add_device(refusing.device());
    f.add_device(chromecast.device());
    const std::int64_t direct = f.add_clip_movie(test::h264_aac_mp4(), "a.mp4");
    const std::int64_t transcode = f.add_clip_movie(test::mpeg4_mkv(), "b.mkv");
    // With this setting off, the clip that the Chromecast cannot take as it is gets refused, and
    // no conversion is started.
    f.exec("INSERT INTO config (key, value) VALUES ('hw_accel', 'off')");
    f.set_casting(casting.device(), direct, 40.0);
    const cast::CastState before = cast::cast_state_snapshot(f.hub);
    f.cast_events();

    struct Case {
        std::string name;
        std::string device;
        std::int64_t movie;
        bool server = true;
        // Compared as a whole, so the kind and the text of the error both have to match.
        cast::CastError error;
    };
    const std::vector<Case> cases = {
        {"unknown device", "dlna:gone", direct, true,
         cast::CastError::device_not_found("dlna:gone")},
        {"no LAN server", casting.device().id, direct, false,
         cast::CastError::server_not_running()},
        {"unknown movie", casting.device().id, 999, true, cast::CastError::movie_not_found(999)},
        {"conversion turned off", chromecast.device().id, transcode, true,
         cast::CastError::unsupported(std::string(cast::transcode_disabled_cast_message))},
        {"receiver refuses the load", refusing.device().id, direct, true,
         cast::CastError::protocol("airplay HTTP 500")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called directly because play() fills in the fixture's address, while one row needs an
        // empty one to stand for a LAN server that is not running.
        auto played = test::run_io(cast_play_session(
            f.hub, f.db, f.bus, f.pool, c.server ? std::optional(f.server_address()) : std::nullopt,
            f.media_capability(), c.device, c.movie, 0, no_pacer));
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error(), c.error);
        // Checked inside the loop, so that a row which leaves something behind is named by its
        // trace, and the next row starts from the same state.
        EXPECT_EQ(cast::cast_state_snapshot(f.hub), before);
        EXPECT_EQ(f.hub.session_counter.load(), 0u);
        EXPECT_TRUE(f.cast_events().empty());
        EXPECT_FALSE(f.hub.poller_wake.try_take());
        // Each failure has to give the hub back, or the next row's play would wait for it.
        EXPECT_TRUE(f.hub.operation_lock.try_lock().owns_lock());
    }
    // The session of the old receiver kept running there; the Cast receiver was never told.
    EXPECT_TRUE(casting.commands().empty());
    EXPECT_TRUE(chromecast.commands().empty());
    EXPECT_TRUE(hls_table_empty());
}

// A link out of the library folder is refused for conversion both when it was recorded as a link
// and when it took the place of an ordinary file later. The refusal comes before the receiver is
// contacted.
TEST_F(CastPlayTest, AFileLeadingOutOfThePlacesIsNeverConverted) {
    test::SessionFixture f;
    ReceiverPeer chromecast(cast::CastProtocol::Chromecast, "Cast TV");
    f.add_device(chromecast.device());
    test::TempDir outside("movanith-outside");
    ASSERT_TRUE(test::copy_clip(test::h264_aac_mkv(), outside / "film.mkv"));
    // Linked into the place before it was added, as the scan records a link it follows.
    std::filesystem::create_directories(f.films());
    std::filesystem::create_symlink(outside / "film.mkv", f.films() / "linked.mkv");
    const std::int64_t linked = f.add_movie(f.films().string(), "/linked.mkv");
    // Added and rated as a file of the place, then swapped for such a link.
    const std::int64_t swapped = f.add_clip_movie(test::h264_aac_mkv(), "swapped.mkv");
    // Without a WHERE clause this rates both movies, so each play below finds a stored rating.
    f.exec("UPDATE movie SET playability = 'remux'");
    // Removed first, because create_symlink fails when the path already exists.
    std::filesystem::remove(f.films() / "swapped.mkv");
    std::filesystem::create_symlink(outside / "film.mkv", f.films() / "swapped.mkv");
    f.cast_events();

    for (const std::int64_t movie : {linked, swapped}) {
        SCOPED_TRACE(movie);
        auto played = play(f, chromecast.device(), movie);
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error(),
                  cast::CastError::protocol(std::string(cast::file_refused_cast_message)));
        EXPECT_TRUE(hls_table_empty());
        // No cast was set up in this test, so an untouched hub still holds the initial state.
        EXPECT_EQ(cast::cast_state_snapshot(f.hub), cast::initial_cast_state());
        EXPECT_TRUE(f.cast_events().empty());
    }
    EXPECT_TRUE(chromecast.commands().empty());
}

// A play needs the library to find the movie's file, so a poisoned lock ends it before the
// receiver is sent anything. The error puts the step in front of the lock's own text.
TEST_F(CastPlayTest, APoisonedLibraryLockIsAProtocolFailure) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
    f.add_device(peer.device());
    const std::int64_t movie = f.add_clip_movie(test::h264_aac_mp4(), "a.mp4");
    library::lock_db(*f.db)->mark_poisoned();
    auto played = play(f, peer.device(), movie);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), cast::CastError::protocol(std::string("db lock: ") +
                                                        std::string(library::poisoned_lock_text)));
    EXPECT_TRUE(peer.commands().empty());
}

// Both receivers write into one log, which is the way to see the order between them; their
// separate command lists could not show it.
TEST_F(CastPlayTest, TheNewReceiverLoadsBeforeThePreviousOneIsStopped) {
    test::SessionFixture f;
    // Declared before the peers, whose handlers refer to this and to the log: locals are destroyed
    // in reverse order, so both outlive the handlers.
    std::mutex mutex;
    std::vector<std::string> order;
    ReceiverPeer a(cast::CastProtocol::AirPlay, "A");
    ReceiverPeer b(cast::CastProtocol::AirPlay, "B");
    for (auto* peer : {&a, &b}) {
        const std::string name = peer->device().name;
        // The name is captured by value, as it ends with the loop round while the handler lives
        // on. The lock inside is needed because the peers answer while the test thread is busy in
        // play().
        peer->airplay().on_request([&, name](const test::AirPlayRequest& request) {
            std::lock_guard lock(mutex);
            order.push_back(name + " " + request.target);
        });
        f.add_device(peer->device());
    }
    const std::int64_t movie = f.add_clip_movie(test::h264_aac_mp4(), "a.mp4");
    ASSERT_TRUE(play(f, a.device(), movie));
    // Again on the same device: loaded anew, nothing stopped.
    ASSERT_TRUE(play(f, a.device(), movie));
    auto on_b = play(f, b.device(), movie);
    ASSERT_TRUE(on_b) << on_b.error().text;
    EXPECT_EQ(on_b->device_id, b.device().id);
    std::lock_guard lock(mutex);
    // The load on B comes before the stop on A, so a receiver that refuses the load leaves the old
    // cast running.
    EXPECT_EQ(order, (std::vector<std::string>{"A /play", "A /play", "B /play", "A /stop"}));
    // Three plays count as three sessions, the repeated one on A included, since that cast was not
    // paused and was loaded anew.
    EXPECT_EQ(f.hub.session_counter.load(), 3u);
}

// The second play runs on its own thread and keeps the hub while the receiver holds back its
// answer. The pause is started in that gap, so it belongs to the first movie's session and must
// not reach the second.
TEST_F(CastPlayTest, AControlWaitingBehindAPlayOfAnotherMovieFails) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
    f.add_device(peer.device());
    const std::int64_t first = f.add_clip_movie(test::h264_aac_mp4(), "a.mp4");
    const std::int64_t second = f.add_clip_movie(test::h264_aac_mp4(), "b.mp4");
    ASSERT_TRUE(play(f, peer.device(), first));

    // The receiver holds its answer to the second load until the control waits for the hub.
    test::Gate loading;
    test::Gate release;
    peer.airplay().on_request(
        [loading = loading.pass(), released = release.pass()](const test::AirPlayRequest& request) {
            // The load alone is held back. The first movie's load is already over, because this
            // handler is installed after it.
            if (request.target == "/play") {
                loading.open();
                // The wait has a limit, so a receiver that is not released does not hang the test
                // for good.
                released.wait(std::chrono::minutes(3));
            }
        });
    // play() blocks until the receiver answers, so it needs a thread while this one starts the
    // control.
    std::thread player([&] { ASSERT_TRUE(play(f, peer.device(), second)); });
    if (!loading.wait()) {
        // Receiver released and thread joined before FAIL returns; a thread still joinable when it
        // is destroyed would end the program.
        release.open();
        player.join();
        FAIL() << "the receiver got no second load within 60 s";
    }

    boost::asio::io_context io;
    auto control = boost::asio::co_spawn(
        io, cast_control(f.hub, *f.db, f.bus, f.pool, peer.device().id, cast::CastAction::pause()),
        boost::asio::use_future);
    // poll() comes back once nothing is ready, where run() would block here on a hub that is freed
    // only after the release below.
    io.poll(); // runs the control up to its wait for the hub
    // Must follow the poll: a control that started after the play had finished would count as part
    // of the new session and pause it.
    release.open();
    io.run();
    player.join();

    auto result = control.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cast::CastError::session_changed());
    EXPECT_EQ(cast::cast_state_snapshot(f.hub).movie_id, second);
    EXPECT_TRUE(cast::cast_state_snapshot(f.hub).playing);
    // The rate of 0.0 is AirPlay's pause command, so its absence shows that the second movie was
    // not paused on the receiver either.
    for (const auto& request : peer.airplay().requests()) {
        EXPECT_NE(request.target, "/rate?value=0.0");
    }
}

// The play waits for the hub before it contacts the receiver or changes the session, so a
// cancelled wait leaves no trace. No cast was running, hence the comparison with the initial
// state.
TEST_F(CastPlayTest, APlayWhoseWaitForTheHubWasCancelledEndsThere) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
    f.add_device(peer.device());
    const std::int64_t movie = f.add_clip_movie(test::h264_aac_mp4(), "a.mp4");
    auto played = test::run_with_lock_wait_cancelled(
        f.hub, cast_play_session(f.hub, f.db, f.bus, f.pool, f.server_address(),
                                 f.media_capability(), peer.device().id, movie, 0, no_pacer));
    ASSERT_TRUE(played);
    ASSERT_FALSE(*played);
    EXPECT_EQ(played->error(), cast::lock_wait_cancelled());
    EXPECT_TRUE(peer.commands().empty());
    EXPECT_EQ(cast::cast_state_snapshot(f.hub), cast::initial_cast_state());
    EXPECT_EQ(f.hub.session_counter.load(), 0u);
    EXPECT_TRUE(f.cast_events().empty());
}

// Both plays are spawned on one io_context and one thread, in the order A then B. The hub's lock
// makes the second wait until the first is complete, so the result does not depend on how fast the
// receivers answer.
TEST_F(CastPlayTest, TwoPlaysAtOnceRunOneAfterTheOther) {
    test::SessionFixture f;
    ReceiverPeer a(cast::CastProtocol::AirPlay, "A");
    ReceiverPeer b(cast::CastProtocol::Dlna, "B");
    f.add_device(a.device());
    f.add_device(b.device());
    const std::int64_t first = f.add_clip_movie(test::h264_aac_mp4(), "a.mp4");
    const std::int64_t second = f.add_clip_movie(test::h264_aac_mp4(), "b.mp4");
    boost::asio::io_context io;
    auto on_a = boost::asio::co_spawn(io,
                                      cast_play_session(f.hub, f.db, f.bus, f.pool,
                                                        f.server_address(), f.media_capability(),
                                                        a.device().id, first, 0, no_pacer),
                                      boost::asio::use_future);
    auto on_b = boost::asio::co_spawn(io,
                                      cast_play_session(f.hub, f.db, f.bus, f.pool,
                                                        f.server_address(), f.media_capability(),
                                                        b.device().id, second, 0, no_pacer),
                                      boost::asio::use_future);
    // Returns when both plays have ended, so neither get() below has to wait.
    io.run();
    ASSERT_TRUE(on_a.get());
    // Kept in a variable because get() empties the future, and the result is compared further
    // down.
    auto last = on_b.get();
    ASSERT_TRUE(last) << last.error().text;
    // The later arrival ran second: it stopped the first one's receiver.
    EXPECT_EQ(a.commands(), (std::vector<std::string>{"/play", "/stop"}));
    // B got the commands of one load and no stop, so the first play did not touch it.
    EXPECT_EQ(b.commands(), test::load_commands.dlna);
    EXPECT_EQ(cast::cast_state_snapshot(f.hub), *last);
    EXPECT_EQ(last->movie_id, second);
    EXPECT_EQ(f.hub.session_counter.load(), 2u);
    // One event for each play; stopping A's receiver is part of the second play and publishes none
    // of its own.
    EXPECT_EQ(f.cast_events().size(), 2u);
}

} // namespace
} // namespace movanith::session
