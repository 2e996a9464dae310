// The plain HTTP port while HTTPS is on: every request, whatever it asks,
// gets the redirect to the HTTPS port (redirect.h) and the connection ends.
// Nothing of the web server behind is reached from here.
#pragma once

#include <stdint.h>

// Serves the accepted, non-blocking `client` within `deadline_ms` of
// waiting; returns the process's exit status.
int answer_plain(int client, uint16_t https_port, int deadline_ms);
