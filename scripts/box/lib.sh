# shellcheck shell=bash
# The camera in a box: Debian 12's own armhf kernel booted in full-system
# emulation (qemu-system-arm -M virt -cpu cortex-a15, TCG) from an initramfs
# of static busybox, the armhf C library and whatever a caller adds. Sourced
# by scripts/camera-box.sh and the test command's `target` build; other boxes
# build on the same functions:
#
#   . scripts/box/lib.sh
#   box_fetch                              # kernel, busybox, C library (cached)
#   box_initramfs OUT.cpio.gz guest.sh -m vivid  prog=/usr/bin/prog ...
#   box_run OUT.cpio.gz 120 [QEMU ARG...]  # boot, run guest.sh, its status back
#   box_start OUT.cpio.gz LOG PORT [QEMU ARG...]; ...; box_stop
#   box_camera_boot RUN PORT               # camera-disks.sh's disks in RUN, as they are
#   box_stop_with_script                   # the box ends with the script (traps)
#
# Nothing is installed on the host: the Debian packages are fetched with
# apt-get download into the cache (box_cache_dir, outside the clone, so that
# every clone of the machine finds them) and unpacked there. Requires
# qemu-system-arm, setpriv, cpio, gzip and binutils-arm-linux-gnueabihf
# (readelf), and the machine's apt sources must carry armhf (dpkg
# --add-architecture armhf) unless the cache has all; box_build_module also
# make and gcc-12-arm-linux-gnueabihf.
#
# Inside the guest, /init mounts /proc, /sys, /dev and /tmp, loads the virtio
# transport and network modules, brings up eth0 as qemu's user network wants it
# (10.0.2.15/24, gateway 10.0.2.2), then runs the guest script with sh; its
# standard output and error go to the serial console, which qemu hands to the
# host. The line "box: exit N" then carries the script's status, and the
# machine powers off. The guest script loads further modules itself
# (`modprobe vivid ...`): every module named with -m and its dependencies are in
# /lib/modules, with busybox's modules.dep.
#
# Settings (environment): BOX_MEMORY (MiB, default 512), BOX_APPEND (more
# kernel arguments), BOX_CPU (qemu's -cpu, default cortex-a15; for example
# cortex-a15,neon=off), BOX_QEMU (default qemu-system-arm), FP_BOX_CACHE (the
# download cache, below).

box_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

box_die() { echo "box: $*" >&2; return 1; }

# The packages of one boot. The kernel is reached through its meta package, so
# the cache follows Debian's security updates.
box_packages=(busybox-static libc6 libstdc++6 libgcc-s1)

# box_cache_dir: where the fetched packages stay, for every clone of this
# machine: FP_BOX_CACHE, else /var/cache/framepusher-box for root, else
# ${XDG_CACHE_HOME:-~/.cache}/framepusher-box.
box_cache_dir() {
  if [ -n "${FP_BOX_CACHE:-}" ]; then
    echo "$FP_BOX_CACHE"
  elif [ "$(id -u)" -eq 0 ]; then
    echo /var/cache/framepusher-box
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/framepusher-box"
  fi
}

# The newest cached .deb of a package, by version.
_box_deb() { find "$1" -maxdepth 1 -name "${2}_*.deb" -printf '%f\n' | sort -V | tail -n 1; }

