// The refresh and playability commands on a real library with clips made by ffmpeg.

#include "command_fixture.hpp"
#include "support/media_clips.hpp"
#include "support/scoped_env.hpp"
#include "util/broadcast.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

using namespace movanith;
using namespace movanith::commands::test_fixture;
using util::Json;

namespace {

// One log of what the page, the phones and the caller see, in the order they see it.
class OrderLog : public platform::AppEvents {
public:
    // Subscribing here means the log sees only bus messages sent after it was made, so it has to
    // exist before the command starts.
    explicit OrderLog(events::SseBus& bus) : subscriber_(bus.subscribe()) {}

    // Takes in what is waiting on the bus before adding its own entry. That merges two separate
    // channels into one order: a message sent to the phones before this event stands before it in
    // the log. Events may come from a worker thread, hence the lock.
    util::Status emit(std::string_view name, const Json& payload) override {
        std::lock_guard lock(mutex_);
        drain_bus();
        entries_.push_back(std::string(name) + " " + util::json_text(payload));
        return {};
    }

    // Called by the test once the command has answered, so messages sent before the answer land
    // ahead of the reply entry.
    void reply(const Answer& answer) {
        std::lock_guard lock(mutex_);
        drain_bus();
        entries_.push_back(std::string("reply ") + util::json_text(answer.value));
    }

    // Drains once more for messages that came after the last entry, and returns a copy that can be
    // read without the lock.
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        drain_bus();
        return entries_;
    }

private:
    // The caller must hold mutex_. This function does not take it itself, because locking a
    // std::mutex twice on one thread is not allowed.
    void drain_bus() {
        while (auto item = subscriber_.try_receive()) {
            // The subscriber can also yield items that are not messages; those are skipped and
            // leave no entry.
            if (auto* message = std::get_if<util::BroadcastMessage>(&*item)) {
                entries_.push_back("sse " + std::string(**message));
            }
        }
    }

    // Guards both the subscriber and the entries, since the worker's events and the test's own
    // calls reach them from different threads.
    std::mutex mutex_;
    util::BroadcastSubscriber subscriber_;
    std::vector<std::string> entries_;
};

// Adds the steps shared by the tests that scan real files. Adding a place does not scan it, so
// movies appear only after refresh_library, and tests that need them run that first.
class LibraryCommands : public CommandFixture {
protected:
    // A place with two clips; its id.
    std::int64_t place_with_clips() {
        // Both names hold the same clip; the scan still has to give two movies, one for each file.
        for (const char* name : {"a.mp4", "b.mp4"}) {
            auto copied =
                movanith::test::copy_clip(movanith::test::h264_aac_mp4(), dir / "videos" / name);
            EXPECT_TRUE(copied) << copied.error().message;
        }
        auto added = call_now("add_place", Json{{"path", (dir / "videos").string()}});
        EXPECT_TRUE(added.ok) << added;
        return added.value.get<std::int64_t>();
    }

    // Asks through the command rather than the table, in the order the command lists the movies.
    std::vector<std::int64_t> movie_ids() {
        std::vector<std::int64_t> ids;
        for (const auto& movie : call_now("query_movies").value) {
            ids.push_back(movie["id"].get<std::int64_t>());
        }
        return ids;
    }
};

} // namespace

