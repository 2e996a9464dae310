#!/usr/bin/env bash
# The camera as it really is, in a box: the kernel, vivid and the test
# module of scripts/camera-box.sh, but booted from disks as a camera boots
# from its flash, and with nothing of ours installed:
#   root      a read-only squashfs: static busybox (no bash), the C library,
#             the maker's tuning file "/usr/local/isp_sc1346.conf" (its own,
#             not the release's default) and v4l2_probe (for v4l2-ctl)
#   settings  a small ext2 partition mounted on "/etc": busybox init's
#             inittab, /etc/init.d/rcS running the S?? start scripts
#             (scripts/box/camera/etc/), the only writable place of the
#             firmware
#   SD card   a FAT disk at "/mnt/sd", holding what --sd DIR holds
# The disks are files in build/box/camera-PORT/ and survive a reboot of the
# box (`reboot` on its console); each run of this script starts from the
# factory state. No web server runs until one is installed; port 80 of the
# camera is forwarded to 127.0.0.1:PORT and the PC is 10.0.2.2 for the
# camera (wget). The serial console, a root shell as the camera's UART
# gives, is the unix socket build/box/camera-PORT/console.sock (for example:
# socat -,raw,echo=0 UNIX-CONNECT:build/box/camera-PORT/console.sock); all
# it printed goes to console.log beside it. With --again it boots the disks
# of the last run on PORT as they are, as a camera boots after its power was
# cut (the emulator killed).
# --linux-3.4: the camera's kernel as old as many are: the root holds
# /sbin/oldkernel (tools/oldkernel.cpp), and the boot stage starts init under
# it, so that the camera's every process (init, the start scripts, the
# console's shell, what it runs) has the system calls of Linux 3.4 only;
# `oldkernel --probe` at the console shows it. --again keeps what the disks
# were made with. --https HOSTPORT forwards 127.0.0.1:HOSTPORT to the camera's
# port 443 as well; --capture FILE records every packet of the camera's
# network card, from the first boot on and across reboots, into FILE (pcap,
# for tshark).
# Usage: scripts/box/camera-disks.sh [--sd DIR | --again] [--linux-3.4] [--https HOSTPORT] [--capture FILE] PORT
#        (Ctrl-C stops the box)
# It says "camera: up" with the socket and the emulator's process id once
# the start scripts have run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

sd=
old_kernel=
again=
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --again) again=1; shift ;;
    --sd) if [ $# -lt 2 ] || [ ! -d "$2" ]; then echo "camera-disks.sh: --sd needs a folder" >&2; exit 2; fi
          sd=$(cd "$2" && pwd); shift 2 ;;
    --linux-3.4) old_kernel=1; shift ;;
    --https | --capture)
      [ $# -ge 2 ] || { echo "camera-disks.sh: $1 needs a value" >&2; exit 2; }
      if [ "$1" = --https ]; then export BOX_HTTPS_PORT=$2; else export BOX_CAPTURE=$2; fi
      shift 2 ;;
    *) break ;;
  esac
