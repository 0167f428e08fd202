#pragma once

// Which commands of the framework's modules and plug-ins ("plugin:<module>|<command>") the page
// may call, and from where. The program's own commands are not checked here.

#include "util/error.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::context {

// One command of a module's catalogue that a permission allows or denies.
struct Permission {
    std::string name; // "allow-<command>" with dashes, a default set's own members, or a group
    std::vector<std::string> allows; // command names of the module
    std::vector<std::string> denies;
    std::vector<std::string> url_scope; // "url" patterns the permission carries
};

// The permissions one module offers, and its "default" set.
struct Catalogue {
    std::string module; // "core:app", "dialog", "core" (the core's own sets only), …
    std::vector<Permission> permissions;
    std::vector<std::string> default_set; // permission identifiers, local or "<module>:<name>"
};

// One allowed command.
struct PermissionEntry {
    std::string command;              // "plugin:dialog|open"
    bool local_only = true;           // only pages of our own page scheme
    std::vector<std::string> windows; // wildcard patterns matched against the whole label
};

class PermissionAuthority {
public:
    // Resolves the granted permission identifiers through the catalogues into one entry per
    // allowed command, each for `windows`. Fails on an unknown identifier or an invalid pattern.
    static util::Result<PermissionAuthority> build(std::vector<Catalogue> catalogues,
                                                   const std::vector<std::string>& granted,
                                                   const std::vector<std::string>& windows);

    // Admits a "plugin:" command of a page of `origin` in the window `label`, or refuses it with
    // "Command <name> not allowed by ACL".
    util::Status admit(std::string_view command, std::string_view origin,
                       std::string_view label) const;

    const std::map<std::string, PermissionEntry, std::less<>>& allowed() const { return allowed_; }
    const std::map<std::string, PermissionEntry, std::less<>>& denied() const { return denied_; }
    const std::vector<Catalogue>& catalogues() const { return catalogues_; }

private:
    std::map<std::string, PermissionEntry, std::less<>> allowed_;
    std::map<std::string, PermissionEntry, std::less<>> denied_;
    std::vector<Catalogue> catalogues_;
};

// The catalogues of every module of this program that has commands.
std::vector<Catalogue> permission_catalogues();

// What the program grants the page: the core's default set, the deep-link default set and the
// dialog's open permission.
std::vector<std::string> granted_permissions();

// The window pattern of every entry: "Main".
inline constexpr std::string_view main_window_pattern = "Main";

// A file-name-style wildcard pattern ("*", "?", "[...]", "\" escapes): valid when every bracket
// closes and no escape is left dangling.
bool valid_window_pattern(std::string_view pattern);
bool window_pattern_matches(std::string_view pattern, std::string_view label);

} // namespace movanith::context
