#include "commands/library.hpp"

#include "events/sse_bus.hpp"
#include "media/cover_backfill.hpp"
#include "media/probe_task.hpp"
#include "server/cover_backfill_request.hpp"
#include "util/run_blocking.hpp"

namespace movanith::commands {

boost::asio::awaitable<CommandOutcome>
refresh_library(std::shared_ptr<const CommandContext> context) {
    // Named, never a temporary of the co_await expression (g++ 12 destroys those twice).
    auto scan = [db = context->db, events = context->events, job = context->refresh_job] {
        return job(*db, *events);
    };
    auto outcome = co_await util::run_blocking(*context->pool, std::move(scan));
    if (!outcome) {
        co_return reject_text("refresh task failed: " + outcome.error().message);
    }
    // A rejection carries the outermost message only, never the causes it wraps.
    if (!*outcome) {
        co_return reject_text(std::string(outcome->error().own_message()));
    }
    const library::RefreshSummary& summary = **outcome;
    // The page hears of the refresh before the phones and before the reply.
    if (auto emitted = library::emit_library_refresh(*context->events, summary); !emitted) {
        co_return reject_text(std::string(emitted.error().own_message()));
    }
    events::publish_sse_event(*context->bus,
                              events::SseRefresh{library::clone_refresh_summary(summary)});
    // A scheduler without its thread prints its line and the refresh still succeeds.
    (void)media::schedule_cover_backfill(context->backfill.get(),
                                         server::cover_backfill_request(context->db, context->bus,
                                                                        context->events,
                                                                        context->app_data_dir));
    co_return library::serialize_refresh_summary(summary);
}

boost::asio::awaitable<CommandOutcome> playability(std::shared_ptr<const CommandContext> context,
                                                   std::int64_t movie_id, std::int64_t episode) {
    auto rated = co_await media::probe_movie_task(*context->pool, context->db, movie_id, episode);
    if (!rated) {
        co_return reject_text("playability task failed: " + rated.error().message);
    }
    if (!*rated) {
        co_return reject_text(std::string(rated->error().own_message()));
    }
    co_return util::Json(**rated);
}

} // namespace movanith::commands