_box_download() {
  local cache=$1 pkg=$2
  # apt's sandbox user may not write here; the download is checked by apt.
  (cd "$cache" && apt-get download -qq "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
  [ -n "$(_box_deb "$cache" "${pkg%%:*}")" ] ||
    box_die "apt-get download $pkg failed, and the box's cache $cache has none: the machine's apt sources must carry armhf (as root: dpkg --add-architecture armhf && apt-get update)"
}

# _box_prune CACHE KVER: drops the kernels older than KVER, their trees and
# their headers: a newer kernel has replaced them.
_box_prune() {
  local cache=$1 kver=$2 f old
  # shellcheck disable=SC2044 # Debian's package file names hold no blanks
  for f in $(find "$cache" -maxdepth 1 -name 'linux-image-*-armmp_*_armhf.deb' -printf '%f\n'); do
    old=${f%%_*}; old=${old#linux-image-}
    [ "$old" != "$kver" ] && [ "$(printf '%s\n' "$old" "$kver" | sort -V | head -n 1)" = "$old" ] || continue
    echo "box: $kver replaces kernel $old in the cache $cache" >&2
    rm -rf "${cache:?}/$f" "$cache/tree-$old" "$cache/headers-$old" "$cache/linux-headers-${old}"_*.deb \
      "$cache/linux-headers-${old%-armmp}-common"_*.deb
  done
}

# box_fetch [CACHE]: downloads (once) and unpacks the kernel, busybox and the C
# and C++ run-time libraries into CACHE (default: box_cache_dir), and sets
#   BOX_KVER      the kernel release (6.1.0-N-armmp)
#   BOX_VMLINUZ   the kernel image
#   BOX_MODDIR    its module tree, lib/modules/BOX_KVER
#   BOX_SYSROOT   the unpacked armhf libraries (lib/, usr/lib/)
#   BOX_BUSYBOX   the static armhf busybox
#   BOX_VERSIONS  "PACKAGE VERSION" of each package unpacked, one a line
# Without apt's armhf lists (offline) it keeps to the newest kernel cached.
box_fetch() {
  local cache=${1:-$(box_cache_dir)} kpkg pkg deb
  mkdir -p "$cache" 2>/dev/null ||
    { box_die "cannot make the box's cache $cache: set FP_BOX_CACHE to a folder you may write"; return; }
  cache=$(cd "$cache" && pwd)
  kpkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
           sed -n 's/^ *Depends: \(linux-image-[0-9].*-armmp\)\(:armhf\)\{0,1\}$/\1/p' | head -n 1) || kpkg=
  if [ -z "$kpkg" ]; then
    deb=$(_box_deb "$cache" 'linux-image-*-armmp')
    kpkg=${deb%%_*}
    [ -n "$kpkg" ] || { box_die "no armhf kernel: apt knows no linux-image-armmp:armhf and the box's cache $cache holds none; as root: dpkg --add-architecture armhf && apt-get update, or FP_BOX_CACHE=the cache of an earlier run"; return; }
  fi
  for pkg in "$kpkg" "${box_packages[@]}"; do
    [ -n "$(_box_deb "$cache" "$pkg")" ] || _box_download "$cache" "$pkg:armhf" || return
  done
  # Unpack into one tree per set of packages; a new kernel gets a new tree.
  BOX_KVER=${kpkg#linux-image-}
  BOX_VERSIONS=
  local tree=$cache/tree-$BOX_KVER
  [ -e "$tree/.done" ] || { rm -rf "$tree"; mkdir -p "$tree"; }
  for pkg in "$kpkg" "${box_packages[@]}"; do
    deb=$cache/$(_box_deb "$cache" "$pkg")
    BOX_VERSIONS+="$pkg $(dpkg-deb -f "$deb" Version)"$'\n'
    [ -e "$tree/.done" ] || dpkg-deb -x "$deb" "$tree"
  done
  touch "$tree/.done"
  _box_prune "$cache" "$BOX_KVER"
  BOX_VMLINUZ=$tree/boot/vmlinuz-$BOX_KVER
  BOX_MODDIR=$tree/lib/modules/$BOX_KVER
  BOX_SYSROOT=$tree
  BOX_BUSYBOX=$tree/bin/busybox
  [ -f "$BOX_VMLINUZ" ] && [ -d "$BOX_MODDIR" ] && [ -x "$BOX_BUSYBOX" ] ||
    box_die "the unpacked packages in $tree lack the kernel, its modules or busybox; delete $tree to unpack them again"
}

# box_build_camsim_module DIR: the test box's module (sim/kernel) built in
# DIR/kernel-src into DIR/kernel/camsim_kernel.ko, with the ISP command family
# taken from the program's own table.
box_build_camsim_module() {
  local dir=$1 tree
  tree=$(cd "$box_lib_dir/../.." && pwd)
  mkdir -p "$dir/kernel-src"
  cp "$tree"/sim/kernel/* "$dir/kernel-src/"
  sed -n '/^#define AK_ISP_COMMANDS(X)/,/[^\\]$/p' "$tree/src/akispsdk_shim.h" >"$dir/kernel-src/isp_family.h"
  box_build_module "$dir/kernel-src" "$dir/kernel"
}

# box_build_module SRC_DIR OUT_DIR: builds the out-of-tree kernel module(s)
# of SRC_DIR (a Kbuild file and its sources) for BOX_KVER with the armhf cross
# compiler; the .ko files land in OUT_DIR. The kernel's headers and its build
# tools (for this machine) are fetched into the cache like the kernel.
box_build_module() {
  local src=$1 out=$2 cache=${BOX_SYSROOT%/*} pkg deb native
  native=$(dpkg --print-architecture)
  local kbuild
  kbuild=linux-kbuild-$(echo "$BOX_KVER" | cut -d. -f1,2)
  local headers=$cache/headers-$BOX_KVER
  if [ ! -e "$headers/.done" ]; then
    rm -rf "$headers"
    mkdir -p "$headers"
    for pkg in "linux-headers-$BOX_KVER:armhf" "linux-headers-${BOX_KVER%-armmp}-common" "$kbuild:$native"; do
      [ -n "$(_box_deb "$cache" "${pkg%%:*}")" ] || _box_download "$cache" "$pkg" || return
      dpkg-deb -x "$cache/$(_box_deb "$cache" "${pkg%%:*}")" "$headers"
    done
    # The headers name the common half by its installed path.
    sed -i "s|/usr/src/|$headers/usr/src/|" "$headers/usr/src/linux-headers-$BOX_KVER/Makefile"
    touch "$headers/.done"
  fi
  rm -rf "$out"
  mkdir -p "$out"
  cp -r "$src"/. "$out/"
  make -s -C "$headers/usr/src/linux-headers-$BOX_KVER" M="$(cd "$out" && pwd)" ARCH=arm \
    CROSS_COMPILE=arm-linux-gnueabihf- modules >&2
}

# box_module_deps NAME...: the module files (relative to BOX_MODDIR) of each
# module and everything it depends on, dependencies first, each once. The
# dependencies are the module's own "depends=" record, which modinfo shows.
box_module_deps() {
  local -A seen=()
  local ordered=()
  _box_mod() {
    local name=$1 file deps d
    [ -n "${seen[$name]:-}" ] && return 0
    seen[$name]=1
    file=$(cd "$BOX_MODDIR" && find kernel -name "$name.ko" -o -name "${name//_/-}.ko" -o -name "${name//-/_}.ko" | head -n 1)
    if [ -z "$file" ]; then
      grep -qE "/(${name}|${name//_/-})\.ko$" "$BOX_MODDIR/modules.builtin" && return 0
      box_die "no module $name in $BOX_MODDIR"; return
    fi
    deps=$(tr '\0' '\n' <"$BOX_MODDIR/$file" | sed -n 's/^depends=//p' | head -n 1)
    for d in ${deps//,/ }; do _box_mod "$d" || return; done
    ordered+=("$file")
  }
  local m
  for m in "$@"; do _box_mod "$m" || return; done
  printf '%s\n' "${ordered[@]}"
}

# box_libs FILE...: the shared libraries that the ELF files need, with the
# dynamic loader, each once; nothing for static files. Those of armhf
# programs are paths in BOX_SYSROOT; those of armel (soft-float) programs,
# the release's ARMv5TE build, come from the armel cross compiler's C library
# (/usr/arm-linux-gnueabi/lib, Debian's own armel build of it).
box_libs() {
  local -A seen=()
  local queue=("$@") f lib path interp dirs
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}; queue=("${queue[@]:1}")
    dirs=("$BOX_SYSROOT/lib" "$BOX_SYSROOT/usr/lib")
    arm-linux-gnueabihf-readelf -hW "$f" 2>/dev/null | grep -q 'soft-float ABI' && dirs=("$box_armel_libc")
    # A program names its loader; a shared library only what it needs.
    interp=$(arm-linux-gnueabihf-readelf -lW "$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    for lib in $interp $(arm-linux-gnueabihf-readelf -dW "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      lib=${lib##*/}
      [ -n "${seen[${dirs[0]}:$lib]:-}" ] && continue
      seen[${dirs[0]}:$lib]=1
      path=$(find "${dirs[@]}" \( -type f -o -type l \) -name "$lib" 2>/dev/null | head -n 1)
      [ -n "$path" ] || { box_die "$f needs $lib, which ${dirs[0]%/lib} lacks"; return; }
      echo "$path"
      queue+=("$(readlink -f "$path")")
    done
  done
}
box_armel_libc=/usr/arm-linux-gnueabi/lib

# box_initramfs OUT GUEST_SCRIPT [-m MODULE]... [SRC=DEST]...
# Writes a gzip'd cpio initramfs to OUT: busybox, /init, the guest script as
# /box/guest.sh, the modules named (with their dependencies; the virtio
# transport and network modules are always in), and each SRC at DEST (a file,
# or a folder copied whole). The shared libraries that armhf programs among
# them need come along at the paths their loader searches, and so do those of
# armel programs.
box_initramfs() {
  local out=$1 script=$2; shift 2
  local mods=(virtio_mmio virtio_net) files=() a
  while [ $# -gt 0 ]; do
    case "$1" in
      -m) mods+=("$2"); shift 2 ;;
      *=*) files+=("$1"); shift ;;
      *) box_die "box_initramfs: '$1' is neither -m MODULE nor SRC=DEST"; return ;;
    esac
  done
  [ -f "$script" ] || { box_die "no guest script $script"; return; }
  local stage
  stage=$(mktemp -d "${out%/*}/.initramfs.XXXXXX")
  mkdir -p "$stage"/{bin,sbin,etc,proc,sys,dev,tmp,root,box,lib,usr/bin,usr/sbin}
  install -m 0755 "$BOX_BUSYBOX" "$stage/bin/busybox"
  ln -s busybox "$stage/bin/sh"
  install -m 0755 "$box_lib_dir/init" "$stage/init"
  install -m 0755 "$script" "$stage/box/guest.sh"
  local m
  for m in $(box_module_deps "${mods[@]}") ; do
    install -D -m 0644 "$BOX_MODDIR/$m" "$stage/lib/modules/$BOX_KVER/$m"
  done
  cp "$BOX_MODDIR"/modules.builtin "$BOX_MODDIR"/modules.order "$stage/lib/modules/$BOX_KVER/"
  local elfs=() src dest
  for a in "${files[@]}"; do
    src=${a%%=*}; dest=$stage/${a#*=}
    [ -e "$src" ] || { box_die "no file $src"; rm -rf "$stage"; return 1; }
    mkdir -p "$(dirname "$dest")"
    cp -a "$src" "$dest"
    while IFS= read -r f; do
      head -c 4 "$f" | grep -q 'ELF' && elfs+=("$f")
    done < <(find "$src" -type f)
  done
  if [ ${#elfs[@]} -gt 0 ]; then
    local lib libs
    libs=$(box_libs "${elfs[@]}") || { rm -rf "$stage"; return 1; }
    for lib in $libs; do
      # The loader where programs ask for it, libraries in the multiarch folder.
      case "$lib" in
        */ld-linux-armhf.so.3) install -D -m 0755 "$(readlink -f "$lib")" "$stage/lib/ld-linux-armhf.so.3" ;;
        "$box_armel_libc"/ld-linux.so.3) install -D -m 0755 "$(readlink -f "$lib")" "$stage/lib/ld-linux.so.3" ;;
        "$box_armel_libc"/*) install -D -m 0644 "$(readlink -f "$lib")" "$stage/lib/arm-linux-gnueabi/${lib##*/}" ;;
        *) install -D -m 0644 "$(readlink -f "$lib")" "$stage/lib/arm-linux-gnueabihf/${lib##*/}" ;;
      esac
    done
  fi
  (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$out.tmp"
  mv "$out.tmp" "$out"
  rm -rf "$stage"
}

