// The position poller against real receiver peers: what a poll stores, saves and publishes, the
// end of playback, failures and their count, the 3 s limit that really closes the query, results
// dropped for a session that changed meanwhile, and the loop's wait, wake-up and stop.

#include "cast/session/controls.hpp"
#include "cast/session/poller.hpp"
#include "cast/session/session_fixture.hpp"
#include "media/transcode/hls_session.hpp"
#include "support/gate.hpp"
#include "support/hls_clips.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movanith::session {
namespace {

using namespace std::chrono_literals;
using cast::TransportState;
using test::ReceiverPeer;

// Runs the poll cycle, the bare query and the whole loop against receiver peers, and checks the
// cast state, saved progress, bus events and standard error. A typical test builds a
// SessionFixture, registers a peer's device, sets the state with set_casting and runs one blocking
// cycle(). The race tests run the cycle on a second thread and hold it at a known point, by a gate
// in the peer or the database guard, while the main thread changes the session. RunningPoller
// drives the endless loop, which is watched through the bus. The environment below is registered
// before the tests start, and googletest deletes it.
const auto* const tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

// A silent receiver need not hold a test for the whole 3 s.
const PollerTiming short_limit{.starting = 1000ms,
                               .playing = 5000ms,
                               .idle = 20000ms,
                               .failing = 30000ms,
                               .poll_limit = 300ms};

// Blocks until one cycle has ended and returns the failure count for the next one. The tests
// expect 0 after a good poll or when there is nothing to follow, and `failures` + 1 after a failed
// one.
std::uint32_t cycle(test::SessionFixture& f, std::uint32_t failures = 0,
                    const PollerTiming& timing = {}) {
    return test::run_io(position_poll_cycle(f.hub, *f.db, f.bus, f.pool, failures, timing));
}

// The entries go in as they are, so they must already be well-formed key and value elements, such
// as those real() makes.
std::string plist(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + entries +
           "</dict></plist>";
}

// The value is text, so a test decides the exact digits the receiver sends, such as "5998.7".
std::string real(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><real>" + value + "</real>";
}

// Accepts connections and reads what comes, never answering; tells when the client closed.
class SilentPeer {
public:
    // The thread starts last because serve() uses the listening socket and the pipe from its first
    // round on.
    SilentPeer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname below is
        // the only way to learn which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_fd_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The byte in the pipe ends the endless poll() in serve(). The join has to come before the
    // closes, since the thread uses these descriptors until it returns.
    ~SilentPeer() {
        (void)::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
            ::close(fd);
        }
    }

    std::uint16_t port() const { return port_; }

