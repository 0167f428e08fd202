// Keeping an HLS cast's session alive: the position report touches the real session, and a
// session that stored a failure ends the cast's stream with that failure's text.

#include "cast/session/controls.hpp"
#include "media/transcode/hls_session.hpp"
#include "support/hls_clips.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace movanith::session {
namespace {

using namespace std::chrono_literals;

// Registered during static initialization, so it is in place before any test runs; googletest
// takes ownership of the pointer.
const auto* const tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

// Each test gets a real HLS session driven by a fake ffmpeg, plus a cast state that points at it
// by id. A report then shows on two sides: in the session's client position and in the state.
class StreamPositionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto fake =
            test::write_fake_ffmpeg(fakes_.path(), "ffmpeg", test::fake_running_conversion(2));
        auto started = transcode::start_hls_session({.source = fakes_ / "movie.mkv",
                                                     .ffmpeg = fake,
                                                     .movie_id = 7,
                                                     .tuning = test::manual_hls_tuning()});
        ASSERT_TRUE(started) << transcode::hls_error_message(started.error());
        session_id_ = started->session_id;
        // Filled by hand, since no cast operation runs here; `hls_session_id` is what ties this
        // state to the session started above.
        state_ = cast::initial_cast_state();
        state_.movie_id = 7;
        state_.playing = true;
        state_.mode = "remux";
        state_.hls_session_id = session_id_;
    }
    // The session table is shared by the whole process, so a session left running would reach into
    // the next test.
    void TearDown() override { transcode::stop_all_hls_sessions(); }

    // Reads the position under the table's lock. A missing session gives -1.0, which can't be
    // mistaken for the 0.0 that a negative report leaves.
    double client_position() {
        auto guard = transcode::lock_hls_sessions();
        auto it = guard->find(session_id_);
        return it == guard->end() ? -1.0 : it->second.client_position;
    }

    test::TempDir fakes_{"cast-stream-position"};
    std::string session_id_;
    cast::CastState state_;
};

TEST_F(StreamPositionTest, AHealthySessionIsTouchedAndTheStateKept) {
    const cast::CastState before = state_;
    EXPECT_FALSE(report_cast_stream_position(state_, 12.5));
    EXPECT_EQ(client_position(), 12.5);
    // A seek below 0 is stored as given; the session hears 0 rather than refusing the cast.
    EXPECT_FALSE(report_cast_stream_position(state_, -3.0));
    EXPECT_EQ(client_position(), 0.0);
    EXPECT_EQ(state_, before);
}

TEST_F(StreamPositionTest, ARefusedPositionEndsTheStreamWithTheSessionsFailure) {
    struct Case {
        std::string name;
        std::optional<transcode::HlsError> stored; // nothing: the session is gone
        std::string text;
    };
    // A session still in the table ends the cast with its own stored failure; once it is erased
    // there is none to read, and the timeout text is expected.
    const std::vector<Case> cases = {
        {"storage limit", transcode::HlsError::size_limit(),
         "Playback reached the temporary storage limit. Stop casting and try another file."},
        {"session gone", std::nullopt,
         transcode::hls_error_message(transcode::HlsError::timeout())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // googletest already ran this once before the body. Each round needs a live session and a
        // playing state again, because the previous one ended its stream.
        SetUp();
        {
            auto guard = transcode::lock_hls_sessions();
            auto it = guard->find(session_id_);
            ASSERT_NE(it, guard->end());
            if (c.stored) {
                transcode::stop_hls_session(it->second, *c.stored);
            } else {
                // The session is moved out first, then its emptied entry is erased through the
                // still valid iterator.
                transcode::teardown_hls_session(std::move(it->second));
                guard->erase(it);
            }
        }
        // True tells the caller that the state changed: the stream is over and unlinked from its
        // session, while the movie stays known.
        EXPECT_TRUE(report_cast_stream_position(state_, 20.0));
        EXPECT_FALSE(state_.playing);
        EXPECT_EQ(state_.stream_error, c.text);
        EXPECT_FALSE(state_.hls_session_id);
        EXPECT_EQ(state_.movie_id, 7);
        // Nothing is left to touch: later reports change nothing.
        EXPECT_FALSE(report_cast_stream_position(state_, 21.0));
        TearDown();
    }
}

TEST_F(StreamPositionTest, ACastWithoutAnHlsSessionNeverChanges) {
    // The fixture's session still runs; only the link to it is gone.
    state_.hls_session_id.reset();
    state_.mode = "direct";
    const cast::CastState before = state_;
    EXPECT_FALSE(report_cast_stream_position(state_, -1.0));
    EXPECT_FALSE(report_cast_stream_position(state_, 99.0));
    EXPECT_EQ(state_, before);
}

} // namespace
} // namespace movanith::session
