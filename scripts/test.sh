#!/usr/bin/env bash
# The test command: for each build, installs what that build needs when it is
# missing, then configures, builds and tests it through its CMake preset
# (CMakePresets.json). What each build runs and needs:
#   docs/testing.md, "The test command"
# Run with sudo, it hands build/ and the npm folders back to the user who
# called sudo.
# Usage: scripts/test.sh [format|lint|docs|host|asan|armhf|armel|release|target|fuzz ...]   (default: all ten)
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
# shellcheck source=scripts/handback.sh
. "$root/scripts/handback.sh"
handback_on_exit build tests/web/node_modules web/node_modules

# Debian packages per build. Each build's line names all that build needs,
# since any build may run alone on a new machine (scripts/fresh.sh tries
# each so): none may lean on what another build installed. A package that
# a group needs goes into the group's line below, one that a build alone
# needs into that build's line.
# The libraries the programs link, for the host and, as :armhf, for the
# camera (the armel build takes Debian armel's, scripts/armel-deps.sh).
libs=(libjpeg62-turbo-dev libcrypt-dev)
# The HTTPS front's library, for the host builds only: the tarball's comes
# from scripts/armel-deps.sh, and the armhf package leaves the front out.
common=(git cmake make g++ googletest "${libs[@]}" libmbedtls-dev)
cross=(git cmake make googletest crossbuild-essential-armhf qemu-user "${libs[@]/%/:armhf}" libstdc++6:armhf)
# The ARMv5TE build's compiler; its libraries come from scripts/armel-deps.sh.
armel=(g++-arm-linux-gnueabi)
web=(lighttpd busybox curl nodejs procps)
# The release's own checks, also run when the box build makes the release.
release=(shellcheck openssl util-linux lintian)
deps() {
  case "$1" in
    format)  "$root/scripts/deps.sh" git clang-format ;;
    # tools/oldkernel.cpp is read for 32-bit ARM: the ARM compiler's headers.
    lint)    "$root/scripts/deps.sh" "${common[@]}" clang-tidy shellcheck g++-arm-linux-gnueabihf ;;
    docs)    "$root/scripts/deps.sh" git perl ;;
    host)    "$root/scripts/deps.sh" "${common[@]}" libbenchmark-dev "${web[@]}" ffmpeg chromium motion
             web_modules ;;
    asan)    "$root/scripts/deps.sh" "${common[@]}" procps ;;
    armhf)   "$root/scripts/deps.sh" "${cross[@]}" ;;
    armel)   "$root/scripts/deps.sh" git cmake make googletest qemu-user "${armel[@]}" ;;
    release) "$root/scripts/deps.sh" "${cross[@]}" "${armel[@]}" "${web[@]}" lighttpd-mod-openssl "${release[@]}" ffmpeg ;;
    target)  "$root/scripts/deps.sh" "${cross[@]}" "${armel[@]}" "${web[@]}" "${release[@]}" qemu-system-arm cpio ffmpeg \
               squashfs-tools e2fsprogs dosfstools mtools tshark chromium
             web_modules ;;
    fuzz)    "$root/scripts/deps.sh" git cmake make clang-14 libclang-rt-14-dev ;;
  esac
}

# The browser tests drive Debian's chromium through playwright-core from npm;
# the HLS page plays with hls.js from npm. Both run on Debian 12's own
# Node.js (18) as on a newer one. A folder's modules are installed again
# when its lock file is newer than what npm last installed there.
web_modules() {
  local d
  command -v npm >/dev/null || "$root/scripts/deps.sh" npm
  for d in tests/web web; do
    [ -f "$d/node_modules/.package-lock.json" ] && [ ! "$d/package-lock.json" -nt "$d/node_modules/.package-lock.json" ] ||
      (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
  done
}

# node_tests LOG FILE...: the node tests of each FILE, their report also in
# LOG; what passed is counted.
node_tests() {
  local log=$1 n
  shift
  node --test "$@" 2>&1 | tee "$log"
  n=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${n:-0}))
}

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(format lint docs host asan armhf armel release target fuzz)
for b in "${builds[@]}"; do
  case "$b" in format|lint|docs|host|asan|armhf|armel|release|target|fuzz) ;;
    *) echo "unknown build '$b' (format, lint, docs, host, asan, armhf, armel, release, target, fuzz)" >&2; exit 2 ;; esac
