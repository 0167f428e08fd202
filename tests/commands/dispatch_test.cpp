// The command interface: names, argument taking, main-thread and task commands, one answer each.

#include "command_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

using namespace movanith;
using namespace movanith::commands::test_fixture;
using util::Json;

namespace {

// One row of a table test: a call and the whole answer it must give, resolved or rejected. The
// rows of a table run in order against one context, so a later row may rely on what an earlier one
// stored.
struct Case {
    std::string command;
    Json args;
    Answer expected;
};

// Starts from the fixture's context, which leaves the operations for opening a link, autostart and
// update checks unset. Tests that need one assign it before the call; without it the command
// counts as not found.
class Dispatch : public CommandFixture {};

// The state of a hub that has never cast: no device, no movie, nothing playing. It is also the
// complete set of keys, so a field added to the answer has to be added here.
const Json idle_cast_state = Json::parse(R"({"deviceId":null,"deviceName":null,"movieId":null,
    "episode":0,"title":null,"playing":false,"positionSecs":0.0,"volume":1.0,"mode":null,
    "streamError":null})");

} // namespace

TEST_F(Dispatch, EveryMainCommandAnswersBeforeTheDispatcherReturns) {
    // The rows form one session. The setting "k" is read after it is written, and the place is
    // listed after it is added. No movie is ever inserted, so the last row fails in the database,
    // which shows that a rejection from the body also arrives before the dispatcher returns.
    const std::vector<Case> cases = {
        {"app_version", Json::object(), resolved("0.2.2")},
        {"server_url", Json::object(), resolved(nullptr)},
        {"server_local_url", Json::object(), resolved(nullptr)},
        {"server_status", Json::object(), resolved(false)},
        {"cast_state", Json::object(), resolved(idle_cast_state)},
        {"get_config", {{"key", "hw_accel"}}, resolved(nullptr)},
        {"set_config", {{"key", "k"}, {"value", "v"}}, resolved(nullptr)},
        {"get_config", {{"key", "k"}}, resolved("v")},
        {"list_places", Json::object(), resolved(Json::array())},
        {"add_place", {{"path", "/videos"}}, resolved(1)},
        {"list_places", Json::object(),
         resolved(Json::parse(R"([{"id":1,"path":"/videos","name":null}])"))},
        {"query_movies", Json::object(), resolved(Json::array())},
        {"query_movie", {{"id", 1}}, resolved(nullptr)},
        {"remove_place", {{"id", 1}}, resolved(nullptr)},
        {"update_progress",
         {{"movieId", 1}, {"positionSecs", 3}},
         rejected("FOREIGN KEY constraint failed")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call_now(c.command, c.args), c.expected) << c.command << " " << c.args;
    }
}

