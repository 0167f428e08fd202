/*
 * Ends the HLS sessions first, then shuts down the LAN server through its control record.
 */
#include "server/exit_teardown.hpp"

#include "media/transcode/hls_session.hpp"
#include "server/lan_server.hpp"

namespace movanith::server {

void exit_teardown(ServerControl& control) {
    transcode::end_hls_sessions_at_exit();
    shutdown_lan_server(control);
}

} // namespace movanith::server