done

passed=0
released=
# What each build does, its first line; the line comes before its installs.
declare -A doing=(
  [format]="clang-format --dry-run --Werror"
  [lint]="shellcheck on every shell script, clang-tidy on src/, tools/ and tls/"
  [docs]="links, paths and commands of the documents"
  [fuzz]="the tuning-file path and the HTTPS front's plain port, ${FUZZ_SECONDS:-60} s each"
  [release]="the tarball and the package, their programs under qemu-arm"
  [target]="the release on Debian's armhf kernel with vivid, in qemu-system-arm"
)
for b in "${builds[@]}"; do
  echo "=== $b: ${doing[$b]:-configure, build, test} ==="
  deps "$b"
  case "$b" in
    format)
      "$root/scripts/format.sh" --check
      passed=$((passed + 1)) ;;
    lint)
      "$root/scripts/lint.sh"
      passed=$((passed + 1)) ;;
    docs)
      "$root/scripts/check-docs.sh"
      passed=$((passed + 1)) ;;
    fuzz)
      "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"; passed=$((passed + 1)) ;;
    release)
      "$root/scripts/release.sh"
      released=1
      # The documents' copy of the release's sizes and versions, against
      # what was just built.
      "$root/scripts/check-docs.sh" --release
      # The simulated camera for the package's program, built for armhf (the
      # armel release build has its own).
      cmake --build --preset release -j "$jobs" --target camsim -- --no-print-directory >/dev/null
      FP_RELEASE_DIR="$root/build/release" FP_SIM_DIR="$root/build/armhf-release" FP_ARMEL_DIR="$root/build/armel-release" \
        node_tests "$root/build/release/test.log" tests/web/release.test.mjs tests/web/cores.test.mjs \
        tests/web/tls.test.mjs tests/web/lighttpd-tls.test.mjs
      # One file at a time: the servers on the camera of each are in the view
      # of every install.sh on this machine (one prefix at a time).
      FP_RELEASE_DIR="$root/build/release" FP_SIM_DIR="$root/build/armhf-release" FP_ARMEL_DIR="$root/build/armel-release" \
        node_tests "$root/build/release/install.log" --test-concurrency=1 tests/web/install.test.mjs \
        tests/web/install-upgrade.test.mjs tests/web/install-cut.test.mjs tests/web/install-https.test.mjs ;;
    target)
      # The box serves what build/release holds: this tree's release.
      [ -n "$released" ] || "$root/scripts/release.sh" >/dev/null
      mkdir -p "$root/build/box"
      node_tests "$root/build/box/test.log" tests/web/target.test.mjs
      echo "=== target: a camera owner's path on a camera as it really is (scripts/box/camera-disks.sh) ==="
      node_tests "$root/build/box/camera-owner.log" tests/web/camera-owner.test.mjs
      echo "=== target: power cuts during and after install.sh on that camera (tests/web/power-cut.test.mjs) ==="
      node_tests "$root/build/box/power-cut.log" tests/web/power-cut.test.mjs
      # One size, one count of frames, the table printed; speed is judged
      # from the benchmark itself, never here.
      echo "=== target: instructions per frame in the box (scripts/bench.sh target smoke) ==="
      "$root/scripts/bench.sh" target smoke
      passed=$((passed + 1)) ;;
    *)
      dir="$root/build/$b"
      cmake --preset "$b" >/dev/null
      cmake --build --preset "$b" -j "$jobs" -- --no-print-directory >/dev/null
      ctest --preset "$b" -j "$jobs" | tee "$dir/ctest-summary.log"
      # Any failure has ended the script above; count what passed.
      n=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest-summary.log" | tail -n 1)
      passed=$((passed + ${n:-0}))
      if [ "$b" = host ]; then
        # This plain line builds everything, tests included (the promise of
        # docs/testing.md, "The test command"); its tests are the host build's, run above.
        echo "=== host: the plain Release build (cmake -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build) ==="
        (export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
         cmake -B build/readme-release -DCMAKE_BUILD_TYPE=Release && cmake --build build/readme-release) >/dev/null
      fi ;;
  esac
done
echo "${passed} passed, 0 failed"
