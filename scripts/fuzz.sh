#!/usr/bin/env bash
# Fuzzes with libFuzzer, each target for a bounded time from its committed
# seed corpus: the tuning-file path (fuzz/tuning_fuzz.cpp; fuzz/corpus,
# written by tools/mktuning from fuzz/seeds), then the HTTPS front's plain
# port (fuzz/redirect_fuzz.cpp; fuzz/redirect_corpus, requests as they come,
# after two bytes of the HTTPS port). Fails on any finding; the input that
# caused it is left in build/fuzz/findings/.
# Usage: scripts/fuzz.sh [SECONDS]   (each target's, default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Run with sudo, build/ goes back to the user who called sudo.
# shellcheck source=scripts/handback.sh
. "$root/scripts/handback.sh"
handback_on_exit build
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
[ $# -le 1 ] || { echo "fuzz.sh: one argument at most: SECONDS" >&2; exit 2; }
seconds=${1:-60}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: bad SECONDS '$seconds' (a whole number above 0)" >&2; exit 2; }
dir="$root/build/fuzz"

cxx=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$cxx" ] || { echo "fuzz: clang++ (clang-14) is needed" >&2; exit 1; }
cmake -S "$root/fuzz" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -- --no-print-directory >/dev/null

# fuzz TARGET SEED_CORPUS: one target for SECONDS; new inputs go to a
# working corpus of this build, the committed one stays as it is.
fuzz() {
  local target=$1 seeds=$2 work="$dir/corpus-$1" log="$dir/$1.log" rc execs cov corpus
  mkdir -p "$work" "$dir/findings"
  rm -f "$dir/findings/$target"-*
  set +e
  # close_fd_mask=2: the program's own tuning log on standard error would
  # drown the fuzzer; sanitizer reports still reach the log.
  "$dir/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$dir/findings/$target-" \
    "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  echo "fuzz: $target: ${execs:-?} executions in ${seconds} s, coverage ${cov:-?} edges, working corpus ${corpus} inputs"
  if [ $rc -ne 0 ] || ls "$dir/findings/$target"-* >/dev/null 2>&1; then
    echo "fuzz: $target: FINDING (status $rc); log: $log, inputs:" >&2
    ls "$dir"/findings/ >&2 || true
    tail -40 "$log" >&2
    exit 1
  fi
}
fuzz tuning_fuzz "$root/fuzz/corpus"
fuzz redirect_fuzz "$root/fuzz/redirect_corpus"
