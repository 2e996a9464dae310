// One HTTPS connection, in a process of its own: the handshake within its
// deadline, then the connection to the web server behind, then the bytes
// both ways until either side ends or nothing moves for the idle time.
#pragma once

#include <stdint.h>

#include "endpoint.h"
#include "policy.h"

struct RelayBounds {
    int handshake_ms;
    int idle_ms;
};

// Serves the accepted, non-blocking `client`; returns the process's exit
// status (0 an orderly end, 1 a failure, logged).
int relay_client(TlsServer &s, int client, const Endpoint &to, const RelayBounds &bounds);
