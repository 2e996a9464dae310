#!/usr/bin/env bash
# The release command: builds the camera's programs and writes into
# build/release/:
#   framepusher-VERSION-arm.tar.gz     one folder framepusher-VERSION/ for
#                                      every 32-bit ARM camera (ARMv5TE and
#                                      newer, any C library): the program, the
#                                      check, isptune and the HTTPS front
#                                      framepusher-tls built for ARMv5TE
#                                      soft-float EABI and linked fully
#                                      statically (preset "armel-release"),
#                                      install.sh, the default tuning file, the
#                                      web server configurations, the demo page,
#                                      motion's camera file and the HLS script,
#                                      INSTALL, LICENSE and the notices of what
#                                      is linked in
#   framepusher_VERSION_armhf.deb      for Debian-based boards with lighttpd
#                                      (preset "release": armhf, the C library
#                                      shared, libjpeg-turbo and the C++ and gcc
#                                      run-times linked in)
#   framepusher-VERSION-source.tar.gz  the source (git archive of HEAD), from
#                                      which the static programs can be relinked
#   figures.md                         the release's sizes and versions: the
#                                      "release figures" of docs/camera.md
# VERSION is the project's version in CMakeLists.txt, the newest entry of
# release/debian/changelog.in and above every release before. With --docs it also
# rewrites that block of docs/camera.md; scripts/check-docs.sh --release
# (the test command's release build) fails while the two differ.
# The package's Maintainer is FP_MAINTAINER ("NAME <ADDRESS>"), by default
# the author of the last commit.
# Usage: scripts/release.sh [--docs]   (as root on a fresh Debian 12 machine: installs what is missing)
set -euo pipefail
docs=
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --docs) docs=1; shift ;;
esac
[ $# -eq 0 ] || { echo "release.sh: bad argument '$1' (only --docs)" >&2; exit 2; }
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/handback.sh
. "$root/scripts/handback.sh"
handback_on_exit build

# Programs of tools/ that go into the folder beside framepusher.
tools=(isptune framepusher-check)

"$root/scripts/deps.sh" cmake make crossbuild-essential-armhf g++-arm-linux-gnueabi qemu-user \
  libjpeg62-turbo-dev:armhf libcrypt-dev:armhf
# The armel libraries, unpacked into the build (nothing installed).
"$root/scripts/armel-deps.sh"

build=$root/build/armhf-release
arm=$root/build/armel-release
out=$root/build/release
jobs=$(nproc)
for preset in release armel-release; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" -- --no-print-directory >/dev/null
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# Each release unpacks into a folder of its own version and upgrades the
# package: the changelog names every release, the newest first, and the
# newest is this version, above each one before it.
mapfile -t released < <(sed -n 's/^framepusher (\([^)]*\)) .*/\1/p' release/debian/changelog.in)
[ "${released[0]:-}" = "$version" ] ||
  { echo "release.sh: version $version (CMakeLists.txt) is not the newest entry of release/debian/changelog.in (${released[0]:-none}): add one for it" >&2; exit 1; }
for ((i = 1; i < ${#released[@]}; i++)); do
  dpkg --compare-versions "${released[i-1]}" gt "${released[i]}" ||
    { echo "release.sh: release/debian/changelog.in: ${released[i-1]} is not above the release before it, ${released[i]}" >&2; exit 1; }
done
readelf="arm-linux-gnueabihf-readelf"

# The tarball's programs, as they go into it: one static ARMv5TE program
# each, for every core and C library.
programs=(framepusher="$arm/framepusher-static")
for t in "${tools[@]}"; do programs+=("$t=$arm/tools/$t"); done
programs+=(framepusher-tls="$arm/framepusher-tls")
for p in "${programs[@]}"; do
  name=${p%%=*} file=${p#*=}
  if "$readelf" -l "$file" | grep -q INTERP; then
    echo "the tarball's $name is not static ($file)" >&2; exit 1
  fi
  arch=$("$readelf" -A "$file" | sed -n 's/^ *Tag_CPU_arch: //p')
  case "$arch" in
    v4|v4T|v5T|v5TE|v5TEJ) ;;
    *) echo "the tarball's $name is built for $arch, not ARMv5TE or older ($file)" >&2; exit 1 ;;
  esac
done

# The package's dynamic program may need the C library and its loader,
# nothing else.
needed=$("$readelf" -d "$build/framepusher" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$needed" != "ld-linux-armhf.so.3 libc.so.6 " ]; then
  echo "framepusher needs more than the C library: $needed" >&2; exit 1
fi
# The newest C library symbol version the package's program takes, and the
# kernel the tarball's start-up code was built for.
glibc=$("$readelf" --dyn-syms -W "$build/framepusher" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
glibc_symbol=$("$readelf" --dyn-syms -W "$build/framepusher" | grep -o "[A-Za-z0-9_]*@GLIBC_$glibc\b" | sort -u | head -n 1)
kernel=$("$readelf" -n "$arm/framepusher-static" | sed -n 's/.*OS: Linux, ABI: \([0-9.]*\).*/\1/p')

rm -rf "$out"
mkdir -p "$out"
# Reproducible archives: owner root, times of the last commit.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

# The tarball.
name=framepusher-$version
dir=$out/stage/$name
mkdir -p "$dir"
for p in "${programs[@]}"; do install -m 0755 "${p#*=}" "$dir/${p%%=*}"; done
install -m 0755 release/install.sh release/framepusher-server release/hls.sh "$dir/"
install -m 0644 release/framepusher-https.sh "$dir/"
install -m 0644 "$build/isp_sc1346.conf" release/lighttpd.conf release/lighttpd-tls.conf release/httpd.conf release/motion-camera.conf \
  web/index.html LICENSE "$dir/"
sed -e "s/@VERSION@/$version/g" -e "s/@GLIBC@/$glibc/g" -e "s/@KERNEL@/$kernel/g" \
  release/INSTALL.in > "$dir/INSTALL"
# The terms of what is linked in, as Debian ships them with the libraries
# the programs were linked against.
sed -e "s/@VERSION@/$version/g" release/NOTICES.in > "$dir/NOTICES"
mkdir -p "$dir/third-party"
notice() { install -m 0644 "$1/copyright" "$dir/third-party/$2"; }
notice "$root/build/armel-deps/usr/share/doc/libjpeg62-turbo-dev" libjpeg-turbo.txt
notice /usr/share/doc/libstdc++6-armel-cross gcc-runtime.txt
notice /usr/share/doc/libc6-armel-cross glibc.txt
notice "$root/build/armel-deps/usr/share/doc/libcrypt-dev" libxcrypt.txt
notice "$root/build/armel-deps/usr/share/doc/libmbedtls-dev" mbedtls.txt
# mbed TLS's licence asks for its whole text beside the program.
install -m 0644 /usr/share/common-licenses/Apache-2.0 "$dir/third-party/Apache-2.0.txt"
# The checksum list install.sh checks before it writes anything (a card
# pulled or a power cut while unpacking leaves files short), in sha256sum's
# format, which busybox's sha256sum -c reads.
(cd "$dir" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum) > "$dir/SHA256SUMS"
tar -C "$out/stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -czf "$out/$name-arm.tar.gz" "$name"
# Unpacked onto a camera's FAT SD card, names that differ only in case are one.
clash=$(tar -tzf "$out/$name-arm.tar.gz" | sed 's|/$||' | tr '[:upper:]' '[:lower:]' | sort | uniq -d)
[ -z "$clash" ] || { echo "the tarball holds names that a FAT card takes for one: $clash" >&2; exit 1; }

# The Debian package: the program in lighttpd's CGI folder, the default
# tuning file beside the package's data (postinst copies it to /usr/local
# only where none exists), the lighttpd settings as a module to enable.
deb=$out/stage/deb
DESTDIR='' cmake --install "$build" --prefix "$deb/usr" >/dev/null
install -D -m 0644 release/lighttpd-debian.conf "$deb/etc/lighttpd/conf-available/50-framepusher.conf"
install -D -m 0644 release/lighttpd-debian-login.conf "$deb/etc/lighttpd/conf-available/05-framepusher-login.conf"
install -D -m 0644 release/lighttpd-debian-tls.conf "$deb/etc/lighttpd/conf-available/04-framepusher-tls.conf"
install -D -m 0644 release/lighttpd-tls.conf "$deb/usr/share/framepusher/lighttpd-tls.conf"
install -D -m 0644 release/debian/lintian-overrides "$deb/usr/share/lintian/overrides/framepusher"
install -D -m 0644 "$dir/INSTALL" "$deb/usr/share/doc/framepusher/INSTALL"
install -D -m 0644 "$dir/NOTICES" "$deb/usr/share/doc/framepusher/NOTICES"
install -D -m 0755 "$build/tools/framepusher-check" "$deb/usr/bin/framepusher-check"
# Its own notices: those of the armhf libraries its programs take in.
{ cat release/debian/copyright
  for f in libjpeg-turbo=libjpeg62-turbo gcc-runtime=libstdc++6-armhf-cross glibc=libc6-armhf-cross libxcrypt=libcrypt1; do
    printf '\n%s\n' "-- notice of what is linked in: ${f%%=*} --"; cat "/usr/share/doc/${f#*=}/copyright"
  done; } > "$deb/usr/share/doc/framepusher/copyright"
maintainer=${FP_MAINTAINER:-$(git -C "$root" log -1 --format='%an <%ae>' 2>/dev/null || true)}
address='^[A-Za-z0-9 ._-]+ <[A-Za-z0-9._+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+>$'
[[ "$maintainer" =~ $address ]] ||
  { echo "release.sh: the package needs a maintainer: FP_MAINTAINER='NAME <ADDRESS>' (not '$maintainer')" >&2; exit 1; }
sed -e "s/@VERSION@/$version/g" -e "s/@COMMIT@/$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)/" \
  -e "s|@MAINTAINER@|$maintainer|" -e "s/@DATE@/$(date -u -R -d "@$SOURCE_DATE_EPOCH")/" release/debian/changelog.in |
  gzip -9n > "$deb/usr/share/doc/framepusher/changelog.gz"
install -d "$deb/DEBIAN"
install -m 0755 release/debian/postinst release/debian/prerm "$deb/DEBIAN/"
printf '/etc/lighttpd/conf-available/%s.conf\n' 04-framepusher-tls 05-framepusher-login 50-framepusher > "$deb/DEBIAN/conffiles"
sed -e "s/@VERSION@/$version/g" -e "s/@GLIBC@/$glibc/g" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$deb" | cut -f1)/" release/debian/control.in > "$deb/DEBIAN/control"
find "$deb" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "$out/framepusher_${version}_armhf.deb" >/dev/null
rm -rf "$out/stage"

# The source, for relinking the static programs (NOTICES).
git -C "$root" archive --format=tar.gz --prefix="$name-source/" -o "$out/$name-source.tar.gz" HEAD

size() { stat -c %s "$1"; }
# The figures the documents quote, in the form they quote them.
{
  echo '| file | size |'
  echo '|---|--:|'
  for p in "${programs[@]}"; do
    n=$(size "${p#*=}")
    echo "| \`${p%%=*}\` | $n bytes ($(( (n + 512) / 1024 )) KiB) |"
  done
  n=$(size "$build/framepusher")
  echo "| the package's \`framepusher\` (armhf) | $n bytes ($(( (n + 512) / 1024 )) KiB) |"
  echo
  echo "Version $version (\`$name-arm.tar.gz\`). The tarball's programs need Linux $kernel or newer (the"
  echo "ABI note of their start-up code); the package's \`framepusher\` needs glibc $glibc or newer (for"
  echo "\`$glibc_symbol\`)."
} > "$out/figures.md"
if [ -n "$docs" ]; then
  "$root/scripts/check-docs.sh" --write-block "release figures" "$out/figures.md"
fi

echo "build/release/$name-arm.tar.gz"
echo "build/release/framepusher_${version}_armhf.deb"
echo "build/release/$name-source.tar.gz"
echo "framepusher $(size "$arm/framepusher-static") bytes (ARMv5TE, static, Linux $kernel), the package's $(size "$build/framepusher") bytes (armhf, glibc $glibc)"
