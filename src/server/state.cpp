/*
 * Copies the record before unlocking, so callers hold no reference into shared state.
 */
#include "server/state.hpp"

namespace movanith::server {

std::optional<LanServerInfo> lan_server_info(const ServerControl& control) {
    std::shared_lock lock(control.server_info_mutex);
    return control.server_info;
}

} // namespace movanith::server
