#!/usr/bin/env bash
# The benchmark command. Builds a Release host build in build/bench, then
#  1. runs the end-to-end benchmark: framepusher on the simulated camera
#     beside libjpeg-turbo alone, ffmpeg's MJPEG encoder and the program's
#     own frame path alone, on the same frames, with the table of ratios
#     and goals;
#  2. runs the micro-benchmarks of the conversion and the chunk destination.
# Usage: scripts/bench.sh [SECONDS_PER_FIGURE]   (default 2)
#        scripts/bench.sh armhf   the conversion micro-benchmarks of the armhf
#                                 build under qemu-arm (build/bench-armhf); only
#                                 their ratios mean anything under an emulator
#        scripts/bench.sh target [smoke]
#                                 instructions per frame on the camera's kind of
#                                 processor: the released build (build/armel-release,
#                                 ARMv5TE, NEON chosen at run time) in the emulated ARM box, whose clock counts
#                                 instructions (qemu-system-arm -icount shift=0),
#                                 at both sizes, full and half, twice, with the
#                                 frames per second a Cortex-A7 camera gets; then
#                                 the same counts on a core without NEON (-cpu
#                                 cortex-a15,neon=off), against the goal a/b >=
#                                 0.95; then the camera model: the box at 500
#                                 million instructions per second (-icount
#                                 shift=1), the simulated sensor at 15 and 25
#                                 frames per second, framepusher behind busybox
#                                 httpd and a viewer in the guest: frames per
#                                 second delivered, frames dropped, frame ages;
#                                 both pictures (stamp, scene), and at 15 the
#                                 same through the HTTPS front, the viewer's TLS
#                                 on the host (bench/model_viewer.mjs), with the
#                                 front's CPU per picture and per handshake; then
#                                 the same at 15 frames per second on an
#                                 ARMv5-class core: NEON off, 250 million
#                                 instructions per second (-icount shift=2);
#                                 writes its tables into docs/performance.md.
#                                 smoke: the scene at 1280x720 full only, once, few
#                                 frames, on both cores (the model on the NEON
#                                 core, behind httpd and through the front),
#                                 nothing written
#        scripts/bench.sh model [smoke]
#                                 the camera model alone
#        scripts/bench.sh plain [smoke]
#                                 the counts on the core without NEON alone
#        scripts/bench.sh tls     the HTTPS front (bench/tls_bench.mjs): the
#                                 released framepusher-tls under qemu-arm on an
#                                 ARM926 core, its CPU time per handshake and per
#                                 picture relayed beside the program's own per
#                                 picture in the same run; its memory per
#                                 connection in the host build; writes the table
#                                 into docs/performance.md
#        scripts/bench.sh harden  the cost of the release's hardening flags: the
#                                 released framepusher and the same program built
#                                 without them (FP_HARDEN=OFF), side by side in one
#                                 boot of the box that counts instructions, at
#                                 1280x720, full and half, both pictures, twice
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Run with sudo, build/ goes back to the user who called sudo.
# shellcheck source=scripts/handback.sh
. "$root/scripts/handback.sh"
handback_on_exit build
jobs=$(nproc)

# The box of scripts/box/lib.sh with the released build of the programs, one
# boot for the whole table: qemu counts instead of timing (one CPU, TCG,
# -icount shift=0,align=off,sleep=off: the guest's clock advances one
# nanosecond per executed instruction and never waits for the host).
target_bench() {
  local smoke=$1 what=$2
  "$root/scripts/deps.sh" cmake make crossbuild-essential-armhf g++-arm-linux-gnueabi qemu-system-arm cpio gzip \
    binutils-arm-linux-gnueabihf
  "$root/scripts/armel-deps.sh"
  # The camera's programs from the tarball's own build (scripts/release.sh:
  # ARMv5TE, libjpeg-turbo linked in; the dynamic twin of its static program,
  # which takes the simulated camera's preload), the floor and the frame path
  # beside them with the same library; the box's files in build/bench-target.
  local dir="$root/build/bench-target"
  cmake --preset armel-release >/dev/null
  cmake --build --preset armel-release -j "$jobs" --target framepusher camsim default_tuning fp_target fp_frame_path \
    -- --no-print-directory >/dev/null
  mkdir -p "$dir"
  # shellcheck source=box/lib.sh
  . "$root/scripts/box/lib.sh"
  box_fetch
  if [ "$what" = model ]; then
    model_bench "$smoke"
    return
  fi
  if [ "$what" = plain ]; then
    plain_bench "$smoke"
    return
  fi
  count_boot target cortex-a15 "$smoke" "instruction table"
  plain_bench "$smoke"
  model_bench "$smoke"
}

