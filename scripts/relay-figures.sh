#!/usr/bin/env bash
# Figures of the camera behind the engines that serve many viewers, from one
# run: motion in front of the camera (release/motion-camera.conf) at 1, 5
# and 20 viewers (pictures per second each viewer gets, the delay motion
# adds, motion's CPU per viewer), and HLS (release/hls.sh: segment length,
# delay behind the live picture up to Chromium playing web/hls.html, the
# transcoder's CPU per stream). Delays are read off the simulated camera's
# frame counter band, which survives encoding again (tests/web/relay-figures.mjs).
# Builds a Release host build in build/relay-figures first.
# Usage: scripts/relay-figures.sh [SECONDS_PER_FIGURE]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
[ $# -le 1 ] || { echo "relay-figures.sh: one argument at most: SECONDS_PER_FIGURE" >&2; exit 2; }
seconds=${1:-10}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 2 ] || [ "$seconds" -gt 600 ]; then
  echo "relay-figures.sh: bad SECONDS_PER_FIGURE '$seconds' (2 to 600)" >&2
  exit 2
fi

"$root/scripts/deps.sh" cmake make g++ libjpeg62-turbo-dev lighttpd curl procps nodejs \
  ffmpeg chromium motion
command -v npm >/dev/null || "$root/scripts/deps.sh" npm
for dir in tests/web web; do
  [ -d "$dir/node_modules" ] || (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done
build="$root/build/relay-figures"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target framepusher camsim default_tuning -- --no-print-directory >/dev/null
FP_BUILD_DIR="$build" exec node "$root/tests/web/relay-figures.mjs" "$seconds"
