#!/bin/sh
# The released program with vivid's read I/O hidden (the simulated camera's
# CAMSIM_CAPS), so that it streams into user-pointer buffers; test box only.
export CAMSIM_CAPS=stream
exec /www/cgi-bin/framepusher
