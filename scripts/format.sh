#!/usr/bin/env bash
# Rewrites every C++ file of the tree in the style of .clang-format (the test
# command's `format` build checks that nothing is left to rewrite).
# Usage: scripts/format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] || { echo "scripts/format.sh takes no arguments" >&2; exit 2; }
command -v clang-format >/dev/null || scripts/deps.sh clang-format
git ls-files -z -- 'src/*' 'sim/*' 'tests/*' 'tools/*' 'bench/*' 'fuzz/*' \
  | grep -z -E '\.(cpp|h)$' | xargs -0 clang-format -i
