#pragma once

// What the program does on its way out, whatever the road: no conversion may outlive it and the
// LAN server is told to stop. Nothing is waited for and nothing reported.

#include "server/state.hpp"

namespace movanith::server {

// Closes the HLS session table to new starts and ends every session (their folders and the
// temporary root removed), then fires the LAN server's shutdown trigger and clears its record.
void exit_teardown(ServerControl& control);

} // namespace movanith::server
