#!/usr/bin/env bash
# Installs the Debian packages named as arguments when any of them is missing.
# Quiet and quick when all are present; needs root only when something is missing.
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; echo "Usage: scripts/deps.sh PACKAGE..."; exit 0 ;;
esac

native=$(dpkg --print-architecture)
installed() {  # an unqualified name means the native package (or an arch-all one)
  local s
  case "$1" in *:*) ;; *) s=$(dpkg-query -W -f='${db:Status-Status}' "$1:$native" 2>/dev/null || true)
                          [ "$s" = installed ] && return 0 ;; esac
  s=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)
  [ "$s" = installed ]
}
missing=()
for pkg in "$@"; do
  installed "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "run this command as root once, or install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi

# armhf packages come through multiarch.
if printf '%s\n' "${missing[@]}" | grep -q ':armhf$' && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another install (a second clone's test command, the machine's own
# updates) may hold apt's locks: wait for it rather than fail.
wait=(-o DPkg::Lock::Timeout=600)
apt-get "${wait[@]}" update -qq
apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