# The qemu command line of one boot: the virt board with a Cortex-A15, no
# default devices, the serial console on the character device "con" (which the
# caller defines), a virtio network card on qemu's user network when a host port
# is forwarded (HOSTPORT to the guest's port 80, on 127.0.0.1 only; also
# BOX_HTTPS_PORT to its port 443 where set), every packet of that card
# recorded into the pcap file BOX_CAPTURE where set.
box_qemu_cmd() {
  local initramfs=$1 hostport=$2; shift 2
  BOX_CMD=("${BOX_QEMU:-qemu-system-arm}" -M virt -cpu "${BOX_CPU:-cortex-a15}" -m "${BOX_MEMORY:-512}"
           -nodefaults -no-user-config -display none -monitor none -no-reboot
           -serial chardev:con
           -kernel "$BOX_VMLINUZ" -initrd "$initramfs"
           -append "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=3 ${BOX_APPEND:-}")
  if [ -n "$hostport" ]; then
    # shellcheck disable=SC2054 # the commas are qemu's, inside one argument
    BOX_CMD+=(-netdev "user,id=net0,ipv6=off,hostfwd=tcp:127.0.0.1:$hostport-:80${BOX_HTTPS_PORT:+,hostfwd=tcp:127.0.0.1:$BOX_HTTPS_PORT-:443}"
              -device virtio-net-device,netdev=net0)
    [ -z "${BOX_CAPTURE:-}" ] || BOX_CMD+=(-object "filter-dump,id=capture,netdev=net0,file=$BOX_CAPTURE")
  fi
  BOX_CMD+=("$@")
}

