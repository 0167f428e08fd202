/*
 * Routes a page call by its name through a constant table to the function that runs it. A row
 * reads the arguments into a typed record and calls the command with it, either at once on the
 * calling thread or as a coroutine on the runtime. Both ways end in the same reply step, which
 * resolves or rejects, and exceptions are turned into rejections on the way. The context is shared
 * and constant; a task takes its own share along, so it does not depend on the caller's stack.
 */
#include "commands/dispatch.hpp"

#include "commands/app.hpp"
#include "commands/args.hpp"
#include "commands/cast.hpp"
#include "commands/db.hpp"
#include "commands/library.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::commands {

namespace {

using boost::asio::awaitable;
using Context = std::shared_ptr<const CommandContext>;

using MainBody = CommandOutcome (*)(const CommandContext&, const CommandArgs&);
using TaskBody = awaitable<CommandOutcome> (*)(Context, CommandArgs);
using Offered = bool (*)(const CommandContext&);

// A row sets exactly one of `main` and `task`, and dispatch takes the task road when `main` is
// null. A null `offered` means the command is available under any context.
struct CommandRow {
    std::string_view name;
    MainBody main = nullptr; // runs on the calling (main) thread
    TaskBody task = nullptr; // runs as a task of the runtime
    Offered offered = nullptr;
};

// ---- each command's arguments, as records of fields

struct NoArgs {};
// The field lists are passed to the templates below by reference, so they must be named objects
// with static storage and cannot be temporaries.
constexpr auto no_args = util::fields<NoArgs>();

struct EnabledArgs {
    bool enabled = false;
};
constexpr auto enabled_args = util::fields(util::required_field("enabled", &EnabledArgs::enabled));

struct UrlArgs {
    std::string url;
};
constexpr auto url_args = util::fields(util::required_field("url", &UrlArgs::url));

struct ConfigArgs {
    std::string key;
    std::string value;
};
// Two lists share one record. Reading a setting asks for the key alone and leaves `value` empty;
// writing one requires both.
constexpr auto config_key_args = util::fields(util::required_field("key", &ConfigArgs::key));
constexpr auto config_args = util::fields(util::required_field("key", &ConfigArgs::key),
                                          util::required_field("value", &ConfigArgs::value));

struct PlaceArgs {
    std::string path;
    std::optional<std::string> name;
};
// The first text is the key in the page's call, the second the member it fills. Without "name" the
// place is stored with none.
constexpr auto place_args = util::fields(util::required_field("path", &PlaceArgs::path),
                                         util::optional_field("name", &PlaceArgs::name));

struct IdArgs {
    std::int64_t id = 0;
};
constexpr auto id_args = util::fields(util::required_field("id", &IdArgs::id));

struct QueryArgs {
    library::MoviesQuery query;
};
// The whole query may be left out; the command then runs with the record's default query.
constexpr auto query_args = util::fields(util::optional_field("query", &QueryArgs::query));

struct ProgressArgs {
    std::int64_t movie_id = 0;
    // The page may leave the episode out, and the record begins with 0.
    std::int64_t episode = 0;
    double position_secs = 0.0;
};
constexpr auto progress_args =
    util::fields(util::required_field("movieId", &ProgressArgs::movie_id),
                 util::optional_field("episode", &ProgressArgs::episode),
                 util::required_field("positionSecs", &ProgressArgs::position_secs));

struct MovieArgs {
    std::int64_t movie_id = 0;
    std::int64_t episode = 0;
};
constexpr auto movie_args = util::fields(util::required_field("movieId", &MovieArgs::movie_id),
                                         util::optional_field("episode", &MovieArgs::episode));

struct PlayArgs {
    std::string device_id;
    std::int64_t movie_id = 0;
    std::int64_t episode = 0;
};
constexpr auto play_args = util::fields(util::required_field("deviceId", &PlayArgs::device_id),
                                        util::required_field("movieId", &PlayArgs::movie_id),
                                        util::optional_field("episode", &PlayArgs::episode));

// The controls: the device, then the action's own number where it takes one.
struct ControlArgs {
    // One record serves several lists, which differ in the key that fills `value`: "positionSecs"
    // for a seek, "level" for the volume. With the device alone it stays 0.0, and the rows that
    // use that list do not read it.
    std::string device_id;
    double value = 0.0;
};
constexpr auto device_args =
    util::fields(util::required_field("deviceId", &ControlArgs::device_id));
constexpr auto seek_args = util::fields(util::required_field("deviceId", &ControlArgs::device_id),
                                        util::required_field("positionSecs", &ControlArgs::value));
constexpr auto volume_args = util::fields(util::required_field("deviceId", &ControlArgs::device_id),
                                          util::required_field("level", &ControlArgs::value));

// ---- how a row runs: its record is read first; a refusal is the call's rejection

template <const auto& fields, auto run>
CommandOutcome on_main(const CommandContext& c, const CommandArgs& args) {
    // Record and command are template arguments, so each use yields an ordinary function whose
    // address fits the table. If a field is refused, `run` is not called and the command has no
    // effect.
    auto record = util::read_fields(args, fields);
    if (!record) {
        return reject_text(std::move(record.error()));
    }
    return run(c, *record);
}

// The record is read on the runtime, as the task's first step.
template <const auto& fields, auto run>
awaitable<CommandOutcome> as_task(Context c, CommandArgs args) {
    // Context and arguments are parameters by value and thus live in the coroutine frame.
    // References would dangle here, as dispatch has usually returned by the time this step runs.
    auto record = util::read_fields(args, fields);
    if (!record) {
        co_return reject_text(std::move(record.error()));
    }
    // Started apart from the co_await: no temporary of the call lives across the suspension.
    awaitable<CommandOutcome> body = run(std::move(c), std::move(*record));
    co_return co_await std::move(body);
}

awaitable<CommandOutcome> control(Context c, std::string device_id, cast::CastAction action) {
    // `c` stays in this frame until the command has ended. Hub, database and bus are passed as
    // further shares, the pool as a plain reference.
    co_return co_await control_cast_command(c->hub, c->db, c->bus, *c->pool, std::move(device_id),
                                            action);
}

awaitable<CommandOutcome> check_update(Context c, NoArgs) {
    // The operation is a function object stored in the context, so `c` must be held while its
    // coroutine is awaited.
    auto available = co_await c->check_update();
    if (!available) {
        co_return reject_text(available.error().message);
    }
    co_return util::Json(*available);
}

// ---- the table

bool has_autostart(const CommandContext& c) {
    // All three operations are needed together: if one is absent, both the query and the switch
    // for start at login disappear.
    return c.autostart_is_enabled && c.autostart_enable && c.autostart_disable;
}
bool has_exit(const CommandContext& c) {
    // The cast is needed because a function object converts to bool only explicitly; the
    // conditions joined by && above convert by themselves.
    return bool(c.exit_app_now);
}
bool has_opener(const CommandContext& c) {
    return bool(c.open_url);
}
bool has_update_check(const CommandContext& c) {
    return bool(c.check_update);
}

// Each row: the name, then how it runs (on the main thread, or as a task), reading its record of
// fields before the command proper; some are offered only where the application has the means.
// clang-format off
constexpr auto command_table = std::to_array<CommandRow>({
    {"app_version", on_main<no_args, +[](const CommandContext& c, const NoArgs&) {
         // The plus sign turns the captureless lambda into a plain function pointer, the form in
         // which it serves as template argument. Places left out at the end of a row stay null, so
         // this command has no task and no condition.
         return app_version(c); }>},
    {"check_update", nullptr, as_task<no_args, check_update>, has_update_check},
    {"is_auto_launch_enabled", on_main<no_args, +[](const CommandContext& c, const NoArgs&) {
         // The null after the function fills the `task` place, so that the condition lands in
         // `offered`.
         return is_auto_launch_enabled(c); }>, nullptr, has_autostart},
    {"set_auto_launch", on_main<enabled_args, +[](const CommandContext& c, const EnabledArgs& a) {
         return set_auto_launch(c, a.enabled); }>, nullptr, has_autostart},
    {"exit_app", on_main<no_args, +[](const CommandContext& c, const NoArgs&) {
         return exit_app(c); }>, nullptr, has_exit},
    {"open_website", on_main<url_args, +[](const CommandContext& c, const UrlArgs& a) {
         return open_website(c, a.url); }>, nullptr, has_opener},
    {"server_url", on_main<no_args, +[](const CommandContext& c, const NoArgs&) {
         return server_url(c); }>},
    {"server_local_url", on_main<no_args, +[](const CommandContext& c, const NoArgs&) {
         return server_local_url(c); }>},
    {"server_status", on_main<no_args, +[](const CommandContext& c, const NoArgs&) {
         return server_status(c); }>},
    {"cast_state", on_main<no_args, +[](const CommandContext& c, const NoArgs&) {
         return cast_state(c); }>},
    {"get_config", on_main<config_key_args, +[](const CommandContext& c, const ConfigArgs& a) {
         // The rows from here to update_progress use the database on the calling thread, so each
         // may hold that thread up while another holder has the library lock.
         return get_config(*c.db, a.key); }>},
    {"set_config", on_main<config_args, +[](const CommandContext& c, const ConfigArgs& a) {
         return set_config(*c.db, a.key, a.value); }>},
    {"list_places", on_main<no_args, +[](const CommandContext& c, const NoArgs&) {
         return list_places(*c.db); }>},
    {"add_place", on_main<place_args, +[](const CommandContext& c, const PlaceArgs& a) {
         return add_place(*c.db, a.path, a.name); }>},
    {"remove_place", on_main<id_args, +[](const CommandContext& c, const IdArgs& a) {
         return remove_place(*c.db, a.id); }>},
    {"query_movies", on_main<query_args, +[](const CommandContext& c, const QueryArgs& a) {
         return query_movies(*c.db, a.query); }>},
    {"query_movie", on_main<id_args, +[](const CommandContext& c, const IdArgs& a) {
         return query_movie(*c.db, a.id); }>},
    {"update_progress", on_main<progress_args, +[](const CommandContext& c, const ProgressArgs& a) {
         return update_progress(*c.db, a.movie_id, a.episode, a.position_secs); }>},
    {"refresh_library", nullptr, as_task<no_args, +[](Context c, NoArgs) {
         // Task rows pass the context on by move: the command's own frame then keeps it alive, and
         // the wrapper needs it no longer.
         return refresh_library(std::move(c)); }>},
    {"playability", nullptr, as_task<movie_args, +[](Context c, MovieArgs a) {
         return playability(std::move(c), a.movie_id, a.episode); }>},
    {"discover_devices", nullptr, as_task<no_args, +[](Context c, NoArgs) {
         return discover_devices(std::move(c)); }>},
    {"select_device", nullptr, as_task<device_args, +[](Context c, ControlArgs a) {
         // Uses the controls' record for its device id only.
         return select_device(std::move(c), std::move(a.device_id)); }>},
    {"cast_play", nullptr, as_task<play_args, +[](Context c, PlayArgs a) {
         return cast_play(std::move(c), std::move(a.device_id), a.movie_id, a.episode); }>},
    {"cast_pause", nullptr, as_task<device_args, +[](Context c, ControlArgs a) {
         return control(std::move(c), std::move(a.device_id), cast::CastAction::pause()); }>},
    {"cast_stop", nullptr, as_task<device_args, +[](Context c, ControlArgs a) {
         return control(std::move(c), std::move(a.device_id), cast::CastAction::stop()); }>},
    {"cast_seek", nullptr, as_task<seek_args, +[](Context c, ControlArgs a) {
         // The number goes on as it was read: a "positionSecs" of 90 arrives in `value` as 90.0
         // and becomes a seek to 90.0.
         return control(std::move(c), std::move(a.device_id), cast::CastAction::seek(a.value)); }>},
    {"cast_volume", nullptr, as_task<volume_args, +[](Context c, ControlArgs a) {
         return control(std::move(c), std::move(a.device_id),
                        cast::CastAction::volume(a.value)); }>},
});
// clang-format on

const CommandRow* find_row(std::string_view name, const CommandContext& context) {
    // Names are compared exactly, including case. A linear search suffices for a table this small,
    // and names must be unique because the first match wins.
    auto it = std::ranges::find(command_table, name, &CommandRow::name);
    // The end must be tested before the row is looked at. The condition is asked anew on each
    // call, and a row that is not offered gives the same null as an unknown name.
    if (it == command_table.end() || (it->offered != nullptr && !it->offered(context))) {
        return nullptr;
    }
    // The table is constant and static, so the pointer stays valid for as long as a task may need
    // it.
    return &*it;
}

void answer(platform::desktop::InvokeReply& reply, CommandOutcome outcome) {
    if (outcome) {
        reply.resolve(std::move(*outcome));
    } else {
        reply.reject(std::move(outcome.error()));
    }
}

} // namespace