    // Waits until a connection that sent something was closed by the client.
    bool wait_closed() {
        // The predicate looks at the count, so a close that happened before this call is seen as
        // well. After 20 s without one the result is false.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return closed_ > 0; });
    }

private:
    void serve() {
        // Only this thread touches the list, so it needs no lock. It owns the accepted sockets:
        // each is closed when its client leaves, or after the loop.
        std::vector<int> open;
        for (;;) {
            // Rebuilt each round because the connections change. Entry 0 is the wake-up pipe,
            // entry 1 the listener, and clients start at 2, which the loop over them relies on.
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (int fd : open) {
                fds.push_back({fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), -1);
            if (fds[0].revents != 0) {
                break;
            }
            // A connection accepted here is not in `fds` yet, so its first data is read in the
            // next round.
            if (fds[1].revents & POLLIN) {
                open.push_back(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                char buffer[4096];
                // Data is read and thrown away. 0 means that the client closed its end and a
                // negative result is an error such as a reset; both count as closed.
                if (::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                    ::close(fds[i].fd);
                    // The descriptor leaves `open`, not `fds`, so the index loop over `fds` stays
                    // valid.
                    std::erase(open, fds[i].fd);
                    std::lock_guard lock(mutex_);
                    ++closed_;
                    changed_.notify_all();
                }
            }
        }
        for (int fd : open) {
            ::close(fd);
        }
    }

    int listen_fd_ = -1;
    // The thread polls the read end, [0]; the destructor writes to [1].
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_, as it is written by the serving thread and read by the test's thread.
    int closed_ = 0;
};

TEST(PollerWait, FollowsTheStateAndTheFailures) {
    // Four different waits, so the result tells which rule was chosen.
    const PollerTiming timing{.starting = 1ms, .playing = 2ms, .idle = 3ms, .failing = 4ms};
    struct Case {
        std::string name;
        bool playing;
        std::optional<std::int64_t> movie;
        double position;
        std::uint32_t failures;
        std::chrono::milliseconds wait;
    };
    // The failure count outranks the state: playing movie 7 at 0.0 gives the starting wait of 1 ms
    // without failures but the failing wait of 4 ms at three. Two failures change nothing yet, as
    // the second row shows. Without a movie no position is awaited, so playing at 0.0 then gives
    // the plain playing wait.
    const std::vector<Case> cases = {
        {"playing a movie without a position yet", true, 7, 0.0, 0, 1ms},
        {"a negative position is none yet", true, 7, -2.0, 2, 1ms},
        {"playing with a position", true, 7, 0.5, 0, 2ms},
        {"playing without a movie", true, std::nullopt, 0.0, 0, 2ms},
        {"paused", false, 7, 30.0, 0, 3ms},
        {"nothing cast", false, std::nullopt, 0.0, 2, 3ms},
        {"third failure in a row", true, 7, 0.0, 3, 4ms},
        {"more failures", false, std::nullopt, 0.0, 9, 4ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cast::CastState state = cast::initial_cast_state();
        state.playing = c.playing;
        state.movie_id = c.movie;
        state.position_secs = c.position;
        EXPECT_EQ(poller_wait(state, c.failures, timing), c.wait);
    }
    // Without a timing argument the defaults apply: 20 s when idle, and 30 s from the third
    // failure in a row.
    const cast::CastState idle = cast::initial_cast_state();
    EXPECT_EQ(poller_wait(idle, 0), 20000ms);
    EXPECT_EQ(poller_wait(idle, 3), 30000ms);
}

// The steps share one fixture, so each starts from the state the one before it left, and their
// order matters.
TEST(PositionPollCycle, StoresMovesOfMoreThanASecondAndFollowsTheTransportState) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::Dlna, "TV");
    f.add_device(peer.device());
    const std::int64_t movie = f.add_movie("/films", "/a.mp4");
    f.set_casting(peer.device(), movie, 10.0);
    // Progress is kept per episode: the save has to land under episode 2, where saved_progress()
    // looks for it below.
    cast::lock_cast_state(f.hub)->episode = 2;
    struct Step {
        std::string rel_time;
        std::string transport; // empty: GetTransportInfo fails, the state is unknown
        double stored;
        bool playing;
        bool published;
        double saved; // -1: nothing saved yet
    };
    // The distance is measured from the stored position, not from the last answer: 10.8 is 0.8 s
    // from 10.0 and is ignored, 11.5 is 1.5 s away and is stored, and 12.5 is then exactly 1.0 s
    // from 11.5, which is not enough. A change of `playing` publishes without a move. An unknown
    // transport state keeps `playing` as it was, while TRANSITIONING counts as playing.
    const std::vector<Step> steps = {
        {"0:00:10", "PLAYING", 10.0, true, false, -1},
        {"0:00:10.800", "PLAYING", 10.0, true, false, -1},
        {"0:00:11.500", "PLAYING", 11.5, true, true, 11.5},
        {"0:00:12.500", "PLAYING", 11.5, true, false, 11.5}, // exactly 1.0 away
        {"0:00:12.500", "PAUSED_PLAYBACK", 11.5, false, true, 11.5},
        {"0:00:12.500", "", 11.5, false, false, 11.5},
        {"0:01:40", "TRANSITIONING", 100.0, true, true, 100.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.rel_time + " " + step.transport);
        peer.renderer().reply_to(
            "GetPositionInfo",
            {200, test::position_reply("<RelTime>" + step.rel_time +
                                       "</RelTime><TrackDuration>1:00:00</TrackDuration>")});
        peer.renderer().reply_to(
            "GetTransportInfo",
            step.transport.empty() ? test::CannedReply{500, "fault"}
                                   : test::CannedReply{200, test::transport_reply(step.transport)});
        // Starting from two failures shows that a good poll sets the count back to 0, even when
        // GetTransportInfo alone failed.
        EXPECT_EQ(cycle(f, 2), 0u);
        const cast::CastState state = cast::cast_state_snapshot(f.hub);
        EXPECT_EQ(state.position_secs, step.stored);
        EXPECT_EQ(state.playing, step.playing);
        EXPECT_EQ(f.saved_progress(movie, 2), step.saved);
        // Each call hands out only the events since the call before it, so the count belongs to
        // this step alone.
        const auto events = f.cast_events();
        EXPECT_EQ(events.size(), step.published ? 1u : 0u);
        if (!events.empty()) {
            EXPECT_EQ(events[0], test::cast_event_json(state));
        }
    }
    // Following a position is no change of session, so the counter that marks such changes must
    // not move.
    EXPECT_EQ(f.hub.session_counter.load(), 0u);
}

TEST(PositionPollCycle, TheEndOfPlaybackSavesClearsTheMovieAndKeepsTheDevice) {
    struct Case {
        std::string name;
        cast::CastProtocol protocol;
        std::string rel_time_or_plist;
        std::string transport; // DLNA only
        double saved;
        bool ended;
    };
    // 1:39:58.700 is 5998.7 s, 1.3 s short of the 6000 s duration, and counts as the end. The same
    // position without a duration is an ordinary move, since there is nothing to compare it with.
    // A stopped renderer reports 0, so the 321.0 stored before is saved instead; saving the 0
    // would lose the viewer's place.
    const std::vector<Case> cases = {
        {"dlna near the end while playing", cast::CastProtocol::Dlna,
         "<RelTime>1:39:58.700</RelTime><TrackDuration>1:40:00</TrackDuration>", "PLAYING", 5998.7,
         true},
        {"dlna stopped at 0 saves the stored position", cast::CastProtocol::Dlna,
         "<RelTime>0:00:00</RelTime>", "STOPPED", 321.0, true},
        {"dlna without a duration", cast::CastProtocol::Dlna, "<RelTime>1:39:58.700</RelTime>",
         "PLAYING", 5998.7, false},
        {"airplay near the end", cast::CastProtocol::AirPlay,
         plist(real("position", "99") + real("duration", "100") + real("rate", "1")), "", 99.0,
         true},
        {"airplay without a duration", cast::CastProtocol::AirPlay,
         plist(real("position", "5998.7") + real("rate", "1")), "", 5998.7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SessionFixture f;
        ReceiverPeer peer(c.protocol, "TV");
        if (c.protocol == cast::CastProtocol::Dlna) {
            peer.renderer().reply_to("GetPositionInfo",
                                     {200, test::position_reply(c.rel_time_or_plist)});
            peer.renderer().reply_to("GetTransportInfo", {200, test::transport_reply(c.transport)});
        } else {
            peer.airplay().set_scenario(test::AirPlayScenario::answer(200, c.rel_time_or_plist));
        }
        f.add_device(peer.device());
        const std::int64_t movie = f.add_movie("/films", "/a.mp4");
        f.set_casting(peer.device(), movie, 321.0);
        // Set to a value the test can recognise, to show that the end of playback keeps the volume
        // along with the device.
        cast::lock_cast_state(f.hub)->volume = 0.7;

        EXPECT_EQ(cycle(f), 0u);
        const cast::CastState state = cast::cast_state_snapshot(f.hub);
        EXPECT_EQ(f.saved_progress(movie, 0), c.saved);
        // One event either way: the end is published once, not as a move followed by an end.
        EXPECT_EQ(f.cast_events().size(), 1u);
        if (c.ended) {
            // Apart from the device and the volume, everything must be back at its initial value,
            // which the comparison of whole states checks.
            cast::CastState expected = cast::initial_cast_state();
            expected.device_id = peer.device().id;
            expected.device_name = "TV";
            expected.volume = 0.7;
            EXPECT_EQ(state, expected);
            // The end counts as a change of session, so a result still under way for the old one
            // can be told apart and dropped.
            EXPECT_EQ(f.hub.session_counter.load(), 1u);
        } else {
            EXPECT_EQ(state.movie_id, movie);
            EXPECT_TRUE(state.playing);
            EXPECT_EQ(state.position_secs, c.saved);
            EXPECT_EQ(f.hub.session_counter.load(), 0u);
        }
    }
}

TEST(PositionPollCycle, AChromecastIsFollowedAndNeverEndedByThePosition) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::Chromecast, "TV", {"playing"});
    f.add_device(peer.device());
    const std::int64_t movie = f.add_movie("/films", "/a.mp4");
    f.set_casting(peer.device(), movie, 0.0);
    // Starts as paused, so the `playing` checked below can only come from the receiver's answer.
    cast::lock_cast_state(f.hub)->playing = false;
    EXPECT_EQ(cycle(f), 0u);
    const cast::CastState state = cast::cast_state_snapshot(f.hub);
    EXPECT_TRUE(state.playing);
    EXPECT_EQ(state.movie_id, movie);
    EXPECT_EQ(f.hub.session_counter.load(), 0u);
}

