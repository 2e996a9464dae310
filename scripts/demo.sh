#!/usr/bin/env bash
# The main job: the simulated camera's live stream, served by lighttpd running
# framepusher as a CGI program on 127.0.0.1.
# Usage: scripts/demo.sh [PORT]      (default 8080; Ctrl-C stops everything)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export FP_SOURCE_ROOT=$root
port=${1:-8080}

"$root/scripts/deps.sh" cmake make g++ libjpeg62-turbo-dev lighttpd

build=$root/build/demo
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target framepusher camsim default_tuning -- --no-print-directory >/dev/null

# shellcheck source=scripts/webroot.sh
. "$root/scripts/webroot.sh"
webroot_make "$build" "$build/run" "$port"

lighttpd -tt -f "$root/web/lighttpd.conf" >/dev/null
lighttpd -D -f "$root/web/lighttpd.conf" &
server=$!

stop() {
  trap - INT TERM EXIT
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  webroot_stop
  echo "stopped" >&2
}
trap stop INT TERM EXIT

echo "framepusher is live at http://127.0.0.1:$port/  (full size: http://127.0.0.1:$port/cgi-bin/framepusher?full)"
echo "Ctrl-C stops it."
wait "$server"