void dispatch_command(std::shared_ptr<const CommandContext> context,
                      platform::desktop::InvokeRequest request,
                      platform::desktop::InvokeReply reply) {
    const CommandRow* row = find_row(request.command, *context);
    if (row == nullptr) {
        // Reads the command's name while the request still owns it; the next step moves it into
        // the arguments.
        reply.reject(util::Json("Command " + request.command + " not found"));
        return;
    }
    CommandArgs args(std::move(request.command), std::move(request.args));
    if (row->main != nullptr) {
        CommandOutcome outcome;
        try {
            // An exception becomes the call's rejection here, so that it neither reaches the
            // desktop layer's loop nor leaves the page without an answer.
            outcome = row->main(*context, args);
        } catch (...) {
            outcome = reject_text(util::exception_text(std::current_exception()));
        }
        // Stands outside the try block, so an exception thrown while replying does not lead to a
        // second reply.
        answer(reply, std::move(outcome));
        return;
    }
    // Detached: the reply is the task's only road back. A task still pending when the runtime
    // goes away is dropped with its frame, and the reply answers that it ended without one.
    // Each task runs on a strand of its own: its time-outs (`op || timer`) complete their
    // branches on several io threads otherwise, and cancellation slots are not thread-safe.
    auto strand = boost::asio::make_strand(context->runtime);
    // Calling the row's function only creates a suspended coroutine with context and arguments
    // moved into its frame; its first step runs on the strand. The strand has to exist before this
    // statement, because making it reads the context that is given away here.
    boost::asio::co_spawn(strand, row->task(std::move(context), std::move(args)),
                          [reply](std::exception_ptr error, CommandOutcome outcome) mutable {
                              // After an exception the outcome holds just a default value, which
                              // would resolve the call as a success, so it is replaced before the
                              // answer.
                              if (error) {
                                  outcome = reject_text(util::exception_text(error));
                              }
                              answer(reply, std::move(outcome));
                          });
}

void invoke_dispatcher(const platform::desktop::App& app, platform::desktop::InvokeRequest request,
                       platform::desktop::InvokeReply reply) {
    // Entry point for the desktop layer, which keeps the context as application state. Tests can
    // call the dispatcher above with a context of their own and need no application.
    dispatch_command(app.state<const CommandContext>(), std::move(request), std::move(reply));
}

} // namespace movanith::commands
