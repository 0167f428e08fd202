// Select and the controls of a running cast against real receiver peers of each protocol: what
// each receiver is told, how the session state and the counter move, what is published and saved.

#include "cast/chromecast/control.hpp"
#include "cast/session/controls.hpp"
#include "cast/session/session_fixture.hpp"
#include "cast/trickling_receiver.hpp"
#include "media/transcode/hls_session.hpp"
#include "support/netns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movanith::session {
namespace {

using test::ReceiverPeer;

// Returns an owning string, so that a caller can append a case name with + before passing it to
// SCOPED_TRACE.
std::string name_of(cast::CastProtocol protocol) {
    return std::string(cast::cast_protocol_name(protocol));
}

// The old receiver takes each protocol in turn while the new one stays AirPlay, so the stop
// commands are what varies between rounds. The fixture and both peers are built inside the loop,
// so counter, events and command logs start afresh each time.
TEST(SelectCastDevice, StopsASessionOnAnotherDeviceOfEachProtocol) {
    for (cast::CastProtocol previous : test::all_protocols) {
        SCOPED_TRACE(name_of(previous));
        test::SessionFixture f;
        ReceiverPeer old_peer(previous, "Old TV");
        ReceiverPeer new_peer(cast::CastProtocol::AirPlay, "New TV");
        f.add_device(old_peer.device());
        f.add_device(new_peer.device());
        f.set_casting(old_peer.device(), 7, 12.0);
        {
            // The guard is released at the end of this block, before the select below has to
            // change the same state. Of the four values, episode and volume must survive the
            // select, while the stream id and the error must be gone.
            auto state = cast::lock_cast_state(f.hub);
            state->episode = 2;
            state->volume = 0.4;
            state->hls_session_id = "hls-1";
            state->stream_error = "old";
        }

        auto selected =
            test::run_io(select_cast_device(f.hub, f.bus, f.pool, new_peer.device().id));
        ASSERT_TRUE(selected) << selected.error().text;

        // The 1 counts operations the old receiver should have seen, here the stop, and not the
        // single commands that operation is made of.
        EXPECT_EQ(old_peer.commands(1), test::stop_commands.of(previous));
        EXPECT_TRUE(new_peer.commands().empty());
        // Leaving a casting device ends its session, so the counter goes from 0 to 1. A control
        // that was still waiting for the hub finds the change and fails.
        EXPECT_EQ(f.hub.session_counter.load(), 1u);
        // Starting from the initial state means that a field the select forgot to reset, such as
        // the movie or the position of 12.0, breaks the comparison. The two carried-over values
        // are then set by hand.
        cast::CastState expected = cast::initial_cast_state();
        expected.device_id = new_peer.device().id;
        expected.device_name = "New TV";
        expected.episode = 2;
        expected.volume = 0.4;
        EXPECT_EQ(*selected, expected);
        EXPECT_EQ(cast::cast_state_snapshot(f.hub), expected);
        const auto events = f.cast_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["deviceId"], new_peer.device().id);
    }
}

// Choosing the device that is already casting sends it nothing and leaves the counter at 0, yet
// the movie, title, mode and position are cleared from the state and one event is published.
TEST(SelectCastDevice, TheCastingDeviceItselfIsNotStopped) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::Dlna, "TV");
    f.add_device(peer.device());
    f.set_casting(peer.device(), 7, 30.0);

    auto selected = test::run_io(select_cast_device(f.hub, f.bus, f.pool, peer.device().id));
    ASSERT_TRUE(selected);
    EXPECT_TRUE(peer.commands().empty());
    EXPECT_EQ(f.hub.session_counter.load(), 0u);
    EXPECT_FALSE(selected->movie_id);
    EXPECT_FALSE(selected->title);
    EXPECT_FALSE(selected->mode);
    EXPECT_FALSE(selected->playing);
    EXPECT_EQ(selected->position_secs, 0.0);
    EXPECT_EQ(f.cast_events().size(), 1u);
}

