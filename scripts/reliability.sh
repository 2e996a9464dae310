#!/usr/bin/env bash
# Reliability figures of one run (docs/reliability.md, "Figures of one run"): fuzzing of the
# tuning-file path, the lock under races, a soak of 20000 frames, viewers
# leaving through the real web server, viewers who stop reading, and the
# device-fault run.
# Usage: scripts/reliability.sh   (after scripts/test.sh host, or it builds host)
# FUZZ_SECONDS, RACE_ROUNDS, RACE_RACERS, SOAK_FRAMES, VIEWERS, STALLS override the sizes.
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
[ $# -eq 0 ] || { echo "reliability.sh: bad argument '$1': it takes none (sizes come from FUZZ_SECONDS, RACE_ROUNDS, RACE_RACERS, SOAK_FRAMES, VIEWERS)" >&2; exit 2; }
for v in FUZZ_SECONDS RACE_ROUNDS RACE_RACERS SOAK_FRAMES VIEWERS; do
  if [ -n "${!v:-}" ] && ! [[ "${!v}" =~ ^[1-9][0-9]*$ ]]; then
    echo "reliability.sh: bad $v '${!v}' (a whole number above 0)" >&2
    exit 2
  fi
done
cd "$(dirname "$0")/.." || exit
root=$PWD
# Run with sudo, build/ goes back to the user who called sudo.
# shellcheck source=scripts/handback.sh
. "$root/scripts/handback.sh"
handback_on_exit build
build="$root/build/host"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build "$build" -j "$(nproc)" -- --no-print-directory >/dev/null || exit 1

failed=()
step() {  # step NAME COMMAND...
  local name=$1; shift
  echo "=== $name"
  "$@" || failed+=("$name")
}

step fuzz "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"
step "lock race" "$build/tools/lockrace" "${RACE_ROUNDS:-50}" "${RACE_RACERS:-8}"
step soak env FP_SOAK_FRAMES="${SOAK_FRAMES:-20000}" "$build/tests/soak_test" --gtest_brief=1
step disconnect env FP_BUILD_DIR="$build" node "$root/tests/web/disconnect.mjs" "${VIEWERS:-100}" 3
step stall env FP_BUILD_DIR="$build" node "$root/tests/web/stall.mjs" "${STALLS:-3}"
# The same with a camera's socket send buffer: Linux caps it at 1/128 of the
# memory free at boot, about 400 KB on a board with 64 MB, against 4 MB on a
# PC, and most of a stall is the time the stalled connection takes to fill it.
# In a network namespace of its own, so the machine's settings stay as they are.
if unshare -n true 2>/dev/null; then
  step "stall (camera's send buffer)" unshare -n sh -c \
    'ip link set lo up && sysctl -qw net.ipv4.tcp_wmem="4096 16384 409600" && exec "$@"' sh \
    env FP_BUILD_DIR="$build" node "$root/tests/web/stall.mjs" "${STALLS:-3}"
fi
step "device faults" "$build/tests/faults_test" --gtest_brief=1

echo "==="
if [ ${#failed[@]} -gt 0 ]; then
  echo "goals not met: ${failed[*]}"
  exit 1
fi
echo "all goals met"