# qemu, and the timeout that watches it, die with the process that started
# them, even by SIGKILL: a box never outlives its script and keeps no port.
box_tied=(setpriv --pdeathsig KILL --)

# box_run INITRAMFS DEADLINE [QEMU ARG...]: boots without network (with
# BOX_HOSTPORT set: with it forwarded, as box_qemu_cmd says), runs the guest
# script, copies the console to standard output and returns the guest
# script's status; 124 when the machine has not powered off by DEADLINE
# seconds (it is then killed), 125 when the guest never said its status.
# Ctrl-C reaches qemu (timeout stays in the terminal's process group) and
# ends the caller as it would any interrupted command, once qemu has ended:
# the copy of the console keeps its last lines.
box_run() {
  local initramfs=$1 deadline=$2; shift 2
  box_qemu_cmd "$initramfs" "${BOX_HOSTPORT:-}" -chardev stdio,id=con,signal=off "$@"
  local log st=0 interrupted='' caller_trap
  log=$(mktemp)
  caller_trap=$(trap -p INT)
  trap 'interrupted=1' INT
  "${box_tied[@]}" timeout --foreground -k 5 "$deadline" "${box_tied[@]}" "${BOX_CMD[@]}" </dev/null \
    > >(trap "" INT; exec tee "$log") || st=$?
  wait $! 2>/dev/null || true
  trap - INT
  if [ -n "$interrupted" ]; then
    rm -f "$log"
    eval "$caller_trap"
    kill -INT "$BASHPID"
    return 130
  fi
  eval "$caller_trap"
  if [ "$st" -eq 124 ] || [ "$st" -eq 137 ]; then
    echo "box: no power-off within $deadline s" >&2; rm -f "$log"; return 124
  fi
  st=$(tr -d '\r' <"$log" | sed -n 's/^box: exit \([0-9]*\)$/\1/p' | tail -n 1)
  rm -f "$log"
  [ -n "$st" ] || { echo "box: the guest never said its status" >&2; return 125; }
  return "$st"
}