done
port=${1:-}
if [ $# -ne 1 ] || ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
  echo "camera-disks.sh: usage: camera-disks.sh [--sd DIR | --again] [--linux-3.4] PORT (1 to 65535)" >&2
  exit 2
fi
[ -z "$sd" ] || [ -z "$again" ] || { echo "camera-disks.sh: --again boots the disks as they are: no --sd" >&2; exit 2; }
run=$root/build/box/camera-$port

# shellcheck source=scripts/box/lib.sh
. "$here/lib.sh"
boot() {
  box_stop_with_script
  if ! box_camera_boot "$run" "$port"; then
    echo "camera-disks.sh: the camera did not come up; its console ($run/console.log) ends:" >&2
    tr -d '\r' <"$run/console.log" | tail -n 5 >&2
    cat "$run/console.log.qemu" >&2
    exit 1
  fi
  echo "camera: up, console $run/console.sock, port 80 at 127.0.0.1:$port, emulator pid $BOX_PID"
  wait "$BOX_PID"
}
if [ -n "$again" ]; then
  if [ ! -f "$run/sd.img" ] || [ ! -f "$run/boot.cpio.gz" ]; then
    echo "camera-disks.sh: no disks of an earlier run in $run" >&2; exit 1
  fi
  box_fetch
  boot
  exit
fi

"$root/scripts/deps.sh" qemu-system-arm cpio crossbuild-essential-armhf qemu-user util-linux \
  squashfs-tools e2fsprogs dosfstools mtools
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target v4l2_probe isptune oldkernel -- --no-print-directory >/dev/null
sim=$root/build/armhf-release
box_fetch

rm -rf "$run"
mkdir -p "$run"
# The maker's ION and ISP drivers: the test box's module (as camera-box.sh
# builds it).
box_build_camsim_module "$run"

# The maker's tuning file: built as ours is, with other values (a higher
# black level and more saturation), so that a copy of ours over it shows.
sed -e 's/^block 0x00 max u16 64 /block 0x00 max u16 68 /' \
    -e 's/^block 0x0c max u16 128 /block 0x0c max u16 136 /' tools/isp_sc1346.txt >"$run/maker.txt"
qemu-arm -L /usr/arm-linux-gnueabihf "$sim/tools/isptune" build "$run/maker.txt" "$run/isp_sc1346.conf" >/dev/null
cmp -s "$run/isp_sc1346.conf" "$sim/isp_sc1346.conf" && box_die "the maker's tuning file came out as ours"

old_kernel_files=()
[ -z "$old_kernel" ] || old_kernel_files=("$sim/tools/oldkernel=/sbin/oldkernel")
# The root tree: what box_initramfs gathers (busybox, modules with their
# dependencies, the C library of the armhf programs), unpacked.
box_initramfs "$run/tree.cpio.gz" "$here/camera/etc/init.d/rcS" \
  -m vivid -m virtio_blk -m squashfs -m ext4 -m crc32c_generic -m vfat -m nls_cp437 -m nls_iso8859-1 -m nls_utf8 -m nls_ascii \
  "$sim/tools/v4l2_probe=/usr/bin/v4l2_probe" \
  "$run/isp_sc1346.conf=/usr/local/isp_sc1346.conf" \
  "$run/kernel/camsim_kernel.ko=/lib/modules/$BOX_KVER/extra/camsim_kernel.ko" "${old_kernel_files[@]}"
tree=$run/tree
mkdir -p "$tree"
(cd "$tree" && gzip -dc "$run/tree.cpio.gz" | cpio --quiet -id)
rm -rf "${tree:?}/init" "${tree:?}/box" "${tree:?}/etc"
mkdir -p "$tree"/{etc,mnt/sd,var,tmp,root}
chmod 1777 "$tree/tmp"
# Every applet where busybox --install would put it; the root is read-only.
mkdir -p "$tree"/{usr/bin,usr/sbin}
for a in $(qemu-arm "$tree/bin/busybox" --list-full); do
  [ -e "$tree/$a" ] || ln -s /bin/busybox "$tree/$a"
done
# busybox's modprobe reads modules.dep; the root cannot be written to make it.
qemu-arm "$tree/bin/busybox" depmod -b "$tree" "$BOX_KVER"
[ -s "$tree/lib/modules/$BOX_KVER/modules.dep" ] || box_die "no modules.dep in the root tree"
mksquashfs "$tree" "$run/root.sqfs" -all-root -noappend -quiet -no-progress >/dev/null

# The settings partition as the factory leaves it.
mke2fs -q -t ext2 -L settings -d "$here/camera/etc" -E root_owner=0:0 "$run/settings.img" 4M >/dev/null

# The SD card.
mkfs.vfat -n SDCARD -C "$run/sd.img" $((64 * 1024)) >/dev/null
if [ -n "$sd" ] && [ -n "$(ls -A "$sd")" ]; then
  MTOOLS_SKIP_CHECK=1 mcopy -s -m -i "$run/sd.img" "$sd"/* ::/
fi

# The boot stage: busybox, the modules, the boot script as /init.
boot=$run/boot
mkdir -p "$boot"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,lib}
cp -a "$tree/bin/busybox" "$boot/bin/"
cp -a "$tree/lib/modules" "$boot/lib/"
install -m 0755 "$here/camera/boot-init" "$boot/init"
(cd "$boot" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$run/boot.cpio.gz"
rm -rf "$tree" "$boot" "$run/tree.cpio.gz"

boot