TEST_F(Dispatch, AnArgumentThatCannotBeTakenRejectsBeforeTheBodyRuns) {
    // Builds the outer text shared by every argument error; only the cause after the colon
    // differs.
    auto invalid = [](const char* key, const char* command, const std::string& cause) {
        return rejected(std::string("invalid args `") + key + "` for command `" + command +
                        "`: " + cause);
    };
    // The cause names the command and key again, so both appear twice: for "path" and "add_place"
    // the text is "invalid args `path` for command `add_place`: command add_place missing required
    // key path".
    auto missing = [&](const char* key, const char* command) {
        return invalid(key, command,
                       std::string("command ") + command + " missing required key " + key);
    };
    // Nothing is converted between types: 5.0 is refused as an i64 although it is whole, and so is
    // the text "5". The number 9223372036854775808 is one above the largest i64 and gets "invalid
    // value" rather than "invalid type". A query given as an array needs exactly three elements,
    // and a bad element is reported with its field's name in front, such as "offset: ". The
    // add_place row with a bad name has a valid path, so it would insert a row if the body ran too
    // early.
    const std::vector<Case> cases = {
        {"set_auto_launch", Json::object(), missing("enabled", "set_auto_launch")},
        {"set_auto_launch",
         {{"enabled", "yes"}},
         invalid("enabled", "set_auto_launch", "invalid type: string \"yes\", expected a boolean")},
        {"open_website",
         {{"url", 5}},
         invalid("url", "open_website", "invalid type: integer `5`, expected a string")},
        {"get_config",
         {{"key", nullptr}},
         invalid("key", "get_config", "invalid type: null, expected a string")},
        {"set_config", {{"key", "a"}}, missing("value", "set_config")},
        {"add_place", Json::object(), missing("path", "add_place")},
        {"add_place",
         {{"path", "/x"}, {"name", 5}},
         invalid("name", "add_place", "invalid type: integer `5`, expected a string")},
        {"remove_place",
         {{"id", 5.0}},
         invalid("id", "remove_place", "invalid type: floating point `5`, expected i64")},
        {"remove_place",
         {{"id", "5"}},
         invalid("id", "remove_place", "invalid type: string \"5\", expected i64")},
        {"remove_place", Json::parse(R"({"id": 9223372036854775808})"),
         invalid("id", "remove_place",
                 "invalid value: integer `9223372036854775808`, expected i64")},
        {"query_movies",
         {{"query", "all"}},
         invalid("query", "query_movies",
                 "invalid type: string \"all\", expected struct MoviesQuery")},
        {"query_movies",
         {{"query", Json::array()}},
         invalid("query", "query_movies",
                 "invalid length 0, expected struct MoviesQuery with 3 elements")},
        {"query_movies",
         {{"query", Json::array({1, 2, "a", 4})}},
         invalid("query", "query_movies", "invalid length 4, expected fewer elements in array")},
        {"query_movies",
         {{"query", Json::array({"1", nullptr, nullptr})}},
         invalid("query", "query_movies", "offset: invalid type: string \"1\", expected i64")},
        {"query_movies",
         {{"query", Json::array({nullptr, nullptr, 5})}},
         invalid("query", "query_movies", "search: invalid type: integer `5`, expected a string")},
        {"query_movies",
         {{"query", {{"limit", "2"}}}},
         invalid("query", "query_movies", "limit: invalid type: string \"2\", expected i64")},
        {"query_movie",
         {{"id", true}},
         invalid("id", "query_movie", "invalid type: boolean `true`, expected i64")},
        {"update_progress", {{"movieId", 1}}, missing("positionSecs", "update_progress")},
        {"update_progress",
         {{"movieId", 1}, {"episode", 1.5}, {"positionSecs", 1}},
         invalid("episode", "update_progress", "invalid type: floating point `1.5`, expected i64")},
        {"update_progress",
         {{"movieId", 1}, {"positionSecs", "1"}},
         invalid("positionSecs", "update_progress", "invalid type: string \"1\", expected f64")},
        // A value that is not an object has no keys.
        {"add_place", Json::array({"/x"}), missing("path", "add_place")},
        {"get_config", Json("key"), missing("key", "get_config")},
    };
    // With these operations unset, their commands would answer "not found" before any argument was
    // looked at, and the expected argument errors would not be reached.
    context->autostart_is_enabled = [] { return util::Result<bool>(false); };
    context->autostart_enable = [] { return util::Status{}; };
    context->autostart_disable = [] { return util::Status{}; };
    int opened = 0;
    // The counter is captured by reference and needs no lock, because open_website runs its body
    // before the dispatcher returns.
    context->open_url = [&](const std::string&) {
        ++opened;
        return util::Status{};
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call_now(c.command, c.args), c.expected) << c.command << " " << c.args;
    }
    EXPECT_EQ(opened, 0);
    // Only now is the list read: the failed add_place calls shared this database, so one early
    // insert would show here.
    EXPECT_EQ(call_now("list_places"), resolved(Json::array())) << "nothing was inserted";
}

