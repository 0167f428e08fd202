/*
 * Runs one cover backfill pass over a library holding a single movie, then compares what two
 * listeners got: a bus subscriber, which receives finished JSON text, and a recorder, which keeps
 * an event name and a payload. Both listeners exist before the pass starts, and the checks read
 * them without waiting once the call has returned.
 */
#include "library_fixture.hpp"
#include "server/cover_backfill_request.hpp"
#include "support/media_clips.hpp"
#include "support/recording_events.hpp"
#include "util/broadcast.hpp"

#include <gtest/gtest.h>

namespace movanith::server {
namespace {

// A backfill pass announces the movies it covered on the event bus and to the desktop page.
TEST(CoverAnnouncement, ReachesTheBusAndTheDesktopPage) {
    test::LibraryFixture library;
    const auto places = library.dir / "places";
    const auto place = library.add_place(places);
    ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), places / "clip.mp4"));
    const auto id = library.add_movie(place, "/clip.mp4", "Clip");

    auto bus = std::make_shared<events::SseBus>();
    auto subscriber = bus->subscribe();
    auto events = std::make_shared<test::RecordingEvents>();
    const auto app_dir = library.app_dir();
    media::run_cover_backfill_pass(cover_backfill_request(
        library.db, bus, events,
        [app_dir]() -> util::Result<std::filesystem::path> { return app_dir; }));

    // The bus text is compared character by character, so key order and the absence of spaces
    // count. For id 7 it ends in "updated":[7]}.
    const std::string expected =
        R"({"type":"refresh","added":[],"removed":[],"updated":[)" + std::to_string(id) + "]}";
    auto item = subscriber.try_receive();
    ASSERT_TRUE(item.has_value());
    auto* message = std::get_if<util::BroadcastMessage>(&*item);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(**message, expected);
    EXPECT_FALSE(subscriber.try_receive().has_value()); // one announcement for one pass

    const auto emitted = events->events();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].name, "library:refresh");
    EXPECT_EQ(emitted[0].payload["updated"], util::Json::array({id}));
}

} // namespace
} // namespace movanith::server
