#pragma once

// The application context: everything fixed when Movanith is built (identity, security policy,
// front end, bundle, plug-in settings, default window icon, package information, page
// permissions and the embedded page files). Built once, read-only afterwards.

#include "context/embedded_assets.hpp"
#include "context/permissions.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/run.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::context {

struct Identity {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::string authors;
};

struct SecuritySettings {
    std::string policy;                   // the content-security policy without page hashes
    std::vector<std::string> asset_scope; // "$APPDATA/cover/**"
    bool freeze_prototype = false;
};

struct FrontEndSettings {
    boost::urls::url dev_url; // used only by development builds; checked, unused here
    std::string dist;         // the built front end, relative to the configuration
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::vector<std::string> external_programs; // installed beside the executable
    std::vector<std::string> resources;
};

struct AppContext {
    Identity identity;
    SecuritySettings security;
    FrontEndSettings front_end;
    BundleSettings bundle;
    util::Json plugins = util::Json::object();
    std::optional<platform::desktop::Icon> default_icon;
    platform::desktop::PackageInfo package_info;
    PermissionAuthority permissions;
    const DesktopAssetProvider* assets = nullptr;

    // The policy of one HTML page: the script hashes the provider lists for it appended to
    // `script-src`.
    std::string page_policy(std::string_view page_key) const;
};

// The constants a context is built from; tests vary them to see the build refuse.
struct ContextConstants {
    std::string version;
    std::string dev_url;
    std::vector<std::string> window_patterns;
};
ContextConstants default_context_constants();

// The policy text for a list of script hashes ("'sha256-…'") added to `script-src`.
std::string content_security_policy(const std::vector<std::string_view>& script_hashes = {});

// Fails on a version that is not a semantic version, a development address that is not a URL or
// an invalid window pattern.
util::Result<AppContext> build_app_context(const ContextConstants& constants);
util::Result<AppContext> build_app_context();

// The compiled-in application icon decoded; nothing when it cannot be decoded.
std::optional<platform::desktop::Icon> decode_png_icon(std::string_view png);

} // namespace movanith::context
