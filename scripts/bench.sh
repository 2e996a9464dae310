#!/usr/bin/env bash
# The benchmark command. Builds a Release host build in build/bench, then
#  1. runs the end-to-end benchmark: framepusher on the simulated camera
#     beside libjpeg-turbo alone, ffmpeg's MJPEG encoder and the program's
#     own frame path alone, on the same frames, with the table of ratios
#     and goals;
#  2. runs the micro-benchmarks of the conversion and the chunk destination.
# Usage: scripts/bench.sh [SECONDS_PER_FIGURE]   (default 2)
#        scripts/bench.sh armhf   the conversion micro-benchmarks of the armhf
#                                 build under qemu-arm (build/bench-armhf); only
#                                 their ratios mean anything under an emulator
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
[ $# -le 1 ] || { echo "bench.sh: one argument at most: SECONDS_PER_FIGURE or armhf" >&2; exit 2; }
if [ -n "${1:-}" ] && [ "$1" != armhf ] && ! [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ && ! "$1" =~ ^0+([.]0*)?$ ]]; then
  echo "bench.sh: bad argument '$1': SECONDS_PER_FIGURE (a number above 0) or armhf" >&2
  exit 2
fi

if [ "${1:-}" = armhf ]; then
  [ -f bench/micro_bench.cpp ] || { echo "no micro-benchmarks in this tree" >&2; exit 1; }
  "$root/scripts/deps.sh" cmake make g++ crossbuild-essential-armhf qemu-user \
    libjpeg62-turbo-dev:armhf libstdc++6:armhf libbenchmark-dev:armhf
  dir="$root/build/bench-armhf"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" >/dev/null
  cmake --build "$dir" -j "$jobs" --target fp_micro -- --no-print-directory >/dev/null
  exec qemu-arm "$dir/fp_micro" --benchmark_filter='make_yuvp|plain_loop|memcpy_packed' \
    --benchmark_min_time=0.5
fi

"$root/scripts/deps.sh" cmake make g++ libjpeg62-turbo-dev libbenchmark-dev ffmpeg
dir="$root/build/bench"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j "$jobs" -- --no-print-directory >/dev/null

# The benchmark removes its scratch folder itself; one that an interrupted run
# left goes here.
trap 'rm -rf "$dir"/fp_bench.??????' EXIT
echo "=== end to end ==="
"$dir/fp_bench" "$dir" "${1:-2}"
if [ -x "$dir/fp_micro" ]; then
  echo
  echo "=== micro-benchmarks ==="
  "$dir/fp_micro" --benchmark_min_time=0.3
fi