# The instruction counts on a core without NEON, as the cheapest cameras
# have: the same box and guest script with -cpu cortex-a15,neon=off, so that
# the programs take their plain code (they choose it at run time from the
# kernel's HWCAP_NEON, as libjpeg-turbo does), and the same ARMv5TE build's
# programs as above (target_bench builds them).
# Smoke: the scene at 1280x720 full size, once, few frames, nothing written.
plain_bench() {
  count_boot plain cortex-a15,neon=off "${1:-}" "instruction table without NEON" plain=plain
}

# count_boot NAME CPU SMOKE DOC_BLOCK [SETTING]: one boot of the counting box
# (bench/target_guest.sh, -icount shift=0) on -cpu CPU with the programs of
# build/armel-release, the settings of the whole table (or, with SMOKE
# "smoke", of the scene at 1280x720 full once) and SETTING; its table goes
# into DOC_BLOCK of docs/performance.md unless it is a smoke run.
count_boot() {
  local name=$1 cpu=$2 smoke=$3 block=$4 setting=${5:-} rel="$root/build/armel-release" dir="$root/build/bench-target"
  # Warm-up: the first part carries the start-up, and the simulated camera
  # paints each of the four buffers whole the first time it fills it.
  # Deadlines far above a run on a loaded 2-core machine (1 and 4 minutes).
  local settings='sources="stamp scene"\nsizes="1280x720 1920x1080"\nmodes="full half"\nwarm_up=5\nframes=8\nrounds=2' deadline=3600
  if [ "$smoke" = smoke ]; then
    settings='sources=scene\nsizes=1280x720\nmodes=full\nwarm_up=5\nframes=2\nrounds=1'
    deadline=600
  fi
  # shellcheck disable=SC2059 # the settings are this function's own lines
  printf "$settings\n${setting:+$setting\n}" >"$dir/$name-settings"
  bench_boot "$name" "$root/bench/target_guest.sh" "$deadline" "$cpu" 0 \
    "$dir/$name-settings=/bench/settings" "$rel/framepusher=/bench/framepusher" "$rel/libcamsim.so=/bench/libcamsim.so" \
    "$rel/isp_sc1346.conf=/bench/isp_sc1346.conf" "$rel/fp_target=/bench/fp_target" \
    "$rel/fp_frame_path=/bench/fp_frame_path"
  [ "$smoke" = smoke ] || doc_table "$block" "$name" table
}

# The release's hardening (CMakeLists.txt, FP_HARDEN) against the same build
# without it, in one boot of the instruction-counting box
# (bench/harden_guest.sh); the table is docs/camera.md's, "Hardening".
harden_bench() {
  "$root/scripts/deps.sh" cmake make crossbuild-essential-armhf libjpeg62-turbo-dev:armhf libstdc++6:armhf \
    qemu-system-arm cpio gzip
  local rel="$root/build/armhf-release" plain="$root/build/armhf-release-plain"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" --target framepusher camsim default_tuning fp_target \
    -- --no-print-directory >/dev/null
  cmake --preset release -B "$plain" -DFP_HARDEN=OFF >/dev/null
  cmake --build "$plain" -j "$jobs" --target framepusher -- --no-print-directory >/dev/null
  mkdir -p "$root/build/bench-target"
  # shellcheck source=box/lib.sh
  . "$root/scripts/box/lib.sh"
  box_fetch
  bench_boot harden "$root/bench/harden_guest.sh" 1200 cortex-a15 0 \
    "$rel/framepusher=/bench/fp-hardened" "$plain/framepusher=/bench/fp-plain" \
    "$rel/libcamsim.so=/bench/libcamsim.so" "$rel/isp_sc1346.conf=/bench/isp_sc1346.conf" \
    "$rel/fp_target=/bench/fp_target"
}

# The camera model: the same box under -icount shift=1 (2 ns of guest time per
# instruction, a core of 500 million instructions per second), the simulated
# sensor at 15 and 25 frames per second on the guest's clock, framepusher
# behind busybox httpd and a viewer in the guest (bench/model_guest.sh). Then
# the box as an ARMv5-class camera: NEON off (-cpu cortex-a15,neon=off, so
# that the programs take their plain code, as they choose at run time) and
# -icount shift=2 (250 million instructions per second), both pictures and
# sizes at 15 frames per second; its table holds the first boot's rows too.
# At 15 frames per second each picture also goes through the HTTPS front
# (model_viewer_start). Smoke: the scene at 1280x720 full size, 15 frames per
# second, behind httpd and through the front, once, briefly, on the NEON core
# alone.
model_bench() {
  local smoke=$1 dir="$root/build/bench-target"
  "$root/scripts/deps.sh" nodejs openssl
  cmake --build --preset armel-release -j "$jobs" --target fp_model framepusher-tls -- --no-print-directory >/dev/null
  model_viewer_start
  if [ "$smoke" = smoke ]; then
    printf 'core=NEON_500M\nsources=scene\nmodes=full\nrates=15\npipe_rates=\nhttps_rates=15\nwarm_up_ms=1000\nrun_ms=2000\nrounds=1\n' \
      >"$dir/model-settings"
    model_boot model 600 cortex-a15 1
    model_viewer_stop
    return
  fi
  printf 'core=NEON_500M\nsources="stamp scene"\nmodes="full half"\nrates="15 25"\npipe_rates=15\nhttps_rates=15\nwarm_up_ms=1000\nrun_ms=8000\nrounds=2\n' \
    >"$dir/model-settings"
  model_boot model 2400 cortex-a15 1
  sed -n 's/^figure: //p' "$dir/model.out" >"$dir/model-figures"
  printf 'core=no_NEON_250M\nsources="stamp scene"\nmodes="full half"\nrates=15\npipe_rates=\nhttps_rates=15\nwarm_up_ms=4000\nrun_ms=12000\nrounds=2\n' \
    >"$dir/model-plain-settings"
  model_boot model-plain 2400 cortex-a15,neon=off 2 "$dir/model-figures=/bench/earlier-figures"
  model_viewer_stop
  doc_table "model table" model-plain "camera model"
}