TEST_F(Dispatch, ABytesPayloadRefusesTheFirstKeyATakesCommandAsks) {
    // A std::string passed as the arguments is a bytes payload, unlike Json("key") in the test
    // above, which is a JSON value without keys. The two give different causes for the same absent
    // key.
    const std::string bytes("\x01\x02", 2);
    EXPECT_EQ(call_now("add_place", bytes),
              rejected("invalid args `path` for command `add_place`: command add_place expected "
                       "a value for key path but the IPC call used a bytes payload"));
    // This is a task command, so its rejection comes from the runtime and has to be waited for
    // with call.
    EXPECT_EQ(call("playability", bytes),
              rejected("invalid args `movieId` for command `playability`: command playability "
                       "expected a value for key movieId but the IPC call used a bytes payload"));
    // A command without page arguments takes nothing from the call.
    EXPECT_EQ(call_now("app_version", bytes), resolved("0.2.2"));
}

TEST_F(Dispatch, UnknownNamesAndCommandsWithoutTheirOperationAreNotFound) {
    // Names match exactly: a capital letter or a trailing space makes another name. The five real
    // commands in the list have no operation in the fixture's context. The arguments passed along
    // are valid for those that take some, so the missing operation is the only ground for refusal.
    for (const char* name :
         {"no_such_command", "App_version", "app_version ", "", "exit_app", "check_update",
          "open_website", "is_auto_launch_enabled", "set_auto_launch", "plugin:event|listen"}) {
        EXPECT_EQ(call_now(name, Json{{"enabled", true}, {"url", "https://example.org"}}),
                  rejected(std::string("Command ") + name + " not found"))
            << name;
    }
}

TEST_F(Dispatch, TaskCommandsTakeTheirArgumentsOnTheRuntimeAndAnswerLater) {
    // With its own context that no thread runs, the test decides when the tasks advance. The pool
    // stays the fixture's, so blocking work still runs on other threads.
    boost::asio::io_context idle; // nothing runs it until the test does
    context->runtime = idle.get_executor();
    auto bad = start("playability", Json{{"movieId", "7"}});
    auto unknown = start("playability", Json{{"movieId", 7}});
    // Even the call with a bad argument has not answered yet, which shows that a task command
    // takes its arguments inside the task and not in the dispatcher.
    EXPECT_EQ(bad.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(unknown.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The blocking work resumes the task on the same runtime.
    while (unknown.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Runs one handler at a time on the test's thread and waits while the pool is still
        // working, until the lookup of movie 7 has answered.
        idle.run_one();
    }
    // The loop waited only for the second call. The first was queued ahead of it and fails before
    // any blocking work, so its answer is already there.
    EXPECT_EQ(bad.get(), rejected("invalid args `movieId` for command `playability`: invalid "
                                  "type: string \"7\", expected i64"));
    EXPECT_EQ(unknown.get(), rejected("movie 7 not found"));
}

TEST_F(Dispatch, CheckUpdateAnswersWhatTheApplicationsCheckGives) {
    // Both values and the failure have to come through unchanged; a failed check gives its message
    // as the rejection, with nothing put in front.
    const std::vector<std::pair<util::Result<bool>, Answer>> cases = {
        {false, resolved(false)},
        {true, resolved(true)},
        {util::fail("fetch manifest: connection refused"),
         rejected("fetch manifest: connection refused")},
    };
    for (const auto& [given, expected] : cases) {
        // The value is captured by copy because the check runs later, on a runtime thread.
        context->check_update = [given, this]() -> boost::asio::awaitable<util::Result<bool>> {
            // The inner lambda is the coroutine and takes what it needs as parameters, which are
            // copied into its frame. Captures would live in the lambda object, a temporary that is
            // gone once this statement ends, while the coroutine still waits on its timer.
            return [](util::Result<bool> value, boost::asio::any_io_executor executor)
                       -> boost::asio::awaitable<util::Result<bool>> {
                // A real wait on the runtime before the answer.
                boost::asio::steady_timer timer(executor, std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
                co_return value;
            }(given, context->runtime);
        };
        EXPECT_EQ(call("check_update"), expected);
    }
}

TEST_F(Dispatch, ABodyThatThrowsRejectsWithTheExceptionsText) {
    context->open_url = [](const std::string&) -> util::Status {
        throw std::runtime_error("opener exploded");
    };
    // There is no co_ keyword here, so this is an ordinary function that throws when called,
    // before any awaitable exists. The command has to catch errors from calling the check as well
    // as from awaiting it.
    context->check_update = []() -> boost::asio::awaitable<util::Result<bool>> {
        throw std::runtime_error("update check exploded");
    };
    EXPECT_EQ(call_now("open_website", Json{{"url", "https://example.org/"}}),
              rejected("opener exploded"));
    EXPECT_EQ(call("check_update"), rejected("update check exploded"));
}

TEST_F(Dispatch, TheReplyIsGivenOnceTheLibraryLockIsReleased) {
    // Movie 3 must exist for update_progress to succeed. Together with the unknown movie 42 for
    // playability, the table then covers replies after success and after failure.
    exec("INSERT INTO place (id, path) VALUES (1, '/v'); INSERT INTO movie (id, title, "
         "relative_path, place_id) VALUES (3, 'Three', '/three.mp4', 1)");
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"add_place", {{"path", "/w"}}},
             {"query_movies", Json::object()},
             {"update_progress", {{"movieId", 3}, {"positionSecs", 1.5}}},
             {"playability", {{"movieId", 42}}},
         }) {
        // The reply is built by hand instead of through start, because the check has to happen
        // inside the sink, at the moment the answer is given.
        auto promise = std::make_shared<std::promise<bool>>();
        auto free = promise->get_future();
        // The sink takes the lock from another thread; were it still held by the command, that
        // thread would wait for ever.
        platform::desktop::InvokeReply reply(name, [promise, db = db](bool, Json) {
            bool locked = false;
            // Joining at once makes it sound to write the local flag by reference, and the sink
            // does not return before the lock was obtained and released again.
            std::thread([&] { locked = library::lock_db(*db).has_value(); }).join();
            promise->set_value(locked);
        });
        // For the first three commands the sink runs inside this call; for playability it runs on
        // a runtime thread, so the future is waited for in both cases.
        commands::dispatch_command(context, {name, args, "Main"}, std::move(reply));
        EXPECT_TRUE(free.get()) << name;
    }
}