// Whether the old receiver cannot be looked up or refuses the stop, the select still succeeds with
// the new device. The trouble shows up as one line on stderr and not in the result.
TEST(SelectCastDevice, TroubleWithThePreviousReceiverIsOnlyReported) {
    struct Case {
        std::string name;
        bool vanished; // else the receiver answers 500
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {"vanished", true, "previous cast receiver unknown: device not found: "},
             {"refusing", false, "could not stop the previous cast receiver: airplay HTTP 500"}}) {
        SCOPED_TRACE(c.name);
        test::SessionFixture f;
        ReceiverPeer old_peer(cast::CastProtocol::AirPlay, "Old");
        old_peer.airplay().set_scenario(test::AirPlayScenario::answer(500));
        ReceiverPeer new_peer(cast::CastProtocol::Dlna, "New");
        f.add_device(new_peer.device());
        f.set_casting(old_peer.device(), 3, 1.0);
        // set_casting names the session's device without entering it in the table. Leaving it out
        // of the table is what makes the lookup of the previous device fail, so the 500 set above
        // matters in the refusing case alone.
        if (!c.vanished) {
            f.add_device(old_peer.device());
        }

        testing::internal::CaptureStderr();
        auto selected =
            test::run_io(select_cast_device(f.hub, f.bus, f.pool, new_peer.device().id));
        // Fetched before the first ASSERT: a capture left open by an early return would make the
        // next CaptureStderr abort the test program.
        const std::string printed = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(selected) << selected.error().text;
        EXPECT_EQ(selected->device_id, new_peer.device().id);
        // The counter moves although the stop did not succeed, because the old session has ended
        // for the hub either way.
        EXPECT_EQ(f.hub.session_counter.load(), 1u);
        // The vanished line ends with the id of the missing device, which the case table cannot
        // hold because the peer is built later. The refusing line is complete as it stands.
        const std::string expected_line =
            c.vanished ? c.line + old_peer.device().id + "\n" : c.line + "\n";
        EXPECT_EQ(printed, expected_line);
    }
}

TEST(SelectCastDevice, AnUnknownDeviceChangesNothing) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::Dlna, "TV");
    f.add_device(peer.device());
    f.set_casting(peer.device(), 7, 30.0);
    const cast::CastState before = cast::cast_state_snapshot(f.hub);
    // Ids are exact: another letter case is another device.
    std::string other = peer.device().id;
    // The id starts with a small d, so this gives an id of the same length that differs in one
    // letter's case.
    other[0] = 'D';
    auto selected = test::run_io(select_cast_device(f.hub, f.bus, f.pool, other));
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), cast::CastError::device_not_found(other));
    EXPECT_EQ(cast::cast_state_snapshot(f.hub), before);
    EXPECT_TRUE(f.cast_events().empty());
    // The running cast goes on, which shows that the new device is looked up before the previous
    // one is told to stop.
    EXPECT_TRUE(peer.commands().empty());
}

// One control, the commands it sends and the state it leaves. The defaults are the values the test
// starts from, volume 0.8 and position 12.0, so a row can leave out what its control does not
// change. The seek row still spells out 0.8 to reach the position behind it.
struct ControlCase {
    std::string name;
    cast::CastAction action;
    // Listed in the order DLNA, Chromecast, AirPlay. An empty list means that the protocol refuses
    // the control.
    test::ProtocolCommands sent;
    double volume_after = 0.8;
    double position_after = 12.0;
};

// Built on the first call and kept until the program ends, so the reference handed out stays
// valid.
const std::vector<ControlCase>& control_cases() {
    static const std::vector<ControlCase> all = {
        {"pause", cast::CastAction::pause(), {{"Pause"}, {"PAUSE"}, {"/rate?value=0.0"}}},
        {"seek",
         cast::CastAction::seek(42.5),
         {{"Seek"}, {"SEEK"}, {"/scrub?position=42.500"}},
         0.8,
         42.5},
        // Sent as asked; the state keeps the level within 0 to 1.
        {"volume above 1", cast::CastAction::volume(1.7), {{"SetVolume"}, {"SET_VOLUME"}, {}}, 1.0},
        {"volume below 0",
         cast::CastAction::volume(-0.2),
         {{"SetVolume"}, {"SET_VOLUME"}, {}},
         0.0},
    };
    return all;
}

