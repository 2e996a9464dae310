#!/usr/bin/env bash
# Rewrites every C++ file of the tree in the style of .clang-format; with
# --check, only says where a file differs and fails (the test command's
# `format` build).
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") mode=(-i) ;;
  --check) mode=(--dry-run --Werror) ;;
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "scripts/format.sh: bad argument '$1' (none, or --check)" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || scripts/deps.sh clang-format
git ls-files -z -- 'src/*' 'sim/*' 'tests/*' 'tools/*' 'tls/*' 'bench/*' 'fuzz/*' \
  | grep -z -E '\.(cpp|h)$' | xargs -0 clang-format "${mode[@]}"
