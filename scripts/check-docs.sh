#!/usr/bin/env bash
# Checks that the documents still match the tree: every relative link leads to
# a file, every path of the tree they name exists (paths under build/ appear
# only after a build and are left out; a path with a * must match something),
# and every command of scripts/ they name answers --help. Part of the test
# command (build `docs`).
# Usage: scripts/check-docs.sh [FILE.md...]   (default: README.md, CONTRIBUTING.md, docs/, sim/, tools/)
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
cd "$(dirname "$0")/.."
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=(README.md CONTRIBUTING.md docs/*.md sim/README.md tools/README.md)

failures=0
fail() { echo "check-docs: $1" >&2; failures=$((failures + 1)); }

# The tree's own top folders: a word starting with one of them is a path of ours.
tops='src|sim|tests|tools|bench|fuzz|web|release|scripts|cmake|docs|\.ci'
checked_scripts=" "
for doc in "${docs[@]}"; do
  [ -f "$doc" ] || { fail "$doc: no such document"; continue; }
  dir=$(dirname "$doc")
  # Links: [text](target), leaving out addresses and anchors in the page.
  while IFS= read -r target; do
    target=${target%%#*}
    [ -n "$target" ] || continue
    [ -e "$dir/$target" ] || fail "$doc: link to '$target': no such file"
  done < <(grep -oP '\]\(\K[^)#][^)]*(?=\))' "$doc" | grep -v -E '^[a-z]+:' || true)
  # Paths of the tree named in the text.
  while IFS= read -r path; do
    path=${path%[.,:;]}
    case "$path" in *node_modules*) continue ;; esac
    if [[ "$path" == *'*'* ]]; then
      compgen -G "$path" >/dev/null || fail "$doc: '$path' matches nothing"
    elif [ ! -e "$path" ] && ! compgen -G "$path.*" >/dev/null; then
      fail "$doc: '$path': no such file or folder"
    fi
    # A command of ours must tell how it is used.
    if [[ "$path" =~ ^scripts/[a-z-]+\.sh$ && -x "$path" && "$checked_scripts" != *" $path "* ]]; then
      checked_scripts+="$path "
      timeout 20 "$path" --help >/dev/null 2>&1 || fail "$doc: '$path --help' did not answer with status 0"
    fi
  done < <(grep -oP "(?<![A-Za-z0-9_./\$-])(?:$tops)/[A-Za-z0-9_./*-]*" "$doc" | sort -u)
done
[ "$failures" -eq 0 ] || { echo "check-docs: $failures problems" >&2; exit 1; }
echo "check-docs: ${#docs[@]} documents, their links, paths and commands agree with the tree"