TEST_F(LibraryCommands, ARefreshShowsProgressThenTheEventThenThePhonesThenTheReply) {
    place_with_clips();
    // Made after the place was added and put in place of the recorder before the refresh, so the
    // log holds the refresh alone.
    auto log = std::make_shared<OrderLog>(*context->bus);
    context->events = log;
    auto answer = call("refresh_library");
    log->reply(answer);
    ASSERT_TRUE(answer.ok) << answer;
    const auto ids = movie_ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(answer.value["added"].size(), 2u);
    EXPECT_EQ(answer.value["removed"], Json::array());
    EXPECT_EQ(answer.value["updated"], Json::array());

    auto entries = log->entries();
    // At least one progress entry and the three closing ones are needed. Asserting it here also
    // keeps the subtraction below from wrapping around.
    ASSERT_GE(entries.size(), 4u);
    // With five entries the tail is 2: entries 0 and 1 must be progress, 2 the event for the page,
    // 3 the message for the phones and 4 the reply.
    const std::size_t tail = entries.size() - 3;
    for (std::size_t i = 0; i < tail; ++i) {
        EXPECT_TRUE(entries[i].starts_with("library:scan-progress {\"path\":")) << entries[i];
    }
    EXPECT_EQ(entries[tail], "library:refresh " + util::json_text(answer.value));
    // Json keeps keys in the order they were added, so "type" has to be set first and the summary
    // merged after it for the text to match.
    Json sse{{"type", "refresh"}};
    sse.update(answer.value);
    EXPECT_EQ(entries[tail + 1], "sse " + util::json_text(sse));
    EXPECT_EQ(entries[tail + 2], "reply " + util::json_text(answer.value));
}

TEST_F(LibraryCommands, AnUnchangedLibraryStillAnnouncesThreeEmptyLists) {
    ASSERT_TRUE(call("refresh_library").ok);
    // Subscribed after the first refresh, so the message read below can only belong to the second.
    auto subscriber = context->bus->subscribe();
    const Json empty = Json::parse(R"({"added":[],"removed":[],"updated":[]})");
    EXPECT_EQ(call("refresh_library"), resolved(empty));
    // The recorder holds the events of both refreshes, so the last one is the one to look at.
    EXPECT_EQ(events->named("library:refresh").back().payload, empty);
    auto item = subscriber.try_receive();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::string(*std::get<util::BroadcastMessage>(*item)),
              R"({"type":"refresh","added":[],"removed":[],"updated":[]})");
}

TEST_F(LibraryCommands, ARefusedEventRejectsAndLeavesTheBusEmpty) {
    place_with_clips();
    // Every event is refused from here on, progress included, yet the scan runs to its end. The
    // refresh event goes out before the bus message, so its refusal stops the command before the
    // phones hear anything.
    events->refuse_all(true);
    auto subscriber = context->bus->subscribe();
    EXPECT_EQ(call("refresh_library"), rejected("event delivery refused"));
    EXPECT_FALSE(subscriber.try_receive());
    EXPECT_EQ(movie_ids().size(), 2u) << "the scan's changes are stored";
}

TEST_F(LibraryCommands, AFailedWorkerOrJobRejectsAndAnnouncesNothing) {
    // The two ways a job can fail give different texts. An exception is reported behind "refresh
    // task failed: ", while a returned error gives just its outer message, so "Permission denied"
    // does not appear.
    const std::vector<std::pair<std::function<util::Result<library::RefreshSummary>(
                                    library::LibraryDb&, platform::AppEvents&)>,
                                std::string>>
        cases = {
            {[](library::LibraryDb&,
                platform::AppEvents&) -> util::Result<library::RefreshSummary> {
                 throw std::runtime_error("library refresh failed: disk on fire");
             },
             "refresh task failed: library refresh failed: disk on fire"},
            {[](library::LibraryDb&,
                platform::AppEvents&) -> util::Result<library::RefreshSummary> {
                 return util::fail_with("scan place /v", util::Error{"Permission denied"});
             },
             "scan place /v"},
        };
    auto subscriber = context->bus->subscribe();
    for (const auto& [job, text] : cases) {
        // Stands in for the real scan, so neither case needs files or a broken disk.
        context->refresh_job = job;
        EXPECT_EQ(call("refresh_library"), rejected(text));
    }
    // Checked once after both cases; the recorder and the subscriber kept whatever either of them
    // might have sent.
    EXPECT_TRUE(events->named("library:refresh").empty());
    EXPECT_FALSE(subscriber.try_receive());
}

