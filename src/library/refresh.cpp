#include "library/refresh.hpp"

namespace movanith::library {

util::Json serialize_refresh_summary(const RefreshSummary& summary) {
    util::Json json = util::Json::object();
    json["added"] = summary.added;
    json["removed"] = summary.removed;
    json["updated"] = summary.updated;
    return json;
}

util::Json serialize_scan_progress(const ScanProgress& progress) {
    util::Json json = util::Json::object();
    json["path"] = progress.path;
    json["found"] = progress.found;
    return json;
}

util::Status emit_library_refresh(platform::AppEvents& events, const RefreshSummary& summary) {
    return events.emit(library_refresh_event, serialize_refresh_summary(summary));
}

util::Result<RefreshSummary> refresh_library_task(LibraryDb&, platform::AppEvents&) {
    return util::fail("library refresh is not built yet");
}

} // namespace movanith::library
