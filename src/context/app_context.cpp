/*
 * Assembles the application's context from a few constants: version, development server address
 * and window patterns. build_app_context fills one AppContext step by step and returns the first
 * error in its place, so a half-filled context never leaves it; an icon that cannot be decoded is
 * no error and just stays empty. The content security policy comes from one directive table and is
 * used twice: without script hashes for the stored policy, and with a page's own hashes when
 * page_policy is asked.
 */
#include "context/app_context.hpp"

#include "context/updater_settings.hpp"
#include "util/semver.hpp"

#include <boost/url/parse.hpp>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace movanith::context {

// Without extern, a const at namespace scope would be this unit's own empty view instead of the
// icon defined elsewhere.
extern const std::string_view app_icon_png;

namespace {

// The views point at string literals, so directives may be copied and returned freely; text built
// at run time would dangle here.
struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
};

// A directive replaces default-src for its kind of resource instead of adding to it, which is why
// each list repeats 'self'. Kinds without an entry, such as fonts, fall back to default-src.
std::vector<Directive> policy_directives() {
    return {
        {"default-src", {"'self'", "movanith-app:", "asset:"}},
        {"connect-src",
         {"'self'", "ipc:", "http://ipc.localhost", "http://127.0.0.1:*", "http://localhost:*",
          "ws://127.0.0.1:*", "ws://localhost:*"}},
        {"img-src",
         {"'self'", "asset:", "http://asset.localhost", "data:", "http://127.0.0.1:*",
          "http://localhost:*"}},
        {"media-src", {"'self'", "http://127.0.0.1:*", "http://localhost:*"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
    };
}

Identity identity(std::string version) {
    return {
        .product_name = "Movanith",
        .main_binary_name = "Movanith",
        .version = std::move(version),
        .identifier = "com.movanith.desktop",
        .package_name = "movanith",
        .description = "Movanith \xE2\x80\x94 local media library + cast to TV",
        .authors = "The Movanith developers",
    };
}

util::Json plugin_settings() {
    util::Json plugins = util::Json::object();
    plugins["deep-link"] = {{"desktop", {{"schemes", util::Json::array({"movanith"})}}}};
    plugins["updater"] = updater_plugin_settings();
    return plugins;
}

} // namespace

// Directives are joined by "; " and the text ends with ";". With one hash H the script part reads
// "script-src 'self' H; ". Hashes are appended unchanged, so they must arrive as complete source
// expressions, quotes included.
std::string content_security_policy(const std::vector<std::string_view>& script_hashes) {
    std::string policy;
    for (const auto& directive : policy_directives()) {
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive.name;
        for (const auto source : directive.sources) {
            policy.append(" ").append(source);
        }
        // Matched by name, so renaming the directive in the table would silently drop the hashes.
        // They stay out of style-src, where a hash would make browsers ignore 'unsafe-inline'.
        if (directive.name == "script-src") {
            for (const auto hash : script_hashes) {
                policy.append(" ").append(hash);
            }
        }
    }
    policy += ";";
    return policy;
}

std::string AppContext::page_policy(std::string_view page_key) const {
    if (assets == nullptr) {
        return security.policy;
    }
    // With a provider the policy is built from the directive table, not from security.policy; a
    // change to the stored text alone does not reach these pages.
    return content_security_policy(assets->script_hashes(page_key));
}

ContextConstants default_context_constants() {
    return {
        std::string(package_version), "http://localhost:5810/", {std::string(main_window_pattern)}};
}

std::optional<platform::desktop::Icon> decode_png_icon(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) {
        return std::nullopt;
    }
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // Closed even after a failed write, because the loader has to be closed before its last
    // reference goes. A truncated image may show its error only here.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<platform::desktop::Icon> icon;
    if (decoded != nullptr) {
        // Makes a new pixbuf with an alpha channel, to be released separately from the loader's
        // own. FALSE means no colour is turned transparent.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
        if (rgba != nullptr && gdk_pixbuf_get_bits_per_sample(rgba) == 8) {
            platform::desktop::Icon out;
            out.width = gdk_pixbuf_get_width(rgba);
            out.height = gdk_pixbuf_get_height(rgba);
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            // The cast comes first so that the product is computed in std::size_t and not in int.
            out.rgba.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
            for (int y = 0; y < out.height; ++y) {
                // Rows may be padded, so they are found by stride but copied by width: a width of
                // 3 takes 12 bytes from each row.
                const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
                out.rgba.insert(out.rgba.end(), row,
                                row + static_cast<std::ptrdiff_t>(out.width) * 4);
            }
            icon = std::move(out);
        }
        if (rgba != nullptr) {
            g_object_unref(rgba);
        }
    }
    // The decoded pixbuf belongs to the loader, so this waits until the pixels are copied.
    g_object_unref(loader);
    return icon;
}

util::Result<AppContext> build_app_context(const ContextConstants& constants) {
    AppContext context;
    // Configuration: identity, security, front end, bundle, plug-in settings.
    context.identity = identity(constants.version);
    context.security = {content_security_policy(), {"$APPDATA/cover/**"}, false};
    auto dev_url = boost::urls::parse_absolute_uri(constants.dev_url);
    if (!dev_url) {
        return util::fail("invalid development server address `" + constants.dev_url +
                          "`: " + dev_url.error().message());
    }
    // The parsed result is only a view of the constants' string; building a url copies it, so the
    // context can outlive the constants.
    context.front_end = {boost::urls::url(*dev_url), "../dist"};
    context.bundle = {{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"},
                      {"movanith-ffmpeg", "movanith-ffprobe"},
                      {}};
    context.plugins = plugin_settings();
    context.default_icon = decode_png_icon(app_icon_png);

    auto semver = util::parse_semver(context.identity.version);
    if (!semver) {
        return util::fail_with("invalid version `" + context.identity.version + "`",
                               semver.error());
    }
    context.package_info = {
        context.identity.product_name, context.identity.version,     *semver,
        context.identity.package_name, context.identity.description, context.identity.authors};

    auto permissions = PermissionAuthority::build(permission_catalogues(), granted_permissions(),
                                                  constants.window_patterns);
    if (!permissions) {
        return std::unexpected(permissions.error());
    }
    context.permissions = std::move(*permissions);
    // The context keeps an address and no ownership, so the provider must outlive it.
    context.assets = &desktop_asset_provider();
    return context;
}

util::Result<AppContext> build_app_context() {
    return build_app_context(default_context_constants());
}

} // namespace movanith::context
