#!/usr/bin/env bash
# Runs one command on the simulated camera: a fresh root for it (tmp/ for the
# lock file, the build's default tuning file in usr/local/), libcamsim.so
# preloaded, CAMSIM_* settings passed on; the root is removed when the command
# ends, and the command's status is returned.
# Usage: scripts/camsim.sh [--build DIR] COMMAND [ARG...]   (default build/host)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/host
if [ "${1:-}" = --build ]; then
  [ $# -ge 2 ] || { echo "camsim.sh: --build needs a folder" >&2; exit 2; }
  build=$(cd "$2" 2>/dev/null && pwd) || { echo "camsim.sh: no build folder '$2'" >&2; exit 2; }
  shift 2
fi
case "${1:-}" in
  ''|-h|--help)
    echo "usage: scripts/camsim.sh [--build DIR] COMMAND [ARG...]   (default build/host)" >&2
    [ -n "${1:-}" ] && exit 0 || exit 2 ;;
esac
for f in libcamsim.so isp_sc1346.conf; do
  [ -f "$build/$f" ] || { echo "camsim.sh: $build/$f is missing: build first (scripts/test.sh host)" >&2; exit 1; }
done

camera=$(mktemp -d "${TMPDIR:-/tmp}/camsim-root.XXXXXX")
trap 'rm -rf "$camera"' EXIT
mkdir -p "$camera/tmp" "$camera/usr/local"
cp "$build/isp_sc1346.conf" "$camera/usr/local/isp_sc1346.conf"
set +e
CAMSIM_ROOT=$camera LD_PRELOAD=$build/libcamsim.so "$@"
status=$?
set -e
exit $status
