#pragma once

// The request a library refresh hands to the cover backfill: the library, the data folder, and
// the announcement of updated movies on the event bus and to the desktop page.

#include "events/sse_bus.hpp"
#include "library/database.hpp"
#include "media/cover_backfill.hpp"
#include "platform/app_events.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace movanith::server {

// `app_data_dir` empty: platform::resolve_app_data_dir at every pass; `events` null: the bus only.
media::CoverBackfillRequest
cover_backfill_request(std::shared_ptr<library::LibraryDb> db, std::shared_ptr<events::SseBus> bus,
                       std::shared_ptr<platform::AppEvents> events,
                       std::function<util::Result<std::filesystem::path>()> app_data_dir = {});

} // namespace movanith::server
