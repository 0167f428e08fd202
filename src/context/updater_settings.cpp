/*
 * Turns two build-time macros into string views and gathers them into the JSON settings object of
 * the updater; compilation stops when either macro is undefined.
 */
#include "context/updater_settings.hpp"

#ifndef MOVANITH_UPDATE_ENDPOINT
#error "MOVANITH_UPDATE_ENDPOINT is set by the build"
#endif
#ifndef MOVANITH_UPDATE_PUBKEY
#error "MOVANITH_UPDATE_PUBKEY is set by the build"
#endif

namespace movanith::context {

std::string_view update_endpoint() {
    return MOVANITH_UPDATE_ENDPOINT;
}

std::string_view update_public_key() {
    return MOVANITH_UPDATE_PUBKEY;
}

util::Json updater_plugin_settings() {
    util::Json endpoints = util::Json::array();
    // An empty address leaves the array empty rather than listing an empty string as an endpoint.
    if (!update_endpoint().empty()) {
        endpoints.push_back(std::string(update_endpoint()));
    }
    return util::Json{{"endpoints", std::move(endpoints)},
                      {"pubkey", std::string(update_public_key())},
                      {"windows", {{"installMode", "passive"}}}};
}

} // namespace movanith::context