// One peer serves the four controls of a protocol, so its command log grows from case to case,
// while hub and database are new for each. The variable operations counts the controls accepted so
// far, which is what the peer is expected to have handled.
TEST(CastControl, EachControlReachesEachKindOfReceiverAndThenTheState) {
    for (cast::CastProtocol protocol : test::all_protocols) {
        ReceiverPeer peer(protocol, "TV");
        std::size_t operations = 0;
        for (const ControlCase& c : control_cases()) {
            SCOPED_TRACE(name_of(protocol) + " " + c.name);
            test::SessionFixture f;
            f.add_device(peer.device());
            f.set_casting(peer.device(), 7, 12.0);
            // Matches the default of volume_after. The guard is a temporary, so the state is
            // unlocked again at the end of the statement.
            cast::lock_cast_state(f.hub)->volume = 0.8;
            // Entries from earlier cases are skipped by this length. When DLNA has handled the
            // pause, the log holds one entry, so the seek's own commands are read from index 1 on.
            const std::size_t already = peer.commands(operations).size();

            auto done =
                test::run_io(cast_control(f.hub, *f.db, f.bus, f.pool, peer.device().id, c.action));
            const std::vector<std::string>& expected = c.sent.of(protocol);
            if (expected.empty()) {
                // AirPlay has no volume: refused before anything is sent, and nothing changes.
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error().kind, cast::CastErrorKind::Unsupported);
                EXPECT_EQ(cast::cast_state_snapshot(f.hub).volume, 0.8);
                EXPECT_TRUE(f.cast_events().empty());
                continue;
            }
            // Counted for accepted controls alone; a refused one has taken the branch above and
            // left the peer's log as it was.
            ++operations;
            ASSERT_TRUE(done) << done.error().text;
            const auto commands = peer.commands(operations);
            EXPECT_EQ(std::vector<std::string>(commands.begin() + already, commands.end()),
                      expected);
            // The cast is playing when the control arrives, so of these controls just the pause
            // turns the flag off.
            EXPECT_EQ(done->playing, c.action.kind != cast::CastActionKind::Pause);
            EXPECT_EQ(done->volume, c.volume_after);
            EXPECT_EQ(done->position_secs, c.position_after);
            EXPECT_EQ(done->movie_id, 7);
            // These controls act within the running session, so the counter that tells sessions
            // apart stays at 0.
            EXPECT_EQ(f.hub.session_counter.load(), 0u);
            EXPECT_EQ(cast::cast_state_snapshot(f.hub), *done);
            const auto events = f.cast_events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], test::cast_event_json(*done));
        }
    }
}

// Stop ends the session: the receiver is told, the counter moves, and position 321.5 goes from the
// hub's state into the saved progress of episode 2. Without a movie in the state there is nothing
// to save it under.
TEST(CastControl, StopResetsAllButVolumeAndSavesTheStoredPosition) {
    for (cast::CastProtocol protocol : test::all_protocols) {
        for (bool with_movie : {true, false}) {
            SCOPED_TRACE(name_of(protocol) + (with_movie ? " with a movie" : " without a movie"));
            test::SessionFixture f;
            ReceiverPeer peer(protocol, "TV");
            f.add_device(peer.device());
            // Added in both rounds, so that the round without a movie can show that this one's
            // progress was left alone.
            const std::int64_t movie = f.add_movie("/films", "/a.mp4");
            f.set_casting(peer.device(), movie, 321.5);
            {
                auto state = cast::lock_cast_state(f.hub);
                state->episode = 2;
                state->volume = 0.3;
                if (!with_movie) {
                    // The device stays selected, so the stop is still accepted and sent to the
                    // receiver although no movie is known.
                    state->movie_id.reset();
                    state->playing = false;
                }
            }

            auto done = test::run_io(cast_control(f.hub, *f.db, f.bus, f.pool, peer.device().id,
                                                  cast::CastAction::stop()));
            ASSERT_TRUE(done) << done.error().text;
            EXPECT_EQ(peer.commands(1), test::stop_commands.of(protocol));
            // The device and episode 2 go back to their initial values and volume 0.3 is carried
            // over. A select differs here, since it keeps the episode as well.
            cast::CastState expected = cast::initial_cast_state();
            expected.volume = 0.3;
            EXPECT_EQ(*done, expected);
            EXPECT_EQ(f.hub.session_counter.load(), 1u);
            // saved_progress answers -1.0 where no progress was stored.
            EXPECT_EQ(f.saved_progress(movie, 2), with_movie ? 321.5 : -1.0);
            EXPECT_EQ(f.cast_events().size(), 1u);
        }
    }
}