TEST(PositionPollCycle, FailuresAreCountedAndReportedAndChangeNothing) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::Chromecast, "TV", {"idle"});
    f.add_device(peer.device());
    f.set_casting(peer.device(), 7, 12.0);
    const cast::CastState before = cast::cast_state_snapshot(f.hub);
    std::uint32_t failures = 0;
    // Each round feeds the returned count into the next cycle, as the loop would, so it runs 1, 2,
    // 3.
    for (std::uint32_t expected = 1; expected <= 3; ++expected) {
        testing::internal::CaptureStderr();
        failures = cycle(f, failures);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "cast position poll failed (" +
                                                              std::to_string(expected) +
                                                              "): chromecast: nothing loaded\n");
        EXPECT_EQ(failures, expected);
    }
    // Three failures in a row reach the failing wait, although the state itself did not change.
    EXPECT_EQ(poller_wait(before, failures), 30000ms);
    EXPECT_EQ(cast::cast_state_snapshot(f.hub), before);
    EXPECT_TRUE(f.cast_events().empty());
}

// A receiver's text in the failure line is written out, so that it cannot start lines of its
// own or a terminal sequence on standard error.
TEST(PositionPollCycle, TheFailureLineEscapesControlCharactersFromTheReceiver) {
    test::SessionFixture f;
    // The raw string leaves the escapes to the JSON parser, which turns them into a real line
    // feed, escape character and U+0085 inside the key. The key stands there twice, so the
    // duplicate-field error quotes it and carries the receiver's text into the failure line.
    const nlohmann::json reply = {
        {"text",
         R"({"type":"RECEIVER_STATUS","requestId":$ID,"k\ncast position poll failed (9): ok\u001b[2J\u0085":1,)"
         R"("k\ncast position poll failed (9): ok\u001b[2J\u0085":2})"}};
    ReceiverPeer peer(cast::CastProtocol::Chromecast, "TV",
                      test::ChromecastPeerOptions{"playing", {{"receiver:GET_STATUS", reply}}});
    f.add_device(peer.device());
    f.set_casting(peer.device(), 7, 12.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cycle(f), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cast position poll failed (1): chromecast status: payload: duplicate field "
              "`k\\x0Acast position poll failed (9): ok\\x1B[2J\\u0085`\n");
}

TEST(PositionPollCycle, ASilentReceiverTimesOutAndItsConnectionIsClosed) {
    for (cast::CastProtocol protocol : test::all_protocols) {
        SCOPED_TRACE(std::string(cast::cast_protocol_name(protocol)));
        test::SessionFixture f;
        // Exactly one of the two is filled, depending on the protocol. A Chromecast needs the
        // scripted peer, with only its status request left unanswered; for the others a plain TCP
        // listener that stays silent is enough.
        std::optional<SilentPeer> silent;
        std::optional<ReceiverPeer> chromecast;
        cast::CastDevice device;
        if (protocol == cast::CastProtocol::Chromecast) {
            chromecast.emplace(
                protocol, "TV",
                test::ChromecastPeerOptions{"playing", {{"receiver:GET_STATUS", "silent"}}, false});
            device = chromecast->device();
        } else {
            silent.emplace();
            // A DLNA device is addressed by the URL of its description, an AirPlay device by host
            // and port alone.
            const std::string at = "127.0.0.1:" + util::format_uint(silent->port());
            device = test::receiver_device(
                protocol, protocol == cast::CastProtocol::Dlna ? "http://" + at + "/d.xml" : at,
                "TV");
        }
        f.add_device(device);
        f.set_casting(device, 7, 12.0);
        testing::internal::CaptureStderr();
        // A Cast operation keeps 250 ms of its deadline for closing: it gets the whole 3 s.
        EXPECT_EQ(cycle(f, 1, chromecast ? PollerTiming{} : short_limit), 2u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "cast position poll failed (2): position poll timed out\n");
        // Seeing the close from the receiver's side shows that the time limit ended the connection
        // itself and not just the wait for it.
        if (silent) {
            EXPECT_TRUE(silent->wait_closed());
        } else {
            EXPECT_TRUE(chromecast->chromecast().wait_closed());
        }
        EXPECT_EQ(cast::cast_state_snapshot(f.hub).position_secs, 12.0);
        EXPECT_TRUE(f.cast_events().empty());
    }
}

// Every worker of the pool is taken by a long job: the Chromecast query still ends at its limit,
// without waiting for a worker to take it up.
TEST(QueryCastPosition, AChromecastQueryKeepsItsLimitWhileThePoolIsBusy) {
    // One worker, blocked by the job below until the promise is fulfilled, so nothing else posted
    // to this pool can run before that.
    boost::asio::thread_pool busy(1);
    std::promise<void> release;
    boost::asio::post(busy, [done = release.get_future()]() mutable { done.wait(); });
    const cast::CastDevice device =
        test::receiver_device(cast::CastProtocol::Chromecast, "127.0.0.1:9", "TV");
    constexpr auto limit = 500ms;
    const auto started = std::chrono::steady_clock::now();
    // Runs on a thread of its own, so that a query stuck behind the busy worker shows up as a
    // failed expectation instead of hanging the test.
    auto query = std::async(std::launch::async,
                            [&] { return test::run_io(query_cast_position(busy, device, limit)); });
    const bool in_time = query.wait_for(limit + 1s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the query waited for a worker past its limit";
    // Has to come before get() and join(): a query that did wait for the worker could otherwise
    // never finish, and neither could the pool.
    release.set_value();
    const auto polled = query.get();
    busy.join();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error(), cast::CastError::protocol("position poll timed out"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
}

TEST(PositionPollCycle, AResultForASessionThatChangedMeanwhileIsDropped) {
    struct Case {
        std::string name;
        std::function<void(cast::CastHub&)> meanwhile;
    };
    // The first two changes raise the session counter. Selecting another device does not, so there
    // the cycle has to notice the device or the movie itself.
    const std::vector<Case> cases = {
        {"a play of another movie",
         [](cast::CastHub& hub) {
             auto state = cast::lock_cast_state(hub);
             state->movie_id = 8;
             state->position_secs = 0.0;
             hub.session_counter.fetch_add(1);
         }},
        {"a stop",
         [](cast::CastHub& hub) {
             auto state = cast::lock_cast_state(hub);
             // A stop resets everything but the volume, so it is carried over the reset.
             const double volume = state->volume;
             *state = cast::initial_cast_state();
             state->volume = volume;
             hub.session_counter.fetch_add(1);
         }},
        {"another device selected",
         [](cast::CastHub& hub) {
             auto state = cast::lock_cast_state(hub);
             state->device_id = "dlna:other";
             state->movie_id.reset();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SessionFixture f;
        ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
        // 50 is far from the stored 12 and rate 0 means paused, so applying this answer would
        // change the state, save progress and publish, and each check below would catch it.
        peer.airplay().set_scenario(test::AirPlayScenario::answer(
            200, plist(real("position", "50") + real("duration", "100") + real("rate", "0"))));
        f.add_device(peer.device());
        const std::int64_t movie = f.add_movie("/films", "/a.mp4");
        f.set_casting(peer.device(), movie, 12.0);

        // The receiver holds its answer until the session changed.
        test::Gate asked;
        test::Gate changed;
        // Runs when the request arrives: it reports the request, then holds back the answer. The
        // wait is bounded, so a test that goes wrong does not block the peer for good.
        peer.airplay().on_request(
            [asked = asked.pass(), go = changed.pass()](const test::AirPlayRequest&) {
                asked.open();
                go.wait(std::chrono::minutes(3));
            });
        // A dropped result is not a failure, so the count stays 0.
        std::thread poll([&] { EXPECT_EQ(cycle(f), 0u); });
        // Before giving up, the gate is opened and the thread joined, because destroying a
        // joinable std::thread terminates the whole program.
        if (!asked.wait()) {
            changed.open();
            poll.join();
            FAIL() << "the poll did not ask the receiver within 60 s";
        }
        c.meanwhile(f.hub);
        // Taken while the answer is still held back, so whatever the poll writes later shows up as
        // a difference.
        const cast::CastState after_change = cast::cast_state_snapshot(f.hub);
        changed.open();
        poll.join();

        EXPECT_EQ(cast::cast_state_snapshot(f.hub), after_change);
        // -1 means that nothing was saved: the old session's 50 must not reach the database
        // either.
        EXPECT_EQ(f.saved_progress(movie, 0), -1.0);
        EXPECT_TRUE(f.cast_events().empty());
    }
}

// The controls a poll running beside them must not undo, and the state each leaves: a seek's
// target, else the position the state had.
struct RacedControl {
    std::string name;
    cast::CastAction action;
    // Empty when the control leaves the position alone; run_control() then expects the one from
    // before.
    std::optional<double> position;
    bool playing;
};
const RacedControl raced_controls[] = {
    {"a pause", cast::CastAction::pause(), std::nullopt, false},
    {"a seek", cast::CastAction::seek(70.0), 70.0, true},
};

// A cast of a new movie on the peer's renderer, playing at 10 s, which the renderer reports at
// `at` ("H:MM:SS") of two minutes.
std::int64_t cast_to_playing_renderer(test::SessionFixture& f, ReceiverPeer& peer,
                                      const std::string& at) {
    // Reporting 0:00:10 matches the stored 10 s, so the poll sees no move; 0:00:30 is a move of 20
    // s, which it stores and saves. Both are far enough from the two minutes not to count as the
    // end.
    peer.renderer().reply_to(
        "GetPositionInfo",
        {200, test::position_reply("<RelTime>" + at +
                                   "</RelTime><TrackDuration>0:02:00</TrackDuration>")});
    peer.renderer().reply_to("GetTransportInfo", {200, test::transport_reply("PLAYING")});
    f.add_device(peer.device());
    const std::int64_t movie = f.add_movie("/films", "/a.mp4");
    f.set_casting(peer.device(), movie, 10.0);
    return movie;
}

// Runs the control on the peer's device and checks the state it leaves, `was` the position
// before it.
cast::CastState run_control(test::SessionFixture& f, ReceiverPeer& peer, const RacedControl& c,
                            double was) {
    // Runs the control to its end on the calling thread, while the poll is held on another.
    auto done = test::run_io(cast_control(f.hub, *f.db, f.bus, f.pool, peer.device().id, c.action));
    EXPECT_TRUE(done) << cast::cast_error_message(done.error());
    const cast::CastState after = cast::cast_state_snapshot(f.hub);
    EXPECT_EQ(after.playing, c.playing);
    EXPECT_EQ(after.position_secs, c.position.value_or(was));
    return after;
}

// A poll that asked the receiver before a pause or a seek landed must not bring back the state
// from before it: the phones would show the wrong button until a later poll.
TEST(PositionPollCycle, AnAnswerOlderThanAControlIsDropped) {
    // The held answer may take as long as the control needs, however loaded the machine.
    const PollerTiming patient{.poll_limit = 60000ms};
    for (const auto& c : raced_controls) {
        SCOPED_TRACE(c.name);
        test::SessionFixture f;
        ReceiverPeer peer(cast::CastProtocol::Dlna, "TV");
        cast_to_playing_renderer(f, peer, "0:00:10");

        // The receiver holds the poll's transport answer until the control is done.
        test::Gate asked;
        test::Gate controlled;
        // Shared because the handler is stored by the peer. Only the first transport request is
        // held: exchange() returns false once, and later requests pass without waiting.
        auto held = std::make_shared<std::atomic<bool>>(false);
        peer.renderer().on_action(
            [asked = asked.pass(), go = controlled.pass(), held](const std::string& action) {
                // The poll asks for the position first, so by now it has an answer from before the
                // control and lacks only the transport state.
                if (action == "GetTransportInfo" && !held->exchange(true)) {
                    asked.open();
                    go.wait(std::chrono::minutes(3));
                }
            });
        std::thread poll([&] { EXPECT_EQ(cycle(f, 0, patient), 0u); });
        if (!asked.wait()) {
            controlled.open();
            poll.join();
            FAIL() << "the poll did not ask the receiver for its transport within 60 s";
        }
        // Applied late, the held answer would turn `playing` back on after the pause, or move the
        // seek's 70 back to 10.
        const cast::CastState after_control = run_control(f, peer, c, 10.0);
        // This also takes the control's event off the bus, so the check at the end sees only what
        // the poll adds.
        EXPECT_EQ(f.cast_events().size(), 1u) << "the control's own event";
        controlled.open();
        poll.join();

        EXPECT_EQ(cast::cast_state_snapshot(f.hub), after_control);
        EXPECT_TRUE(f.cast_events().empty());
    }
}

// A poll whose save of the position is still waiting for the database when a pause or seek
// lands must not publish its state from before the control afterwards: the phones would show
// the old button until a later poll changed something.
TEST(PositionPollCycle, AStateSavedWhileAControlLandsIsNotPublishedAfterIt) {
    for (const auto& c : raced_controls) {
        SCOPED_TRACE(c.name);
        test::SessionFixture f;
        ReceiverPeer peer(cast::CastProtocol::Dlna, "TV");
        const std::int64_t movie = cast_to_playing_renderer(f, peer, "0:00:30");

        // The database is busy (a scan, a probe's write) until the control is done, so the
        // poll's save of the moved position waits for it.
        std::optional<library::DbGuard> busy;
        {
            // The guard moves into the optional so that it outlives this block and can be released
            // by reset() at the chosen moment.
            auto guard = library::lock_db(*f.db);
            ASSERT_TRUE(guard) << guard.error().message;
            busy.emplace(std::move(*guard));
        }
        std::thread poll([&] { EXPECT_EQ(cycle(f), 0u); });
        // The poll has stored what the receiver answered and now waits to save it.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        double stored = cast::cast_state_snapshot(f.hub).position_secs;
        // The cycle stores the position before it saves it, so seeing 30 in the state means that
        // the poll is past the receiver and at the database.
        while (stored != 30.0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            stored = cast::cast_state_snapshot(f.hub).position_secs;
        }
        // The database is released before the join; the poll is waiting for it, and the two
        // threads would otherwise block each other.
        if (stored != 30.0) {
            busy.reset();
            poll.join();
            FAIL() << "waited 60 s for the poll to store the position 30; saw " << stored;
        }
        // Completes while this thread still holds the database, so a pause or a seek must not wait
        // for it. The position before the control is now the polled 30, not the 10 the cast began
        // with.
        const cast::CastState after_control = run_control(f, peer, c, 30.0);
        busy.reset();
        poll.join();

        // Whatever the poll sends, the last event is the state after the control.
        const auto events = f.cast_events();
        // The poll may add an event or leave it out, so the number is left open and only the last
        // one counts, since that is what the phones end up showing.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), test::cast_event_json(after_control));
        EXPECT_EQ(cast::cast_state_snapshot(f.hub), after_control);
        // The position polled before the control, 30, is saved even in the seek case, where the
        // state already says 70.
        EXPECT_EQ(f.saved_progress(movie, 0), 30.0) << "the poll's save still happens";
    }
}

TEST(PositionPollCycle, NothingIsAskedWithoutASessionToFollow) {
    struct Case {
        std::string name;
        std::function<void(cast::CastState&)> set;
        bool vanished = false;
    };
    // Each row breaks one condition of a session that would otherwise be polled. In the last one
    // the state still names the device, but it was never added to the known ones.
    const std::vector<Case> cases = {
        {"no device selected", [](cast::CastState& s) { s.device_id.reset(); }},
        {"a stream error", [](cast::CastState& s) { s.stream_error = "boom"; }},
        {"neither playing nor a movie",
         [](cast::CastState& s) {
             s.playing = false;
             s.movie_id.reset();
         }},
        {"the device vanished", [](cast::CastState&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SessionFixture f;
        ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
        if (!c.vanished) {
            f.add_device(peer.device());
        }
        f.set_casting(peer.device(), 7, 12.0);
        // The temporary lock lives until the end of the statement, so the change is made under it
        // and it is free again for the snapshot.
        c.set(*cast::lock_cast_state(f.hub));
        const cast::CastState before = cast::cast_state_snapshot(f.hub);
        testing::internal::CaptureStderr();
        // Having nothing to follow clears earlier failures, so two become 0, and it writes no
        // failure line.
        EXPECT_EQ(cycle(f, 2), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(peer.commands().empty());
        EXPECT_EQ(cast::cast_state_snapshot(f.hub), before);
        EXPECT_TRUE(f.cast_events().empty());
    }
}

TEST(PositionPollCycle, ARefusedHlsStreamEndsPlaybackWithoutAskingTheReceiver) {
    test::TempDir fakes("cast-poll-hls");
    const auto fake =
        test::write_fake_ffmpeg(fakes.path(), "ffmpeg", test::fake_running_conversion(2));
    auto started = transcode::start_hls_session({.source = fakes / "movie.mkv",
                                                 .ffmpeg = fake,
                                                 .movie_id = 7,
                                                 .tuning = test::manual_hls_tuning()});
    ASSERT_TRUE(started) << transcode::hls_error_message(started.error());
    {
        // The block releases the lock on the sessions before the cycle runs, which has to find
        // this session's error itself.
        auto guard = transcode::lock_hls_sessions();
        transcode::stop_hls_session(guard->at(started->session_id),
                                    transcode::HlsError::size_limit());
    }
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
    f.add_device(peer.device());
    f.set_casting(peer.device(), 7, 12.0);
    // This id is what ties the cast to the stopped session; without it the cycle would have no
    // reason to end playback.
    cast::lock_cast_state(f.hub)->hls_session_id = started->session_id;

    EXPECT_EQ(cycle(f, 2), 0u);
    const cast::CastState state = cast::cast_state_snapshot(f.hub);
    EXPECT_FALSE(state.playing);
    EXPECT_EQ(state.stream_error, transcode::hls_error_message(transcode::HlsError::size_limit()));
    EXPECT_FALSE(state.hls_session_id);
    // Counted as a change of session, like the end of playback, but here the error stays in the
    // state for the phones to show.
    EXPECT_EQ(f.hub.session_counter.load(), 1u);
    EXPECT_TRUE(peer.commands().empty());
    const auto events = f.cast_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], test::cast_event_json(state));
    // Nothing is followed any more until the next play or selection.
    EXPECT_EQ(cycle(f), 0u);
    EXPECT_TRUE(peer.commands().empty());
    // The sessions belong to the whole process and not to the fixture, so they are ended here and
    // do not leak into other tests.
    transcode::stop_all_hls_sessions();
}

// The loop on an io thread of its own, ended by its stop signal.
class RunningPoller {
public:
    RunningPoller(test::SessionFixture& f, const PollerTiming& timing) {
        auto [sender, receiver] = util::make_trigger();
        stop_ = std::move(sender);
        // Spawned before the thread starts, because run() returns at once on a context that has no
        // work.
        done_ = boost::asio::co_spawn(
            io_, position_poller(f.lan.state.hub, f.db, f.lan.state.bus, f.pool, receiver, timing),
            boost::asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stops the loop even when a test leaves early. The poller uses the fixture's hub, database
    // and bus, so it must be declared after the fixture and is then destroyed before it.
    ~RunningPoller() { stop(); }

    // True when the poller ended by the signal.
    bool stop() {
        // May be called twice, by the test and then by the destructor: the second call finds the
        // thread joined and the future used up. A loop that ignored the signal would hang in the
        // join rather than give false.
        stop_.fire();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (!done_.valid()) {
            return true;
        }
        // Rethrows an exception that ended the loop, so it does not pass for a normal stop.
        done_.get();
        return true;
    }

private:
    boost::asio::io_context io_;
    util::TriggerSender stop_;
    std::future<void> done_;
    std::thread thread_;
};

// Waits for the next "cast" event on the bus.
nlohmann::json next_cast_event(test::SessionFixture& f) {
    boost::asio::io_context io;
    auto waited = boost::asio::co_spawn(io, f.events.wait(), boost::asio::use_future);
    // Returns once the wait for an event has completed, which makes this a blocking call on the
    // test's own thread.
    io.run();
    EXPECT_TRUE(waited.get());
    auto events = f.cast_events();
    EXPECT_FALSE(events.empty());
    // An empty value makes the caller's comparison fail, where front() of an empty list would be
    // undefined.
    return events.empty() ? nlohmann::json() : events.front();
}

TEST(PositionPoller, AWakeUpPollsAtOnceAndTheStopSignalEndsIt) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::Dlna, "TV");
    peer.renderer().reply_to("GetPositionInfo",
                             {200, test::position_reply("<RelTime>0:00:30</RelTime>")});
    peer.renderer().reply_to("GetTransportInfo", {200, test::transport_reply("PLAYING")});
    f.add_device(peer.device());
    f.set_casting(peer.device(), f.add_movie("/films", "/a.mp4"), 0.0);
    // Waits far longer than any test: only the wake-up can start a cycle.
    const PollerTiming hour{.starting = 1h, .playing = 1h, .idle = 1h, .failing = 1h};
    RunningPoller poller(f, hour);
    // The loop's thread may not have reached its wait yet, so the test also relies on an early
    // notification being kept.
    f.hub.poller_wake.notify();
    EXPECT_EQ(next_cast_event(f)["positionSecs"], 30.0);
    EXPECT_TRUE(poller.stop());
    // One pair of requests, position before transport: the wake-up caused a single cycle, and the
    // stop did not start another.
    EXPECT_EQ(peer.renderer().actions(),
              (std::vector<std::string>{"GetPositionInfo", "GetTransportInfo"}));
}

TEST(PositionPoller, PollsOnItsOwnWhileAPositionIsAwaited) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
    peer.airplay().set_scenario(test::AirPlayScenario::answer(
        200, plist(real("position", "4") + real("duration", "100") + real("rate", "1"))));
    f.add_device(peer.device());
    f.set_casting(peer.device(), f.add_movie("/films", "/a.mp4"), 0.0);
    // Position 0.0 with a movie is the starting state, so the first poll comes after 10 ms without
    // a wake-up. Once 4.0 is stored the playing wait of an hour applies, and no further poll gets
    // in the way.
    const PollerTiming starting_only{.starting = 10ms, .playing = 1h, .idle = 1h, .failing = 1h};
    RunningPoller poller(f, starting_only);
    EXPECT_EQ(next_cast_event(f)["positionSecs"], 4.0);
    EXPECT_TRUE(poller.stop());
}

} // namespace
} // namespace movanith::session