# The HTTPS rows' viewer (bench/model_viewer.mjs) on the host, before the
# boots: a P-256 key and certificate of the run for the camera's front, the
# viewer pinning that certificate, the box's ports 80 and 443 forwarded to
# free ports of the host's loopback (BOX_HOSTPORT, BOX_HTTPS_PORT), and the
# viewer's own port, which the guest reaches at 10.0.2.2, in
# build/bench-target/viewer. model_viewer_stop ends it.
model_viewer_start() {
  local dir="$root/build/bench-target" free='const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
  mkdir -p "$dir/tls"
  rm -f "$dir/tls/key.pem" "$dir/tls/cert.pem"
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=camera \
    -keyout "$dir/tls/key.pem" -out "$dir/tls/cert.pem" 2>/dev/null)
  BOX_HOSTPORT=$(node -e "$free")
  BOX_HTTPS_PORT=$(node -e "$free")
  export BOX_HOSTPORT BOX_HTTPS_PORT
  : >"$dir/viewer"
  node "$root/bench/model_viewer.mjs" "$BOX_HTTPS_PORT" "$dir/tls/cert.pem" >"$dir/viewer" &
  model_viewer_pid=$!
  local _
  for _ in $(seq 100); do [ -s "$dir/viewer" ] && break; sleep 0.1; done
  [ -s "$dir/viewer" ] || { echo "bench.sh: the HTTPS rows' viewer did not start" >&2; return 1; }
  trap 'model_viewer_stop; handback "${handback_paths[@]}"' EXIT
}
model_viewer_stop() {
  [ -n "${model_viewer_pid:-}" ] || return 0
  kill "$model_viewer_pid" 2>/dev/null || true
  wait "$model_viewer_pid" 2>/dev/null || true
  model_viewer_pid=
  unset BOX_HOSTPORT BOX_HTTPS_PORT
}

# model_boot NAME DEADLINE CPU ICOUNT_SHIFT [SRC=DEST...]: one boot of the
# camera model with the settings build/bench-target/NAME-settings and the
# files named; its console in NAME.out there.
model_boot() {
  local name=$1 deadline=$2 cpu=$3 icount=$4 rel="$root/build/armel-release" dir="$root/build/bench-target"
  shift 4
  echo "viewer=10.0.2.2:$(head -n 1 "$dir/viewer")" >>"$dir/$name-settings"
  bench_boot "$name" "$root/bench/model_guest.sh" "$deadline" "$cpu" "$icount" \
    "$dir/$name-settings=/bench/settings" "$rel/framepusher=/bench/framepusher" "$rel/libcamsim.so=/bench/libcamsim.so" \
    "$rel/isp_sc1346.conf=/bench/isp_sc1346.conf" "$rel/fp_target=/bench/fp_target" "$rel/fp_model=/bench/fp_model" \
    "$rel/framepusher-tls=/bench/framepusher-tls" "$dir/tls=/bench/tls" "$@"
}

# bench_boot NAME GUEST DEADLINE CPU ICOUNT_SHIFT [SRC=DEST...]: one boot of
# the box with the guest script GUEST and the files named, on -cpu CPU under
# -icount shift=ICOUNT_SHIFT; its console, without the kernel's own lines, in
# build/bench-target/NAME.out.
bench_boot() {
  local name=$1 guest=$2 deadline=$3 cpu=$4 icount=$5 dir="$root/build/bench-target"
  shift 5
  box_initramfs "$dir/$name.cpio.gz" "$guest" "$@"
  echo "booting the box for $name (-cpu $cpu, -icount shift=$icount): $(date -u +%H:%M:%S)"
  BOX_CPU=$cpu BOX_MEMORY=${BOX_MEMORY:-768} box_run "$dir/$name.cpio.gz" "$deadline" -icount "shift=$icount,align=off,sleep=off" |
    tr -d '\r' | grep -v '^\[ *[0-9]' | tee "$dir/$name.out"
  echo "done: $(date -u +%H:%M:%S)"
}