TEST_F(Dispatch, FiftyTaskCommandsAtOnceAreAllAnswered) {
    // Replacing the runtime stops and joins the old two threads first. One thread now has to carry
    // all fifty tasks, so a task that blocked it while waiting for the pool would hold up the
    // others.
    runtime.emplace(1);
    // The old executor pointed into the io_context just destroyed, so the context needs the new
    // one before the next call.
    context->runtime = runtime->io.get_executor();
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 50; ++i) {
        // Every call asks for a different movie, so an answer delivered to the wrong caller would
        // show up as a wrong number in the text.
        answers.push_back(start("playability", Json{{"movieId", 1000 + i}}));
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(answers[i].get(), rejected("movie " + std::to_string(1000 + i) + " not found"));
    }
}

TEST_F(Dispatch, ACallStillRunningWhenTheRuntimeEndsIsDroppedWithItsAnswer) {
    // A check that waits for ever: only the end of the runtime ends it.
    context->check_update = [this]() -> boost::asio::awaitable<util::Result<bool>> {
        // As in the update check test, the executor is a parameter, so it lives in the coroutine's
        // frame for as long as the wait lasts.
        return [](boost::asio::any_io_executor executor)
                   -> boost::asio::awaitable<util::Result<bool>> {
            boost::asio::steady_timer timer(executor, boost::asio::steady_timer::time_point::max());
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return true;
        }(context->runtime);
    };
    auto pending = start("check_update");
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The order matters. Stopping joins the runtime's threads, so no handler is running any more;
    // joining the pool lets its work finish while the io_context still exists; only then is the
    // context destroyed, and with it the suspended task and the reply it holds.
    runtime->stop();
    pool.join();
    runtime.reset();
    // The caller still gets exactly one answer: dropping the unused reply rejects the call, so
    // this get does not wait for ever.
    EXPECT_EQ(pending.get(), rejected("command check_update ended without a reply"));
    // TearDown calls stop through the optional, which therefore has to hold a Runtime again.
    // Nothing more is dispatched, so the context's executor is left as it is.
    runtime.emplace(1); // for the fixture's own end
}