// The device named by the control is known and would answer, but the session belongs to another
// device or to none. The control is refused before the receiver hears of it.
TEST(CastControl, AControlForAnotherSessionSendsNothing) {
    struct Case {
        std::string name;
        std::optional<std::string> session_device; // nothing: no device selected
    };
    for (const Case& c : std::vector<Case>{{"another device", "dlna:elsewhere"}, {"none", {}}}) {
        SCOPED_TRACE(c.name);
        test::SessionFixture f;
        ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
        f.add_device(peer.device());
        f.set_casting(peer.device(), 7, 1.0);
        // Overwrites the device alone. Movie, position and playing flag stay as set_casting left
        // them, so the mismatch of ids is what the control fails on.
        cast::lock_cast_state(f.hub)->device_id = c.session_device;
        const cast::CastState before = cast::cast_state_snapshot(f.hub);
        auto done = test::run_io(
            cast_control(f.hub, *f.db, f.bus, f.pool, peer.device().id, cast::CastAction::pause()));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), cast::CastError::session_changed());
        EXPECT_EQ(cast::cast_error_status(done.error().kind), 409u);
        EXPECT_TRUE(peer.commands().empty());
        EXPECT_EQ(cast::cast_state_snapshot(f.hub), before);
        EXPECT_TRUE(f.cast_events().empty());
    }
}

// A coroutine holds the hub while a control for the same device queues behind it, then replaces
// the session and lets go by returning. Both run on the one thread that calls io.run(), so the
// order of steps is fixed.
TEST(CastControl, AControlThatWaitedWhileTheSessionWasReplacedFails) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
    f.add_device(peer.device());
    f.set_casting(peer.device(), 7, 1.0);
    boost::asio::io_context io;
    // Empty until the control's completion handler runs, which tells a control that still waits
    // from one that has finished.
    std::optional<cast::CastResult> outcome;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Held until this coroutine returns, so the control cannot get past its wait before
            // the session has been replaced.
            auto operation = co_await cast::lock_cast_hub(f.hub);
            auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(
                executor,
                cast_control(f.hub, *f.db, f.bus, f.pool, peer.device().id,
                             cast::CastAction::seek(5.0)),
                [&](std::exception_ptr, cast::CastResult result) { outcome = std::move(result); });
            // Let the control read the counter and queue for the lock.
            for (int i = 0; i < 4; ++i) {
                // Every post puts this coroutine behind the handlers that are already queued, so
                // the control gets to run in between. Four rounds give it room for the steps up to
                // its wait.
                co_await boost::asio::post(executor, boost::asio::use_awaitable);
            }
            // Without this check the test could pass on a control that had ended before the
            // session was replaced.
            EXPECT_FALSE(outcome);
            // Another movie replaces the session on the same device meanwhile.
            auto state = cast::lock_cast_state(f.hub);
            // The device stays the same, so a check of its id alone would let the old seek
            // through. This guard was declared after the hub's, so the state is unlocked first and
            // the waiting control can read it.
            state->movie_id = 8;
            f.hub.session_counter.fetch_add(1);
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), cast::CastError::session_changed());
    EXPECT_TRUE(peer.commands().empty());
    // The seek to 5.0 left the stored position alone.
    EXPECT_EQ(cast::cast_state_snapshot(f.hub).position_secs, 1.0);
}

