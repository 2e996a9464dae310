#!/usr/bin/env bash
# Figures of the camera behind the engines that serve many viewers, from one
# run: motion in front of the camera (release/motion-camera.conf) at 1, 5
# and 20 viewers (pictures per second each viewer gets, the delay motion
# adds, motion's CPU per viewer), and HLS (release/hls.sh: segment length,
# delay behind the live picture up to Chromium playing web/hls.html, the
# transcoder's CPU per stream). Delays are read off the simulated camera's
# frame counter band, which survives encoding again (tests/web/relay-figures.mjs).
# Builds a Release host build in build/relay-figures first, and leaves the
# figures, as docs/relay.md quotes them, in build/relay-figures/figures.md;
# with --docs it also writes them into docs/relay.md ("relay figures").
# Usage: scripts/relay-figures.sh [--docs] [SECONDS_PER_FIGURE]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

docs=
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --docs) docs=1; shift ;;
esac
[ $# -le 1 ] || { echo "relay-figures.sh: arguments: [--docs] [SECONDS_PER_FIGURE]" >&2; exit 2; }
seconds=${1:-10}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 2 ] || [ "$seconds" -gt 600 ]; then
  echo "relay-figures.sh: bad SECONDS_PER_FIGURE '$seconds' (2 to 600)" >&2
  exit 2
fi

# Run with sudo, build/ and the npm folders go back to the user who called sudo.
# shellcheck source=scripts/handback.sh
. "$root/scripts/handback.sh"
handback_on_exit build tests/web/node_modules web/node_modules
"$root/scripts/deps.sh" cmake make g++ libjpeg62-turbo-dev lighttpd curl procps nodejs \
  ffmpeg chromium motion
command -v npm >/dev/null || "$root/scripts/deps.sh" npm
for dir in tests/web web; do
  [ -d "$dir/node_modules" ] || (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done
build="$root/build/relay-figures"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target framepusher camsim default_tuning -- --no-print-directory >/dev/null
figures=$build/figures.md
FP_BUILD_DIR="$build" node "$root/tests/web/relay-figures.mjs" "$seconds" | tee "$figures.run"
{
  echo "One run on this machine ($(nproc) cores of $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)):"
  cat "$figures.run"
} > "$figures"
rm -f "$figures.run"
if [ -n "$docs" ]; then
  "$root/scripts/check-docs.sh" --write-block "relay figures" "$figures"
fi
