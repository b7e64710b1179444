// One upload of one position to the report server.
#pragma once

#include <cstdint>

const uint32_t kDataConnectionTimeoutMs = 15000;
// Connect, send and receive each end after this, so a server that accepts
// and never answers cannot stop the reporting cycle.
const uint32_t kNetworkTimeoutMs = 30000;

// Logs the position (longitude first), shows "Connecting...", sends the
// report and ends with exactly one result message.
void SendPosition(double latitude, double longitude, double speed);