# doc_table BLOCK NAME HEADING: the table that follows "=== HEADING ===" in
# build/bench-target/NAME.out into BLOCK of docs/performance.md.
doc_table() {
  doc_block "$1" < <(sed -n "/^=== $3 ===\$/,\$p" "$root/build/bench-target/$2.out" | sed 1d | grep -v '^box: exit')
}

# doc_block NAME: replaces the lines between "<!-- NAME: scripts/bench.sh
# writes it -->" and "<!-- end of NAME -->" in docs/performance.md with
# standard input: the tables there are always a run's own output.
doc_block() {
  local name=$1 doc="$root/docs/performance.md" body
  body=$(cat)
  [ -n "$body" ] || { echo "bench.sh: no $name in the output" >&2; return 1; }
  BODY=$body awk -v begin="<!-- $name: scripts/bench.sh writes it -->" -v end="<!-- end of $name -->" '
    $0 == begin { print; print ENVIRON["BODY"]; skip = 1; next }
    $0 == end { skip = 0 }
    !skip' "$doc" >"$doc.tmp" && mv "$doc.tmp" "$doc"
}

case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
if [ "${1:-}" = tls ]; then
  [ $# -eq 1 ] || { echo "bench.sh: tls takes no argument" >&2; exit 2; }
  "$root/scripts/deps.sh" cmake make g++ libmbedtls-dev g++-arm-linux-gnueabi qemu-user busybox curl nodejs
  "$root/scripts/armel-deps.sh"
  cmake --preset armel-release >/dev/null
  cmake --build --preset armel-release -j "$jobs" -- --no-print-directory >/dev/null
  dir="$root/build/bench"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target framepusher-tls -- --no-print-directory >/dev/null
  node "$root/bench/tls_bench.mjs" "$root/build/armel-release" "$dir" | tee "$dir/tls.out"
  doc_block "https table" <"$dir/tls.out"
  exit
fi
if [ "${1:-}" = harden ]; then
  [ $# -eq 1 ] || { echo "bench.sh: harden takes no argument" >&2; exit 2; }
  harden_bench
  exit
fi
if [ "${1:-}" = target ] || [ "${1:-}" = model ] || [ "${1:-}" = plain ]; then
  [ $# -le 2 ] && { [ $# -eq 1 ] || [ "$2" = smoke ]; } ||
    { echo "bench.sh: $1 takes one argument at most: smoke" >&2; exit 2; }
  target_bench "${2:-}" "$1"
  exit
fi
[ $# -le 1 ] || { echo "bench.sh: one argument at most: SECONDS_PER_FIGURE, armhf, target, model, plain, tls or harden" >&2; exit 2; }
if [ -n "${1:-}" ] && [ "$1" != armhf ] && ! [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ && ! "$1" =~ ^0+([.]0*)?$ ]]; then
  echo "bench.sh: bad argument '$1': SECONDS_PER_FIGURE (a number above 0), armhf or target" >&2
  exit 2
fi

if [ "${1:-}" = armhf ]; then
  [ -f bench/micro_bench.cpp ] || { echo "no micro-benchmarks in this tree" >&2; exit 1; }
  "$root/scripts/deps.sh" cmake make g++ crossbuild-essential-armhf qemu-user \
    libjpeg62-turbo-dev:armhf libstdc++6:armhf libbenchmark-dev:armhf
  dir="$root/build/bench-armhf"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" >/dev/null
  cmake --build "$dir" -j "$jobs" --target fp_micro -- --no-print-directory >/dev/null
  exec qemu-arm "$dir/fp_micro" --benchmark_filter='make_yuvp|plain_loop|memcpy_packed' \
    --benchmark_min_time=0.5
fi

"$root/scripts/deps.sh" cmake make g++ libjpeg62-turbo-dev libbenchmark-dev ffmpeg
dir="$root/build/bench"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j "$jobs" -- --no-print-directory >/dev/null

# The benchmark removes its scratch folder itself; one that an interrupted run
# left goes here.
trap 'rm -rf "$dir"/fp_bench.??????; handback build' EXIT
echo "=== end to end ==="
"$dir/fp_bench" "$dir" "${1:-2}" | tee "$dir/e2e.out"
doc_block "host table" < <(sed -n '/^| frames/,/^goals:/p' "$dir/e2e.out")
if [ -x "$dir/fp_micro" ]; then
  echo
  echo "=== micro-benchmarks ==="
  "$dir/fp_micro" --benchmark_min_time=0.3
fi