// A cancelled wait has to come back as an error before receivers, state, counter or bus are
// touched. The helper's own outcome is checked first, then the operation's result inside it.
TEST(CastOperationLock, ASelectOrControlWhoseWaitWasCancelledEndsThere) {
    test::SessionFixture f;
    ReceiverPeer casting(cast::CastProtocol::AirPlay, "TV");
    ReceiverPeer other(cast::CastProtocol::AirPlay, "Other TV");
    f.add_device(casting.device());
    f.add_device(other.device());
    f.set_casting(casting.device(), 7, 1.0);
    const cast::CastState before = cast::cast_state_snapshot(f.hub);
    const cast::CastError cancelled =
        cast::CastError::protocol("cast operation lock: wait cancelled");

    auto selected = test::run_with_lock_wait_cancelled(
        f.hub, select_cast_device(f.hub, f.bus, f.pool, other.device().id));
    ASSERT_TRUE(selected);
    ASSERT_FALSE(*selected);
    EXPECT_EQ(selected->error(), cancelled);
    // Stop is tried as well as pause because a stop that went through would also move the counter
    // and reset the state.
    for (cast::CastAction action : {cast::CastAction::pause(), cast::CastAction::stop()}) {
        auto controlled = test::run_with_lock_wait_cancelled(
            f.hub, cast_control(f.hub, *f.db, f.bus, f.pool, casting.device().id, action));
        ASSERT_TRUE(controlled);
        ASSERT_FALSE(*controlled);
        EXPECT_EQ(controlled->error(), cancelled);
    }
    EXPECT_TRUE(casting.commands().empty());
    EXPECT_TRUE(other.commands().empty());
    EXPECT_EQ(cast::cast_state_snapshot(f.hub), before);
    EXPECT_EQ(f.hub.session_counter.load(), 0u);
    EXPECT_TRUE(f.cast_events().empty());
    // The cancelled waiters have left the lock free. The lock taken here is a temporary and is
    // released at once.
    EXPECT_TRUE(f.hub.operation_lock.try_lock().owns_lock());
}

// The receiver's frame is still coming in, record by record, when the reply deadline passes, and
// its last byte never comes: the control ends at its limit all the same, the receiver is still
// told the close, and the hub is free for the next operation.
TEST(CastControl, AChromecastTricklingAFrameAcrossTheReplyDeadlineHoldsNothingPastIt) {
    using namespace std::chrono_literals;
    // Read from the default timing, so the deadlines below follow that limit when it changes.
    const auto reply_limit = chromecast::ChromecastTiming{}.reply;
    test::TricklingReceiver receiver(reply_limit, 40ms);
    test::SessionFixture f;
    const cast::CastDevice device = test::receiver_device(
        cast::CastProtocol::Chromecast, "127.0.0.1:" + util::format_uint(receiver.port()), "TV");
    f.add_device(device);
    f.set_casting(device, 7, 1.0);

    boost::asio::io_context io;
    // The future carries the result to the test thread, which can wait on it with a deadline while
    // io runs elsewhere.
    auto control = boost::asio::co_spawn(
        io, cast_control(f.hub, *f.db, f.bus, f.pool, device.id, cast::CastAction::pause()),
        boost::asio::use_future);
    // A thread of its own, because the test thread blocks in the waits below.
    std::thread runner([&] { io.run(); });
    const auto asked = receiver.wait_for_request(30s);
    // EXPECT and not ASSERT until the join: returning early would destroy a joinable std::thread,
    // which ends the program through std::terminate.
    EXPECT_TRUE(asked) << "the receiver was never asked for its status";
    // The limit is counted from the moment the receiver was asked, so time spent connecting does
    // not use it up, and one second of slack is added. When no request came, the && stops before
    // asked is dereferenced.
    const bool in_time =
        asked && control.wait_until(*asked + reply_limit + 1s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the control still waited on the receiver a second past its limit";
    receiver.release(); // ends a control that waits for the frame's last byte
    // Once joined, nothing runs the control any more, so the result and the hub can be read
    // without racing it.
    runner.join();

    const auto result = control.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cast::CastError::protocol("chromecast status: timed out"));
    EXPECT_TRUE(f.hub.operation_lock.try_lock().owns_lock());
    EXPECT_TRUE(receiver.wait_for_end(30s));
    const auto frames = receiver.received();
    ASSERT_FALSE(frames.empty());
    // The last frame must be the close. A control that merely dropped the connection at its
    // deadline would leave some other frame at the end.
    EXPECT_EQ(frames.back().name_space, chromecast::connection_namespace);
    EXPECT_EQ(frames.back().payload, chromecast::close_payload());
}