# box_start INITRAMFS LOG HOSTPORT [QEMU ARG...]: boots in the background with
# the console going to LOG and HOSTPORT forwarded to the guest's port 80
# (empty: no network); sets BOX_PID. qemu's own lines go to LOG.qemu. box_stop
# ends it; so does the end of the calling shell, however it ends.
box_start() {
  local initramfs=$1 log=$2 hostport=$3; shift 3
  box_qemu_cmd "$initramfs" "$hostport" -chardev "file,id=con,path=$log" "$@"
  : >"$log"
  "${box_tied[@]}" "${BOX_CMD[@]}" </dev/null >>"$log.qemu" 2>&1 &
  BOX_PID=$!
}

# box_wait_line LOG PATTERN DEADLINE: waits until a console line matches the
# extended regular expression, the machine stops, or DEADLINE seconds pass.
box_wait_line() {
  local log=$1 pattern=$2 deadline=$3 end
  end=$((SECONDS + deadline))
  while [ $SECONDS -lt $end ]; do
    tr -d '\r' <"$log" | grep -Eq "$pattern" && return 0
    kill -0 "$BOX_PID" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# box_camera_boot RUN HOSTPORT: boots the camera of scripts/box/camera-disks.sh
# from the disks in RUN as they are (root.sqfs read-only, settings.img and
# sd.img written, its boot stage boot.cpio.gz), the console on the socket
# RUN/console.sock (all it printed appended to RUN/console.log, emptied
# first), HOSTPORT forwarded to its port 80; a reboot in the guest restarts
# the machine with the same disks. Sets BOX_PID; returns once the start
# scripts said "rcS: started", 1 when the camera never does.
box_camera_boot() {
  local run=$1 hostport=$2 d disks=() cmd=() a
  for d in root.sqfs:on settings.img:off sd.img:off; do
    disks+=(-drive "file=$run/${d%%:*},if=none,format=raw,id=${d%%.*},readonly=${d##*:}"
            -device "virtio-blk-device,drive=${d%%.*}")
  done
  box_qemu_cmd "$run/boot.cpio.gz" "$hostport" \
    -chardev "socket,id=con,path=$run/console.sock,server=on,wait=off,logfile=$run/console.log,logappend=on" "${disks[@]}"
  for a in "${BOX_CMD[@]}"; do [ "$a" = -no-reboot ] || cmd+=("$a"); done
  : >"$run/console.log"
  "${box_tied[@]}" "${cmd[@]}" </dev/null >>"$run/console.log.qemu" 2>&1 &
  BOX_PID=$!
  box_wait_line "$run/console.log" '^rcS: started' 300
}

# box_stop: ends the machine (and so everything in it) and reaps qemu.
box_stop() {
  [ -n "${BOX_PID:-}" ] || return 0
  kill "$BOX_PID" 2>/dev/null || true
  local _
  for _ in $(seq 50); do kill -0 "$BOX_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$BOX_PID" 2>/dev/null || true
  wait "$BOX_PID" 2>/dev/null || true
  BOX_PID=
}

# box_stop_with_script: the box ends with the script that started it, and
# Ctrl-C and SIGTERM end that script as they end any command, after the box.
box_stop_with_script() {
  trap '_box_stop_said; kill -INT $$' INT
  trap '_box_stop_said; kill -TERM $$' TERM
  trap _box_stop_said EXIT
}
_box_stop_said() {
  trap - INT TERM EXIT
  box_stop
  echo "stopped" >&2
}
