#include "commands/app.hpp"

#include "cast/types.hpp"
#include "util/numbers.hpp"

#include <boost/url/parse.hpp>

namespace movanith::commands {

namespace {

CommandOutcome status_outcome(const util::Status& status) {
    if (!status) {
        return reject_text(status.error().message);
    }
    return util::Json(nullptr);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

CommandOutcome app_version(const CommandContext& context) {
    return util::Json(context.version);
}

CommandOutcome is_auto_launch_enabled(const CommandContext& context) {
    auto enabled = context.autostart_is_enabled();
    if (!enabled) {
        return reject_text(enabled.error().message);
    }
    return util::Json(*enabled);
}

CommandOutcome set_auto_launch(const CommandContext& context, bool enabled) {
    return status_outcome(enabled ? context.autostart_enable() : context.autostart_disable());
}

CommandOutcome exit_app(const CommandContext& context) {
    context.exit_app_now();
    return util::Json(nullptr);
}

bool is_web_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return false;
    }
    const auto scheme = parsed->scheme();
    if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) {
        return false;
    }
    return parsed->has_authority() && !parsed->encoded_host().empty();
}

CommandOutcome open_website(const CommandContext& context, const std::string& url) {
    // A page could otherwise hand the system a file, a script or our own scheme to open.
    if (!is_web_url(url)) {
        return reject_text(std::string(open_website_refusal));
    }
    return status_outcome(context.open_url(url));
}

CommandOutcome server_url(const CommandContext& context) {
    auto running = server::resolve_lan_server_addr(*context.control, context.lan_queries);
    if (!running) {
        return util::Json(nullptr);
    }
    return util::Json("http://" + running->first.to_string() +
                      "/#access=" + running->second.control_capability.value);
}

CommandOutcome server_local_url(const CommandContext& context) {
    auto running = server::resolve_lan_server_addr(*context.control, context.lan_queries);
    if (!running) {
        return util::Json(nullptr);
    }
    return util::Json("http://127.0.0.1:" + util::format_uint(running->first.port) +
                      "/#desktop=" + running->second.desktop_sse_capability.value);
}

CommandOutcome server_status(const CommandContext& context) {
    return util::Json(server::lan_server_addr(*context.control, context.lan_queries).has_value());
}

CommandOutcome cast_state(const CommandContext& context) {
    return cast::serialize_cast_state_ipc(cast::cast_state_snapshot(*context.hub));
}

} // namespace movanith::commands
