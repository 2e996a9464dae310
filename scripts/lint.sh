#!/usr/bin/env bash
# The test command's lint build: shellcheck over every shell script of the
# tree, then clang-tidy with the tree's .clang-tidy over src/, tools/ and tls/.
# The scripts are found, never listed: every file git knows whose name ends
# in .sh or whose first line starts a shell (#!/bin/sh, #!/usr/bin/env bash,
# #!/bin/busybox sh); one without a #! line (a sourced or a guest script)
# names its shell in a "# shellcheck shell=" line. Every finding fails; the
# few checks left out tree-wide are in .shellcheckrc with their reasons, the
# others beside the line they concern. clang-tidy reads the compile database
# of the lint preset (build/lint, configured here, nothing built; a program
# built for 32-bit ARM alone is read for that target), and every
# warning fails.
# Usage: scripts/lint.sh [shell|cpp]   (default: both)
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  ''|shell|cpp) ;;
  *) echo "lint.sh: unknown part '$1' (shell, cpp)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
part=${1:-both}
jobs=$(nproc)

shell_scripts() {
  local f first
  while IFS= read -r f; do
    [ -f "$f" ] || continue
    case "$f" in *.sh) echo "$f"; continue ;; esac
    IFS= read -r first <"$f" || true
    case "$first" in '#!'*[/\ ]sh|'#!'*[/\ ]bash|'#!'*[/\ ]dash|'#!'*[/\ ]ash) echo "$f" ;; esac
  done < <(git ls-files)
}

if [ "$part" != cpp ]; then
  mapfile -t scripts < <(shell_scripts)
  echo "shellcheck: ${#scripts[@]} scripts"
  shellcheck "${scripts[@]}"
fi

if [ "$part" != shell ]; then
  cmake --preset lint >/dev/null
  # The conversion's NEON code is compiled for ARM alone (its intrinsics are
  # the ARM compiler's), so the host's database has no command for it.
  mapfile -t sources < <(git ls-files 'src/*.cpp' 'tools/*.cpp' 'tls/*.cpp' | grep -v '_neon\.cpp$')
  # A whole program built for the camera's processor alone
  # (tools/oldkernel.cpp) is not in that database either: it is read as the
  # cross build compiles it, for 32-bit ARM.
  hosted=() arm_only=()
  for f in "${sources[@]}"; do
    if grep -qF "\"file\": \"$PWD/$f\"" build/lint/compile_commands.json; then hosted+=("$f"); else arm_only+=("$f"); fi
  done
  echo "clang-tidy: ${#sources[@]} files, ${#arm_only[@]} of them for 32-bit ARM alone"
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  # Each file alone, so that one report stays together; the counts of
  # warnings it generated and suppressed (in the libraries' headers) are noise.
  failed=
  # shellcheck disable=SC2016 # expanded by the inner sh
  printf '%s\n' "${hosted[@]}" | xargs -P "$jobs" -I{} sh -c 'out=$(clang-tidy -p build/lint --quiet "$1" 2>&1) || { printf "%s\n" "$out"; exit 1; }' sh {} >"$log" || failed=1
  if [ ${#arm_only[@]} -gt 0 ]; then
    # shellcheck disable=SC2016 # expanded by the inner sh
    printf '%s\n' "${arm_only[@]}" | xargs -P "$jobs" -I{} sh -c 'out=$(clang-tidy --quiet "$1" -- --target=arm-linux-gnueabihf -std=c++20 2>&1) || { printf "%s\n" "$out"; exit 1; }' sh {} >>"$log" || failed=1
  fi
  if [ -n "$failed" ]; then
    grep -v -e ' warnings\{0,1\} generated\.$' -e '^Suppressed ' -e '^Use -header-filter' "$log" >&2 || true
    echo "clang-tidy: findings above (.clang-tidy says which checks run and why some do not)" >&2
    exit 1
  fi
fi
