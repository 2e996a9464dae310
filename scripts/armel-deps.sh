#!/usr/bin/env bash
# The libraries of Debian's armel (ARMv5TE, soft-float EABI) that the armel
# build links in: libjpeg-turbo, libxcrypt and mbed TLS (the HTTPS front's,
# archives only), their -dev and run-time
# packages fetched with apt-get download and unpacked into build/armel-deps/
# (or DIR). Nothing
# is installed: a multiarch install of armel packages can be refused while
# their versions lag the host's own. cmake/armel.cmake runs this command when
# the folder is missing; the cross compiler (g++-arm-linux-gnueabi) brings
# the C library and the C++ run-time itself.
# A release links the archives in; the test build takes the shared
# libraries, as the armhf one does.
# As root, it adds armel to apt's architectures and reads the lists once when
# they do not carry armel (that installs nothing).
# Usage: scripts/armel-deps.sh [DIR]
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/armel-deps}
packages=(libjpeg62-turbo-dev:armel libjpeg62-turbo:armel libcrypt-dev:armel libcrypt1:armel libmbedtls-dev:armel)

# The packages' versions as apt knows them now; empty when its lists have no armel.
versions() {
  local p v
  for p in "${packages[@]}"; do
    v=$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    [ -n "$v" ] && [ "$v" != "(none)" ] || return 1
    echo "$p $v"
  done
}
if ! want=$(versions); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "armel-deps.sh: apt's lists carry no armel packages; run once as root: scripts/armel-deps.sh" >&2
    exit 1
  fi
  dpkg --print-foreign-architectures | grep -qx armel || dpkg --add-architecture armel
  apt-get update -qq
  want=$(versions) || { echo "armel-deps.sh: apt finds no ${packages[*]}" >&2; exit 1; }
fi
# Already unpacked at these versions: nothing to do.
if [ -f "$dir/versions" ] && [ "$(cat "$dir/versions")" = "$want" ]; then
  exit 0
fi

rm -rf "$dir"
mkdir -p "$dir/debs"
# apt's own user must reach the folder it downloads into.
chmod 0755 "$dir" "$dir/debs"
if ! (cd "$dir/debs" && apt-get download -qq "${packages[@]}") 2>"$dir/download.log"; then
  cat "$dir/download.log" >&2
  exit 1
fi
for deb in "$dir"/debs/*.deb; do
  [ -e "$deb" ] || { echo "armel-deps.sh: apt-get download fetched nothing" >&2; exit 1; }
  dpkg-deb -x "$deb" "$dir"
done
# Links that name their target by its installed path point into the folder.
find "$dir" -type l -lname '/*' | while IFS= read -r l; do
  ln -sfn "$dir$(readlink "$l")" "$l"
done
for a in usr/lib/arm-linux-gnueabi/libjpeg.a usr/lib/arm-linux-gnueabi/libcrypt.a \
         usr/lib/arm-linux-gnueabi/libmbedtls.a usr/lib/arm-linux-gnueabi/libmbedx509.a \
         usr/lib/arm-linux-gnueabi/libmbedcrypto.a usr/include/mbedtls/ssl.h \
         usr/lib/arm-linux-gnueabi/libjpeg.so.62 lib/arm-linux-gnueabi/libcrypt.so.1; do
  [ -e "$dir/$a" ] || { echo "armel-deps.sh: $a missing from the unpacked packages" >&2; exit 1; }
done
rm -rf "$dir/debs" "$dir/download.log"
echo "$want" >"$dir/versions"
