#!/usr/bin/env bash
# The main job: the simulated camera's live stream, served by lighttpd running
# framepusher as a CGI program on 127.0.0.1.
# Usage: scripts/demo.sh [--relay] [PORT]   (default 8080; Ctrl-C stops everything)
#   --relay  also starts motion in front of the camera (release/motion-camera.conf):
#            motion is the camera's one viewer and serves its own stream on
#            PORT + 1 to as many viewers as come; the page shows that stream.
#            motion's files (log, recordings of what moves) go to the run
#            folder's motion/.
# CAMSIM_FPS, CAMSIM_WIDTH and CAMSIM_HEIGHT set the simulated camera.
# Each port has its own run folder, build/demo/run-PORT: the server's
# configuration reads it, and the program's error lines go to its
# cgi-stderr.log. A demo never touches the folder of one running on another
# port, and refuses a port that something already answers on. Run with sudo,
# it hands the build and its run folder back to the user who called sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/handback.sh
. "$root/scripts/handback.sh"
export FP_SOURCE_ROOT=$root

relay=
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --relay) relay=1; shift ;;
esac
[ $# -le 1 ] || { echo "demo.sh: arguments: [--relay] [PORT]" >&2; exit 2; }
port=${1:-8080}
if ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt $((relay ? 65534 : 65535)) ]; then
  echo "demo.sh: bad PORT '$port' (a number from 1 to $((relay ? 65534 : 65535)))" >&2
  exit 2
fi
# Anything that accepts a connection holds the port (another demo among them).
for p in "$port" ${relay:+$((port + 1))}; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "demo.sh: port $p is in use on 127.0.0.1; choose another: scripts/demo.sh ${relay:+--relay }PORT" >&2
    exit 1
  fi
done

"$root/scripts/deps.sh" cmake make g++ libjpeg62-turbo-dev lighttpd curl ${relay:+motion}

build=$root/build/demo
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target framepusher camsim default_tuning -- --no-print-directory >/dev/null

# The simulated camera checks its settings when it loads: one line naming a
# bad one, before anything is served.
if ! problem=$(LD_PRELOAD="$build/libcamsim.so" env true 2>&1); then
  echo "demo.sh: ${problem:-the simulated camera refuses its settings}" >&2
  exit 2
fi

# shellcheck source=scripts/webroot.sh
. "$root/scripts/webroot.sh"
run=$build/run-$port
webroot_make "$build" "$run" "$port"
# The build is the same user's next demo's, on any port, while this one runs.
handback build

lighttpd -tt -f "$root/web/lighttpd.conf" >/dev/null
lighttpd -D -f "$root/web/lighttpd.conf" 2>"$run/lighttpd.out" &
server=$!

motion=
stop() {
  trap - INT TERM EXIT
  if [ -n "$motion" ]; then kill "$motion" 2>/dev/null || true; wait "$motion" 2>/dev/null || true; fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  webroot_stop
  handback build
  echo "stopped" >&2
}
trap stop INT TERM EXIT

# Live means: the page answers and the program sends its first picture.
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  kill -0 "$server" 2>/dev/null || break
  curl -fs -o /dev/null --max-time 1 "$base/" && break
  sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null; then
  echo "demo.sh: lighttpd did not start: $(tail -n 1 "$run/lighttpd.out" "$run/lighttpd-error.log" 2>/dev/null | grep -v '^==>' | grep . | tail -n 1)" >&2
  exit 1
fi
# (curl ends when grep has seen the first part's header.)
if ! { curl -fs --max-time 10 "$base/cgi-bin/framepusher" 2>/dev/null || true; } | grep -aqm1 '^Content-Length:'; then
  echo "demo.sh: the stream does not start; the program's error lines are in $run/cgi-stderr.log:" >&2
  tail -n 5 "$run/cgi-stderr.log" >&2 2>/dev/null || true
  exit 1
fi

if [ -n "$relay" ]; then
  # shellcheck source=scripts/relay.sh
  . "$root/scripts/relay.sh"
  relayed="http://127.0.0.1:$((port + 1))/"
  relay_motion_conf "$run/motion" "127.0.0.1:$port" "$((port + 1))"
  motion -n -c "$run/motion/motion.conf" >"$run/motion/motion.out" 2>&1 &
  motion=$!
  # Live means: motion's own stream sends a picture of the camera.
  for _ in $(seq 60); do
    kill -0 "$motion" 2>/dev/null || break
    { curl -fs --max-time 2 "$relayed" 2>/dev/null || true; } | grep -aqim1 '^Content-Length:' && break
    sleep 0.5
  done
  if ! { curl -fs --max-time 5 "$relayed" 2>/dev/null || true; } | grep -aqim1 '^Content-Length:'; then
    echo "demo.sh: motion does not relay the stream; its log is $run/motion/motion.log:" >&2
    tail -n 5 "$run/motion/motion.log" "$run/motion/motion.out" >&2 2>/dev/null || true
    exit 1
  fi
  relay_page "$run/www" "$relayed"
  echo "framepusher is live at $base/ through motion  (motion's stream, for any client: $relayed)"
  echo "motion's log and recordings: $run/motion/. Ctrl-C stops it all."
else
  echo "framepusher is live at $base/  (full size: $base/?full)"
  echo "The program's error lines go to $run/cgi-stderr.log. Ctrl-C stops it."
fi
wait "$server"
