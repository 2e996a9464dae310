#!/usr/bin/env bash
# Sourced by the commands that are run with sudo (scripts/test.sh, demo.sh,
# release.sh, bench.sh, fuzz.sh, reliability.sh, relay-figures.sh): what
# they make under build/ and the npm folders is handed back to the user who
# called sudo, so that the same user's next command (scripts/demo.sh 9000,
# cmake --workflow --preset host) can write there.
# Run as root without sudo, or as a plain user, it does nothing.
#   handback PATH...           now (paths relative to the tree's root)
#   handback_on_exit PATH...   also when the command ends, however it ends
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  esac
  echo "handback.sh is sourced by the commands, not run" >&2; exit 2
fi

handback_paths=()
handback() {
  [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ] || return 0
  local p
  for p in "$@"; do
    # -h: links are handed back themselves, never what they name. The
    # fresh-machine trial's roots (scripts/fresh.sh) stay root's: they are
    # whole systems, run as root only.
    # shellcheck disable=SC2154 # root: the tree of the script that sources this
    [ -e "$root/$p" ] && find "$root/$p" -path "$root/build/fresh" -prune -o \
      -exec chown -h "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" {} + || true
  done
}
handback_on_exit() {
  handback_paths+=("$@")
  handback build
  trap 'handback "${handback_paths[@]}"' EXIT
}
