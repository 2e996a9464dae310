#!/usr/bin/env bash
# The camera in a box: the released programs on Debian's own armhf kernel in
# full-system emulation (qemu-system-arm, Cortex-A15), with the kernel's
# virtual video driver vivid as the capture driver at "/dev/video0" and
# busybox httpd as the web server. Only "/dev/ion" and "/dev/isp_char", which
# no kernel here has, are the simulated camera's (CAMSIM_DEVICES=ion,isp).
# Usage: scripts/camera-box.sh [PORT]    (default 8090; Ctrl-C stops the box)
#        scripts/camera-box.sh --probe   (records vivid's answers, below)
# It uses the release in build/release/ (scripts/release.sh builds it when
# there is none; delete the folder to take a new one), fetches Debian's
# armhf kernel, static busybox and C library with apt-get download into a
# cache that every clone of the machine shares (FP_BOX_CACHE, default
# /var/cache/framepusher-box for root, else ~/.cache/framepusher-box; nothing
# is installed; without apt's armhf lists the newest kernel cached is taken,
# and a newer one replaces those before it), boots them with the tarball's files
# where its INSTALL puts them, and forwards the guest's port 80 to
# 127.0.0.1:PORT. It says "framepusher is live at ..." once the first picture
# has come through that port; the page is the demo's (one page for both
# sizes). The versions it boots go to build/box/run-PORT/versions, with the
# kernel that sim/vivid-answers.txt comes from; it says when the two differ.
# qemu ends with the script, however the script ends. The guest's console,
# with the program's lines on standard error (without the trace of every
# frame), goes to build/box/run-PORT/console.log.
# vivid's HDMI input gives 1280 x 720 at 60 frames/s; BOX_INPUT=1 takes its
# TV input instead (720 x 576, interlaced, 25 frames/s).
# --probe boots vivid alone and writes its answers to the camera's requests
# (tools/v4l2_probe.cpp) into sim/vivid-answers.txt.
# "/cgi-bin/framepusher" is the package's program (armhf, the C library
# shared), which takes the simulated camera's preload.
# FP_BOX_CONTROL=1 adds the test command's controls (scripts/box/*.cgi), and
# the tarball's framepusher (static, ARMv5TE) as "framepusher-static", which
# takes no preload, with "/dev/ion",
# "/dev/isp_char" and the camera driver's bytesperline on vivid in the kernel
# (sim/kernel, built against the kernel's headers); the test command's
# `target` build runs the box so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
[ $# -le 1 ] || { echo "camera-box.sh: one argument at most: PORT or --probe" >&2; exit 2; }
mode=live
port=${1:-8090}
if [ "$port" = --probe ]; then
  mode=probe
  port=
elif ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
  echo "camera-box.sh: bad PORT '$port' (a number from 1 to 65535, or --probe)" >&2
  exit 2
fi
input=${BOX_INPUT:-3}
[[ "$input" =~ ^[0-3]$ ]] || { echo "camera-box.sh: bad BOX_INPUT '$input' (0 to 3)" >&2; exit 2; }
if [ -n "$port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "camera-box.sh: port $port is in use on 127.0.0.1; choose another: scripts/camera-box.sh PORT" >&2
  exit 1
fi

# A step of the set-up that fails says so; the box's own functions say what
# failed themselves.
trap 'st=$?; case "$BASH_COMMAND" in box_*) ;; *)
  echo "camera-box.sh: \"$BASH_COMMAND\" failed with status $st (line $LINENO); the lines above say why" >&2 ;;
  esac' ERR

"$root/scripts/deps.sh" qemu-system-arm cpio curl crossbuild-essential-armhf util-linux

# The release, and our armhf helpers built as it is: the simulated camera and
# the device set-up tool.
if ! compgen -G "$root/build/release/framepusher-*-arm.tar.gz" >/dev/null; then
  "$root/scripts/release.sh" >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target framepusher camsim v4l2_probe camsim_client -- --no-print-directory >/dev/null
sim=$root/build/armhf-release

# shellcheck source=scripts/box/lib.sh
. "$root/scripts/box/lib.sh"
box_fetch

# What the box boots, beside the kernel that vivid's recorded answers come
# from: a note when they differ.
answers_kver=$(sed -n "s/^# (Debian's armhf kernel \([^ ]*\) .*/\1/p" "$root/sim/vivid-answers.txt")
versions() {
  echo "cache $(cd "$(box_cache_dir)" && pwd)"
  printf '%s' "$BOX_VERSIONS"
  echo "sim/vivid-answers.txt $answers_kver"
}
if [ "$mode" != probe ] && [ "$answers_kver" != "$BOX_KVER" ]; then
  echo "camera-box.sh: note: sim/vivid-answers.txt comes from kernel ${answers_kver:-(none named)}, the box boots $BOX_KVER; scripts/camera-box.sh --probe records them again" >&2
fi

if [ "$mode" = probe ]; then
  out=$root/build/box/probe
  mkdir -p "$out"
  versions >"$out/versions"
  box_initramfs "$out/initramfs.cpio.gz" scripts/box/probe-guest.sh -m vivid "$sim/tools/v4l2_probe=/usr/bin/v4l2_probe"
  trap - ERR
  st=0
  box_run "$out/initramfs.cpio.gz" 600 >"$out/console.log" || st=$?
  [ "$st" -eq 0 ] || { echo "camera-box.sh: the probe failed; the console is in $out/console.log" >&2; exit 1; }
  {
    echo "# vivid's answers to the requests of the camera's program, recorded in the box"
    echo "# (Debian's armhf kernel $BOX_KVER under qemu-system-arm -M virt -cpu cortex-a15) by"
    echo "# tools/v4l2_probe.cpp; rerun: scripts/camera-box.sh --probe. Each line names the"
    echo "# behaviour's number in the comparison of sim/README.md. Times vary from run to run."
    echo "# The box's packages: $(printf '%s' "$BOX_VERSIONS" | paste -sd, | sed 's/,/, /g')."
    tr -d '\r' <"$out/console.log" | sed -n '/^== modprobe/,/^box: exit/p' | sed '$d'
  } >"$root/sim/vivid-answers.txt"
  echo "sim/vivid-answers.txt"
  exit 0
fi

run=$root/build/box/run-$port
rm -rf "$run"
mkdir -p "$run/release"
versions >"$run/versions"
tarball=$(ls "$root"/build/release/framepusher-*-arm.tar.gz | sort -V | tail -n 1)
tar -xzf "$tarball" -C "$run/release"
rel=$(ls -d "$run"/release/framepusher-*)
echo "BOX_INPUT=$input" >"$run/settings"
files=(
  "$sim/framepusher=/www/cgi-bin/framepusher"          # where INSTALL puts them
  "$rel/isp_sc1346.conf=/usr/local/isp_sc1346.conf"
  "$rel/httpd.conf=/etc/httpd.conf"
  "$rel/isptune=/usr/bin/isptune"
  "$root/web/index.html=/www/index.html"               # the demo's page
  "$sim/libcamsim.so=/usr/lib/camsim/libcamsim.so"
  "$sim/tools/v4l2_probe=/usr/bin/v4l2_probe"
  "$run/settings=/box/settings"
)
if [ "${FP_BOX_CONTROL:-0}" = 1 ]; then
  box_build_camsim_module "$run"
  files+=("$run/kernel/camsim_kernel.ko=/box/camsim_kernel.ko"
          "$root/scripts/box/control.cgi=/www/cgi-bin/box"
          "$root/scripts/box/userptr.cgi=/www/cgi-bin/userptr"
          "$root/scripts/box/static.cgi=/www/cgi-bin/framepusher-static"
          "$root/scripts/box/static.cgi=/www/cgi-bin/userptr-static"
          "$rel/framepusher=/box/framepusher-static"
          "$sim/camsim_client=/usr/bin/camsim_client")
fi
box_initramfs "$run/initramfs.cpio.gz" scripts/box/camera-guest.sh -m vivid "${files[@]}"
trap - ERR

log=$run/console.log
box_stop_with_script
box_start "$run/initramfs.cpio.gz" "$log" "$port"

if ! box_wait_line "$log" '^box: serving' 180; then
  echo "camera-box.sh: the box did not come up; its console ($log) ends:" >&2
  tr -d '\r' <"$log" | tail -n 5 >&2
  # qemu that could not start (a port taken since the check above) says why.
  if ! kill -0 "$BOX_PID" 2>/dev/null && [ -s "$log.qemu" ]; then
    echo "qemu-system-arm ended, saying:" >&2
    tail -n 5 "$log.qemu" >&2
  fi
  exit 1
fi
# Live means: the first part has come through the forwarded port.
base="http://127.0.0.1:$port"
live=
for _ in $(seq 30); do
  kill -0 "$BOX_PID" 2>/dev/null || break
  # (curl ends when grep has seen the first part's header.)
  if { curl -fs --max-time 20 "$base/cgi-bin/framepusher" 2>/dev/null || true; } | grep -aqm1 '^Content-Length:'; then
    live=1
    break
  fi
  sleep 1
done
if [ -z "$live" ]; then
  echo "camera-box.sh: the stream does not start; the program's lines are in $log:" >&2
  tr -d '\r' <"$log" | grep '^program: ' | tail -n 5 >&2 || true
  exit 1
fi
echo "framepusher is live at $base/  (full size: $base/?full), served by qemu-system-arm running Debian's $BOX_KVER kernel"
echo "The guest's console and the program's lines go to $log. Ctrl-C stops the box."
wait "$BOX_PID"
