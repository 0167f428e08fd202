/*
 * Finds a page command by name in one constant table and turns its outcome into a resolve or a
 * reject of the reply. A row carries either a main body, called in place, or a task body, a
 * coroutine started on the context's runtime. The row functions stand between the two sides: they
 * take typed values out of CommandArgs, and the first argument that fails ends the call with a
 * rejection before the command's own function is reached. On both roads an exception thrown by a
 * running body becomes a rejection as well, so the page gets its text instead of silence.
 */
#include "commands/mod.hpp"

#include "commands/app.hpp"
#include "commands/args.hpp"
#include "commands/cast.hpp"
#include "commands/db.hpp"
#include "commands/library.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

namespace movanith::commands {

namespace {

using boost::asio::awaitable;
using Context = std::shared_ptr<const CommandContext>;

using MainBody = CommandOutcome (*)(const CommandContext&, const CommandArgs&);
using TaskBody = awaitable<CommandOutcome> (*)(Context, CommandArgs);
using Offered = bool (*)(const CommandContext&);

// A row sets exactly one of main and task. dispatch_command tests main first and otherwise calls
// task without a test, so a row with neither would call a null pointer, and with both the task
// would never run.
struct CommandRow {
    std::string_view name;
    MainBody main = nullptr; // runs on the calling (main) thread
    TaskBody task = nullptr; // runs as a task of the runtime
    // Null offers the command in every context. Otherwise the predicate is asked at each lookup,
    // and false makes the name answer as not found, just like an unknown one.
    Offered offered = nullptr;
};

// The rejection for an argument that cannot be taken.
CommandOutcome refused(const std::string& text) {
    return reject_text(text);
}

// ---- main-thread rows

CommandOutcome app_version_row(const CommandContext& c, const CommandArgs&) {
    return app_version(c);
}

CommandOutcome is_auto_launch_enabled_row(const CommandContext& c, const CommandArgs&) {
    return is_auto_launch_enabled(c);
}

CommandOutcome set_auto_launch_row(const CommandContext& c, const CommandArgs& args) {
    // Only the argument is tested here. The three auto-launch hooks need no test, because
    // has_autostart keeps this row from being found unless they are set.
    auto enabled = args.required<bool>("enabled");
    if (!enabled) {
        return refused(enabled.error());
    }
    return set_auto_launch(c, *enabled);
}

CommandOutcome exit_app_row(const CommandContext& c, const CommandArgs&) {
    return exit_app(c);
}

CommandOutcome open_website_row(const CommandContext& c, const CommandArgs& args) {
    auto url = args.required<std::string>("url");
    if (!url) {
        return refused(url.error());
    }
    return open_website(c, *url);
}

CommandOutcome server_url_row(const CommandContext& c, const CommandArgs&) {
    return server_url(c);
}

CommandOutcome server_local_url_row(const CommandContext& c, const CommandArgs&) {
    return server_local_url(c);
}

CommandOutcome server_status_row(const CommandContext& c, const CommandArgs&) {
    return server_status(c);
}

CommandOutcome cast_state_row(const CommandContext& c, const CommandArgs&) {
    return cast_state(c);
}

CommandOutcome get_config_row(const CommandContext& c, const CommandArgs& args) {
    auto key = args.required<std::string>("key");
    if (!key) {
        return refused(key.error());
    }
    // The database commands take the database itself, not the context, so the context must hold
    // one before any of these rows runs.
    return get_config(*c.db, *key);
}

CommandOutcome set_config_row(const CommandContext& c, const CommandArgs& args) {
    // Arguments are taken one at a time, so when both are missing the rejection speaks of the key
    // and the value is not looked at.
    auto key = args.required<std::string>("key");
    if (!key) {
        return refused(key.error());
    }
    auto value = args.required<std::string>("value");
    if (!value) {
        return refused(value.error());
    }
    return set_config(*c.db, *key, *value);
}

CommandOutcome list_places_row(const CommandContext& c, const CommandArgs&) {
    return list_places(*c.db);
}

CommandOutcome add_place_row(const CommandContext& c, const CommandArgs& args) {
    auto path = args.required<std::string>("path");
    if (!path) {
        return refused(path.error());
    }
    // The result has two layers: the outer one fails when the argument cannot be taken, while an
    // empty inner value is no error and goes on to add_place as it is.
    auto name = args.optional<std::string>("name");
    if (!name) {
        return refused(name.error());
    }
    return add_place(*c.db, *path, *name);
}

CommandOutcome remove_place_row(const CommandContext& c, const CommandArgs& args) {
    auto id = args.required<std::int64_t>("id");
    if (!id) {
        return refused(id.error());
    }
    return remove_place(*c.db, *id);
}

CommandOutcome query_movies_row(const CommandContext& c, const CommandArgs& args) {
    auto query = args.movies_query("query");
    if (!query) {
        return refused(query.error());
    }
    // A call without a query is valid and runs with a default MoviesQuery.
    return query_movies(*c.db, query->value_or(library::MoviesQuery{}));
}

CommandOutcome query_movie_row(const CommandContext& c, const CommandArgs& args) {
    auto id = args.required<std::int64_t>("id");
    if (!id) {
        return refused(id.error());
    }
    return query_movie(*c.db, *id);
}

// An episode left out counts as 0. For example movieId 7 with positionSecs 90.5 and no episode
// calls update_progress with 7, 0 and 90.5.
CommandOutcome update_progress_row(const CommandContext& c, const CommandArgs& args) {
    auto movie = args.required<std::int64_t>("movieId");
    if (!movie) {
        return refused(movie.error());
    }
    auto episode = args.optional<std::int64_t>("episode");
    if (!episode) {
        return refused(episode.error());
    }
    auto position = args.required<double>("positionSecs");
    if (!position) {
        return refused(position.error());
    }
    return update_progress(*c.db, *movie, episode->value_or(0), *position);
}

// ---- task rows

awaitable<CommandOutcome> check_update_row(Context c, CommandArgs) {
    // The hook is called without a test because has_update_check guards the row. The context is a
    // parameter by value, so the coroutine's frame keeps it alive across this wait.
    auto available = co_await c->check_update();
    if (!available) {
        co_return reject_text(available.error().message);
    }
    co_return util::Json(*available);
}

// Task rows take the context and the arguments by value: dispatch_command has returned by the time
// they run, and a reference into it would dangle.
awaitable<CommandOutcome> refresh_library_row(Context c, CommandArgs) {
    co_return co_await refresh_library(std::move(c));
}

awaitable<CommandOutcome> playability_row(Context c, CommandArgs args) {
    auto movie = args.required<std::int64_t>("movieId");
    if (!movie) {
        co_return refused(movie.error());
    }
    auto episode = args.optional<std::int64_t>("episode");
    if (!episode) {
        co_return refused(episode.error());
    }
    // The arguments are checked before the pool is given any work, so a bad call never starts a
    // probe.
    co_return co_await playability(std::move(c), *movie, episode->value_or(0));
}

awaitable<CommandOutcome> select_device_row(Context c, CommandArgs args) {
    auto device = args.required<std::string>("deviceId");
    if (!device) {
        co_return refused(device.error());
    }
    co_return co_await select_device(std::move(c), std::move(*device));
}

awaitable<CommandOutcome> cast_play_row(Context c, CommandArgs args) {
    auto device = args.required<std::string>("deviceId");
    if (!device) {
        co_return refused(device.error());
    }
    auto movie = args.required<std::int64_t>("movieId");
    if (!movie) {
        co_return refused(movie.error());
    }
    auto episode = args.optional<std::int64_t>("episode");
    if (!episode) {
        co_return refused(episode.error());
    }
    co_return co_await cast_play(std::move(c), std::move(*device), *movie, episode->value_or(0));
}

awaitable<CommandOutcome> discover_devices_row(Context c, CommandArgs) {
    co_return co_await discover_devices(std::move(c));
}

// The controls: the device, then the action's own argument.
awaitable<CommandOutcome> control_row(Context c, const CommandArgs& args,
                                      cast::CastAction (*action)(double), const char* value_key) {
    // args is a reference into the calling row's frame. That holds because each caller waits for
    // this coroutine with co_await, keeping its own frame until this one ends; spawning it
    // detached would break it.
    auto device = args.required<std::string>("deviceId");
    if (!device) {
        co_return refused(device.error());
    }
    // Stays 0.0 when value_key is null. Pause and stop pass null, and their actions ignore the
    // number.
    double value = 0.0;
    if (value_key != nullptr) {
        auto given = args.required<double>(value_key);
        if (!given) {
            co_return refused(given.error());
        }
        value = *given;
    }
    // The command gets the context's parts one by one, not the context, so c is not moved away
    // here: this frame holds it until the command ends.
    co_return co_await control_cast_command(c->hub, c->db, c->bus, *c->pool, std::move(*device),
                                            action(value));
}

// The lambda captures nothing, which is what lets it convert to the plain function pointer
// control_row takes. With no value key, the device is the only argument read.
awaitable<CommandOutcome> cast_pause_row(Context c, CommandArgs args) {
    co_return co_await control_row(
        std::move(c), args, [](double) { return cast::CastAction::pause(); }, nullptr);
}

awaitable<CommandOutcome> cast_stop_row(Context c, CommandArgs args) {
    co_return co_await control_row(
        std::move(c), args, [](double) { return cast::CastAction::stop(); }, nullptr);
}

// A positionSecs of 95.5 becomes CastAction::seek(95.5); the row passes the number on as given,
// without a range test.
awaitable<CommandOutcome> cast_seek_row(Context c, CommandArgs args) {
    co_return co_await control_row(
        std::move(c), args, [](double secs) { return cast::CastAction::seek(secs); },
        "positionSecs");
}

awaitable<CommandOutcome> cast_volume_row(Context c, CommandArgs args) {
    co_return co_await control_row(
        std::move(c), args, [](double level) { return cast::CastAction::volume(level); }, "level");
}

// ---- the table

bool has_autostart(const CommandContext& c) {
    // All three hooks are needed together, so the page is offered both auto-launch commands or
    // neither, even though asking for the state alone would need fewer.
    return c.autostart_is_enabled && c.autostart_enable && c.autostart_disable;
}
bool has_exit(const CommandContext& c) {
    return bool(c.exit_app_now);
}
bool has_opener(const CommandContext& c) {
    return bool(c.open_url);
}
bool has_update_check(const CommandContext& c) {
    return bool(c.check_update);
}

// The columns are name, main body, task body and predicate. The order of rows has no meaning as
// long as names are unique: the search stops at the first match, so a second row of the same name
// would never be reached.
constexpr auto command_table = std::to_array<CommandRow>({
    {"app_version", app_version_row, nullptr, nullptr},
    {"check_update", nullptr, check_update_row, has_update_check},
    {"is_auto_launch_enabled", is_auto_launch_enabled_row, nullptr, has_autostart},
    {"set_auto_launch", set_auto_launch_row, nullptr, has_autostart},
    {"exit_app", exit_app_row, nullptr, has_exit},
    {"open_website", open_website_row, nullptr, has_opener},
    {"server_url", server_url_row, nullptr, nullptr},
    {"server_local_url", server_local_url_row, nullptr, nullptr},
    {"server_status", server_status_row, nullptr, nullptr},
    {"cast_state", cast_state_row, nullptr, nullptr},
    {"get_config", get_config_row, nullptr, nullptr},
    {"set_config", set_config_row, nullptr, nullptr},
    {"list_places", list_places_row, nullptr, nullptr},
    {"add_place", add_place_row, nullptr, nullptr},
    {"remove_place", remove_place_row, nullptr, nullptr},
    {"query_movies", query_movies_row, nullptr, nullptr},
    {"query_movie", query_movie_row, nullptr, nullptr},
    {"update_progress", update_progress_row, nullptr, nullptr},
    {"refresh_library", nullptr, refresh_library_row, nullptr},
    {"playability", nullptr, playability_row, nullptr},
    {"discover_devices", nullptr, discover_devices_row, nullptr},
    {"select_device", nullptr, select_device_row, nullptr},
    {"cast_play", nullptr, cast_play_row, nullptr},
    {"cast_pause", nullptr, cast_pause_row, nullptr},
    {"cast_stop", nullptr, cast_stop_row, nullptr},
    {"cast_seek", nullptr, cast_seek_row, nullptr},
    {"cast_volume", nullptr, cast_volume_row, nullptr},
});

// Gives null both for a name not in the table and for a command this context does not offer:
// "exit_app" with an empty exit_app_now is not found. The name must match exactly, case included.
// The pointer leads into the constant table and stays valid for the whole run.
const CommandRow* find_row(std::string_view name, const CommandContext& context) {
    auto it = std::ranges::find(command_table, name, &CommandRow::name);
    // The end test has to come first, since the predicate is read through the iterator.
    if (it == command_table.end() || (it->offered != nullptr && !it->offered(context))) {
        return nullptr;
    }
    return &*it;
}

// Uses the outcome up: its value or its error is moved into the reply, so call this once for each
// outcome.
void answer(platform::desktop::InvokeReply& reply, CommandOutcome outcome) {
    if (outcome) {
        reply.resolve(std::move(*outcome));
    } else {
        reply.reject(std::move(outcome.error()));
    }
}

} // namespace

// The context must not be null, as the lookup dereferences it at once.
void dispatch_command(std::shared_ptr<const CommandContext> context,
                      platform::desktop::InvokeRequest request,
                      platform::desktop::InvokeReply reply) {
    const CommandRow* row = find_row(request.command, *context);
    if (row == nullptr) {
        reply.reject(util::Json("Command " + request.command + " not found"));
        return;
    }
    // The name is moved away here, so the lookup and the not-found text must come before. The row
    // stays usable because it points into the table, not into the name.
    CommandArgs args(std::move(request.command), std::move(request.args));
    if (row->main != nullptr) {
        CommandOutcome outcome;
        // Only the body stands inside the try. The answer is given after it, so an exception from
        // the reply itself is not caught and answered a second time.
        try {
            outcome = row->main(*context, args);
        } catch (...) {
            outcome = reject_text(util::exception_text(std::current_exception()));
        }
        answer(reply, std::move(outcome));
        return;
    }
    // Detached: the reply is the task's only road back. A task still pending when the runtime
    // goes away is dropped with its frame, and the reply answers that it ended without one.
    // Each task runs on a strand of its own: its time-outs (`op || timer`) complete their
    // branches on several io threads otherwise, and cancellation slots are not thread-safe.
    auto strand = boost::asio::make_strand(context->runtime);
    // The call to task only creates the coroutine; its body starts on the strand, so even a
    // refused argument is answered later through the handler. The strand is made beforehand
    // because this statement moves the context away, and the runtime is read from it.
    boost::asio::co_spawn(strand, row->task(std::move(context), std::move(args)),
                          [reply](std::exception_ptr error, CommandOutcome outcome) mutable {
                              // After an exception the outcome passed along is merely a default
                              // value, so it is replaced before anything reads it.
                              if (error) {
                                  outcome = reject_text(util::exception_text(error));
                              }
                              // Success, a refused argument and a thrown error all meet here,
                              // which keeps the task road to a single answer.
                              answer(reply, std::move(outcome));
                          });
}

void invoke_dispatcher(const platform::desktop::App& app, platform::desktop::InvokeRequest request,
                       platform::desktop::InvokeReply reply) {
    // The state is fetched anew for each call. Its shared pointer travels into a task's frame, so
    // a running task keeps the context alive by itself.
    dispatch_command(app.state<const CommandContext>(), std::move(request), std::move(reply));
}

} // namespace movanith::commands