// A 403 from the AirPlay receiver becomes pairing_required with its host and no port. Pause and
// stop both run against the same session, so the checks after the loop cover the pair.
TEST(CastControl, AReceiverFailureChangesAndPublishesNothing) {
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
    peer.airplay().set_scenario(test::AirPlayScenario::answer(403));
    f.add_device(peer.device());
    const std::int64_t movie = f.add_movie("/films", "/a.mp4");
    f.set_casting(peer.device(), movie, 50.0);
    const cast::CastState before = cast::cast_state_snapshot(f.hub);
    for (cast::CastAction action : {cast::CastAction::pause(), cast::CastAction::stop()}) {
        auto done =
            test::run_io(cast_control(f.hub, *f.db, f.bus, f.pool, peer.device().id, action));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), cast::CastError::pairing_required("127.0.0.1"));
    }
    EXPECT_EQ(cast::cast_state_snapshot(f.hub), before);
    EXPECT_EQ(f.hub.session_counter.load(), 0u);
    // The 50.0 seconds are not saved, since a stop that the receiver refused has not ended the
    // session.
    EXPECT_EQ(f.saved_progress(movie, 0), -1.0);
    EXPECT_TRUE(f.cast_events().empty());
}

// No session exists here either, yet the error is device_not_found and not session_changed, so the
// device is looked up before the session is compared.
TEST(CastControl, AnUnknownDeviceIsRefusedAtOnce) {
    test::SessionFixture f;
    auto done = test::run_io(
        cast_control(f.hub, *f.db, f.bus, f.pool, "dlna:gone", cast::CastAction::stop()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), cast::CastError::device_not_found("dlna:gone"));
    EXPECT_EQ(f.hub.session_counter.load(), 0u);
    EXPECT_TRUE(f.hub.operation_lock.try_lock().owns_lock());
}

TEST(DeviceTable, IsReplacedInOrderAndTheLaterOfEqualIdsWins) {
    test::SessionFixture f;
    f.add_device(test::receiver_device(cast::CastProtocol::Dlna, "http://10.0.0.9/d.xml", "Old"));
    auto first = test::receiver_device(cast::CastProtocol::AirPlay, "10.0.0.2:7000", "First");
    // A copy keeps the id, so this entry and first collide in the table on purpose.
    auto later = first;
    later.name = "Later";
    auto other = test::receiver_device(cast::CastProtocol::Chromecast, "10.0.0.3:8009", "Cast");
    replace_device_table(f.hub, {first, other, later});
    // Copied out while the lock is held; the checks below then work on the copy without it.
    const cast::DeviceTable table = *cast::lock_device_table(f.hub);
    // Three devices with two distinct ids went in. The size would be 3 if Old had been kept.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(first.id).name, "Later");
    EXPECT_EQ(table.at(other.id), other);
}

TEST(DiscoverCastDevices, FindingNothingEmptiesTheTable) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    // A network of our own with nothing on it but its loopback.
    auto ns = test::Netns::create();
    ASSERT_TRUE(ns);
    test::SessionFixture f;
    ReceiverPeer peer(cast::CastProtocol::AirPlay, "TV");
    f.add_device(peer.device());
    // Starts with an entry, so that an empty list afterwards must come from the discovery.
    std::vector<cast::CastDevice> found = {peer.device()};
    // The peer's sockets belong to the namespace it was created in, so a discovery run inside the
    // new one cannot reach it even though the peer is still up.
    ASSERT_TRUE(test::in_netns(ns->name(), [&] {
        found = test::run_io(discover_cast_devices(f.hub, f.pool, std::chrono::milliseconds(300)));
    }));
    EXPECT_TRUE(found.empty());
    // The result replaces the table as a whole, so a device that was known before and is not found
    // drops out.
    EXPECT_TRUE(cast::lock_device_table(f.hub)->empty());
    // Until a discovery finds it again, the device is unknown to every operation.
    auto selected = test::run_io(select_cast_device(f.hub, f.bus, f.pool, peer.device().id));
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), cast::CastError::device_not_found(peer.device().id));
}

} // namespace
} // namespace movanith::session
