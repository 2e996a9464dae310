// The front's ports: accepts on each, one process per connection up to a
// maximum per port, past which new connections are closed at once, so
// those already served (the viewer who holds the camera) go on.
#pragma once

#include "endpoint.h"
#include "options.h"
#include "policy.h"

// Runs until the process is stopped; returns 1 when a port cannot be opened
// (the reason on standard error).
int run_front(TlsServer &s, const FrontOptions &o, const Endpoint &listen, const Endpoint &to,
              const Endpoint *redirect);
