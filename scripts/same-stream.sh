#!/usr/bin/env bash
# Checks that two builds of framepusher send the same bytes for the same
# frames: both run on the simulated camera without its frame clock
# (CAMSIM_FPS=0, so every frame is fixed by its number), in streaming and in
# read mode, at half and full size, on the moving pattern and on a file of
# random frames, at the default size and at one that leaves the vector code a
# tail; the first BYTES of each response are compared with cmp.
# Usage: scripts/same-stream.sh [--emulator CMD] BUILD_A BUILD_B [BYTES]   (default 4000000)
# Each BUILD is a folder with framepusher, libcamsim.so and isp_sc1346.conf,
# e.g. build/host of a checkout before a change and of one after it. Builds
# for another processor run under CMD (for build/armhf: --emulator qemu-arm),
# which hands the simulated camera to the guest.
set -euo pipefail
usage() { echo "usage: scripts/same-stream.sh [--emulator CMD] BUILD_A BUILD_B [BYTES]   (default 4000000)" >&2; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
emulator=
if [ "${1:-}" = --emulator ]; then
  [ $# -ge 2 ] && [ -n "$2" ] || { usage; exit 2; }
  emulator=$2
  shift 2
fi
[ $# -ge 2 ] && [ $# -le 3 ] || { usage; exit 2; }
bytes=${3:-4000000}
[[ $bytes =~ ^[1-9][0-9]*$ ]] || { echo "same-stream.sh: bad BYTES '$bytes'" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
builds=()
for b in "$1" "$2"; do
  dir=$(cd "$b" 2>/dev/null && pwd) || { echo "same-stream.sh: no build folder '$b'" >&2; exit 2; }
  [ -x "$dir/framepusher" ] || { echo "same-stream.sh: no $dir/framepusher: build it first" >&2; exit 2; }
  builds+=("$dir")
done

work=$(mktemp -d "${TMPDIR:-/tmp}/same-stream.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Takes the first BYTES of the response of build $1 under the settings in
# the environment; the program ends on the closed pipe.
response() {
  local run=("$1/framepusher")
  # shellcheck disable=SC2206 # the emulator's command and its options, split on purpose
  [ -z "$emulator" ] || run=(env -u LD_PRELOAD $emulator -E "LD_PRELOAD=$1/libcamsim.so" "$1/framepusher")
  "$root/scripts/camsim.sh" --build "$1" "${run[@]}" 2>/dev/null | head -c "$bytes" || true
}

failed=0
cases=0
for size in 1280x720 330x250; do
  w=${size%x*} h=${size#*x}
  frames="$work/frames-$size.yuv"
  # shellcheck disable=SC2017 # four planar frames of an even size: exact
  head -c $((w * h * 3 / 2 * 4)) /dev/urandom >"$frames"
  for source in pattern "$frames"; do
    for caps in stream read; do
      for query in "" full; do
        name="$size ${source##*/} $caps ${query:-half}"
        for i in 0 1; do
          CAMSIM_FPS=0 CAMSIM_WIDTH=$w CAMSIM_HEIGHT=$h CAMSIM_SOURCE=$source CAMSIM_CAPS=$caps \
            QUERY_STRING=$query response "${builds[$i]}" >"$work/out$i"
        done
        got=$(stat -c %s "$work/out0")
        cases=$((cases + 1))
        if [ "$got" -ne "$bytes" ]; then
          echo "FAIL $name: only $got bytes from ${builds[0]}" >&2
          failed=1
        elif ! cmp -s "$work/out0" "$work/out1"; then
          echo "FAIL $name: $(cmp "$work/out0" "$work/out1" 2>&1 | head -1)" >&2
          failed=1
        else
          echo "same $name: $bytes bytes"
        fi
      done
    done
  done
done
[ $failed -eq 0 ] && echo "all $cases cases byte-identical" || exit 1
