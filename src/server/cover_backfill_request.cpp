/*
 * Fills a cover backfill request so that its callbacks work even where the caller supplied no
 * folder resolver or no desktop event sink: the platform's resolver and a sink that drops events
 * take their places. The publish callback shares ownership of the bus and the sink, so both live
 * as long as the request does.
 */
#include "server/cover_backfill_request.hpp"

#include "platform/paths.hpp"

#include <utility>

namespace movanith::server {

namespace {

// Where no desktop page listens (a server without a window): announcements reach the bus only.
class NoDesktopEvents : public platform::AppEvents {
public:
    util::Status emit(std::string_view, const util::Json&) override { return {}; }
};

} // namespace

media::CoverBackfillRequest
cover_backfill_request(std::shared_ptr<library::LibraryDb> db, std::shared_ptr<events::SseBus> bus,
                       std::shared_ptr<platform::AppEvents> app_events,
                       std::function<util::Result<std::filesystem::path>()> app_data_dir) {
    media::CoverBackfillRequest request;
    request.db = std::move(db);
    request.resolve_app_data_dir =
        app_data_dir ? std::move(app_data_dir) : [] { return platform::resolve_app_data_dir(); };
    // Replaced before the capture below moves the pointer away, because the callback dereferences
    // it unconditionally. The bus has no such replacement and must not be null.
    if (!app_events) {
        app_events = std::make_shared<NoDesktopEvents>();
    }
    request.publish_movies_updated = [bus = std::move(bus), app_events = std::move(app_events)](
                                         const std::vector<std::int64_t>& ids) {
        events::publish_movies_updated(*bus, *app_events, ids);
    };
    return request;
}

} // namespace movanith::server
