#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and
# tests three builds: host, host with ASan+UBSan, and armhf under qemu-arm;
# then fuzzes the tuning-file path for a minute (scripts/fuzz.sh).
# Usage: scripts/test.sh [host|asan|armhf|fuzz ...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/deps.sh" \
  cmake make g++ googletest libjpeg62-turbo-dev libbenchmark-dev \
  crossbuild-essential-armhf qemu-user libjpeg62-turbo-dev:armhf libstdc++6:armhf \
  lighttpd ffmpeg chromium curl nodejs procps \
  clang-14 libclang-rt-14-dev

# The browser tests drive Debian's chromium through playwright-core from npm.
command -v npm >/dev/null || { echo "npm (from Node.js) is needed for the browser tests" >&2; exit 1; }
if [ ! -d tests/web/node_modules/playwright-core ]; then
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(host asan armhf fuzz)

passed=0
for b in "${builds[@]}"; do
  case "$b" in
    host)  args=() ;;
    asan)  args=(-DFP_SANITIZE=ON) ;;
    armhf) args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake") ;;
    fuzz)  echo "=== fuzz: tuning-file path, ${FUZZ_SECONDS:-60} s ==="
           "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"; passed=$((passed + 1)); continue ;;
    *) echo "unknown build '$b' (host, asan, armhf, fuzz)" >&2; exit 2 ;;
  esac
  dir="$root/build/$b"
  echo "=== $b: configure, build, test ==="
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" -- --no-print-directory >/dev/null
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$dir/ctest-summary.log"
  # Any failure has ended the script above; count what passed.
  n=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest-summary.log" | tail -n 1)
  passed=$((passed + ${n:-0}))
done
echo "${passed} passed, 0 failed"