TEST_F(LibraryCommands, PlayabilityProbesTheEpisodeOrAnswersTheProbesText) {
    place_with_clips();
    ASSERT_TRUE(call("refresh_library").ok);
    const auto id = movie_ids().front();
    // Inserted after the refresh, so the scan does not meet a row whose file does not exist. The
    // subquery works because there is just one place.
    exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (42, 'Gone', '/gone.mp4', "
         "(SELECT id FROM place))");
    // No episode, a null one and 0 all probe the movie's own file. An unknown movie and an unknown
    // episode of a known movie give different messages, and without movieId the call fails before
    // the library is asked.
    const std::vector<std::pair<Json, Answer>> cases = {
        {{{"movieId", id}}, resolved("direct")},
        {{{"movieId", id}, {"episode", nullptr}}, resolved("direct")},
        {{{"movieId", id}, {"episode", 0}}, resolved("direct")},
        {{{"movieId", 4242}}, rejected("movie 4242 not found")},
        {{{"movieId", 42}, {"episode", 3}}, rejected("episode 3 not found for movie 42")},
        {{{"episode", 3}},
         rejected("invalid args `movieId` for command `playability`: command playability missing "
                  "required key movieId")},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(call("playability", args), expected) << args;
    }
}

TEST_F(LibraryCommands, AFailedProbeRejectsWithItsOutermostMessageWithoutTheCauses) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "videos");
    ASSERT_TRUE(call_now("add_place", Json{{"path", (dir / "videos").string()}}).ok);
    // The row is written directly and no clip exists on disk. The cases below fail at starting the
    // program or at reading its output, so the file itself is not needed.
    exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (7, 'Clip', '/clip.mp4', "
         "(SELECT id FROM place))");
    // Search paths for the ffprobe program: one without it, one whose ffprobe prints no probe.
    const fs::path none = dir / "none";
    const fs::path bad = dir / "bad";
    fs::create_directories(none);
    fs::create_directories(bad);
    // The stream is a temporary, so the script is written out and closed at the end of this
    // statement, before it is made executable and run. It works with PATH reduced to this folder
    // because the shell is named by its full path and echo is built into it. The text "wide" as a
    // width makes valid JSON that does not fit a probe.
    std::ofstream(bad / "ffprobe") << "#!/bin/sh\necho '{\"streams\": [{\"width\": \"wide\"}]}'\n";
    fs::permissions(bad / "ffprobe", fs::perms::owner_all);

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {none, "spawn ffprobe for " + (dir / "videos" / "clip.mp4").string()},
        {bad, "parse ffprobe json"},
    };
    for (const auto& [search, text] : cases) {
        // Lives for one case. The program is looked up while the command runs, and call waits for
        // the answer, so PATH keeps its changed value for long enough.
        movanith::test::ScopedEnv path("PATH", search.c_str());
        EXPECT_EQ(call("playability", Json{{"movieId", 7}}), rejected(text)) << search;
    }
}

TEST_F(LibraryCommands, APoisonedLockRejectsEveryLibraryCommandWithItsText) {
    {
        // The inner scope releases the lock before the commands start; held any longer, it would
        // keep them waiting. The mark outlasts the guard, which is what the commands then run
        // into.
        auto guard = library::lock_db(*db);
        ASSERT_TRUE(guard);
        guard->mark_poisoned();
    }
    const std::string poisoned = "db lock poisoned: poisoned lock: another task failed inside";
    // The arguments are valid throughout, so the lock is the first thing that can fail.
    // Playability puts "db lock: " in front where the others have "db lock poisoned: ", so it
    // needs its own text.
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"list_places", Json::object(), poisoned},
        {"add_place", {{"path", "/v"}}, poisoned},
        {"remove_place", {{"id", 1}}, poisoned},
        {"query_movies", Json::object(), poisoned},
        {"query_movie", {{"id", 1}}, poisoned},
        {"update_progress", {{"movieId", 1}, {"positionSecs", 1}}, poisoned},
        {"get_config", {{"key", "hw_accel"}}, poisoned},
        {"set_config", {{"key", "hw_accel"}, {"value", "off"}}, poisoned},
        {"refresh_library", Json::object(), poisoned},
        {"playability", {{"movieId", 1}}, "db lock: poisoned lock: another task failed inside"},
    };
    // The table mixes main-thread and task commands, so call is used to wait for either kind.
    for (const auto& [name, args, text] : cases) {
        EXPECT_EQ(call(name, args), rejected(text)) << name;
    }
}
