/*
 * Answers calls about the application itself by asking one operation of the context, the LAN
 * server's control or the cast hub, and writing what comes back as JSON. Operations that report
 * only success or failure share one helper, which answers null or rejects with the error's
 * message. Opening a web address is the one command that judges its input first: the scheme is
 * read from the raw text, the rest from an escaped copy, and the system receives the raw text.
 * Nothing is kept here between calls.
 */
#include "commands/app.hpp"

#include "cast/types.hpp"
#include "util/numbers.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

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
        // Folds ASCII letters only, so the result does not depend on the process locale. "HTTPS"
        // and "https" compare equal, while bytes beyond ASCII must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Bytes that a URL may only carry escaped, escaped as a browser does before it reads the URL:
// anything beyond ASCII, a space and the few marks RFC 3986 leaves out, and a "%" that begins no
// escape. Control characters stay, so that such a text still fails to parse.
std::string escaped_like_a_browser(std::string_view url) {
    static constexpr std::string_view unsafe = " \"<>\\^`{|}";
    static constexpr std::string_view hex = "0123456789ABCDEF";
    auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(url[i]);
        // Two hex digits must follow within the text. "%41" stays as it is, "%zz" becomes "%25zz",
        // and a text ending in "%4" ends in "%254" because the second digit is absent.
        const bool lone_percent =
            url[i] == '%' && !(i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2]));
        // The byte is taken as unsigned so that the comparison with 0x80 and the shift below work
        // for non-ASCII text: the two UTF-8 bytes of "é", C3 and A9, come out as "%C3%A9".
        if (byte >= 0x80 || unsafe.find(url[i]) != std::string_view::npos || lone_percent) {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0f]);
        } else {
            out.push_back(url[i]);
        }
    }
    return out;
}

} // namespace

CommandOutcome app_version(const CommandContext& context) {
    return util::Json(context.version);
}

CommandOutcome is_auto_launch_enabled(const CommandContext& context) {
    auto enabled = context.autostart_is_enabled();
    // A failed query rejects instead of answering false, so the page can tell "off" from "could
    // not find out".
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

std::optional<std::string> web_url_refusal(std::string_view url) {
    auto refusal = [](std::string_view why) { return "open_website: " + std::string(why); };
    // Without a colon, `scheme` is the whole text; the first test below catches that case. It also
    // rules out an empty scheme before `scheme[0]` is read, so the order of the tests matters.
    const std::size_t colon = url.find(':');
    const std::string_view scheme = url.substr(0, colon);
    auto scheme_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    if (colon == std::string_view::npos || scheme.empty() ||
        !std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
        return refusal("not an absolute URL");
    }
    // A page could otherwise hand the system a file, a script or our own scheme to open.
    if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) {
        return std::string(open_website_refusal);
    }
    auto parsed = boost::urls::parse_uri(escaped_like_a_browser(url));
    if (!parsed) {
        return refusal("not a valid URL (" + parsed.error().message() + ")");
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return refusal("the URL names no host");
    }
    return std::nullopt;
}

CommandOutcome open_website(const CommandContext& context, const std::string& url) {
    if (auto refused = web_url_refusal(url)) {
        return reject_text(std::move(*refused));
    }
    return status_outcome(context.open_url(url));
}

CommandOutcome server_url(const CommandContext& context) {
    auto running = server::resolve_lan_server_addr(*context.control, context.lan_queries);
    if (!running) {
        return util::Json(nullptr);
    }
    // The capability stands in the fragment, which a browser keeps to itself and does not send
    // with the page request.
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
    // Cast commands write their resulting state with the same serializer, so the page reads one
    // shape from both.
    return cast::serialize_cast_state_ipc(cast::cast_state_snapshot(*context.hub));
}

} // namespace movanith::commands
