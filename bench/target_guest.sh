# The benchmark inside the emulated camera (scripts/bench.sh target builds
# the box and boots it with qemu -icount shift=0, so that the clock counts
# instructions). Runs under busybox sh as the box's guest script; the
# settings (sources, sizes, modes, warm_up, frames, rounds) come from
# /bench/settings. For each picture source (the simulated camera's stamp
# pattern and its scene), size, mode and round: b, the floor (which also saves the pictures
# it compressed), a, framepusher on the simulated camera into our consumer,
# p, the program's frame path on the floor's pictures, and once the floor
# without libjpeg-turbo's SIMD. Then the table. With plain=plain in the
# settings the boot is one on a core without NEON, where the floor has no SIMD
# anyway: that once more is left out, and the table says so.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the settings are /bench/settings's, written by scripts/bench.sh
set -eu
. /bench/settings
: "${plain:=}"

cam=/tmp/cam
mkdir -p "$cam/tmp" "$cam/usr/local"
cp /bench/isp_sc1346.conf "$cam/usr/local/"
# Not directly in /tmp, which the simulated camera moves into its root.
work=/tmp/bench
mkdir -p "$work"
figures=$work/figures
: >"$figures"

# A command on the simulated camera at the size being measured.
camera() {
  env LD_PRELOAD=/bench/libcamsim.so CAMSIM_ROOT="$cam" CAMSIM_WIDTH="$w" CAMSIM_HEIGHT="$h" \
    CAMSIM_FPS=0 CAMSIM_SOURCE="$source" "$@"
}

figure() {
  echo "$*" >>"$figures"
  echo "figure: $*"
}

for source in $sources; do
  for size in $sizes; do
    # The rows of the table are "SIZE/SOURCE MODE".
    row=$size/$source
    w=${size%x*}
    h=${size#*x}
    for mode in $modes; do
      query=
      [ "$mode" = full ] && query=full
      round=1
      while [ "$round" -le "$rounds" ]; do
        # Each figure in a variable of its own, so that a failure ends the run.
        b=$(camera /bench/fp_target floor "$w" "$h" "$mode" "$warm_up" "$frames" "$work/frames.yuv")
        figure b "$row" "$mode" "$round" "$b"
        # The consumer leaves after its last part; the program's next write then
        # ends it with SIGPIPE, as a viewer who goes away does.
        a=$(camera env QUERY_STRING="$query" /bench/framepusher 2>/dev/null |
              /bench/fp_target consume "$warm_up" "$frames") || {
          echo "framepusher's first lines on standard error after the tuning:"
          camera env QUERY_STRING="$query" /bench/framepusher 2>&1 >/dev/null | grep -v '^\[isp_conf\]' | head -n 5
          exit 1
        }
        figure a "$row" "$mode" "$round" "$a"
        rm -f "$cam/tmp/framepusher.pid"
        p=$(/bench/fp_frame_path --count "$warm_up" "$frames" "$work/frames.yuv" "$w" "$h" "$mode")
        figure p "$row" "$mode" "$round" "$p"
        if [ "$round" = 1 ] && [ -z "$plain" ]; then
          # What a core without NEON would leave of the floor.
          n=$(camera env JSIMD_FORCENONE=1 /bench/fp_target floor "$w" "$h" "$mode" "$warm_up" "$frames" \
                "$work/frames.yuv")
          figure n "$row" "$mode" "$round" "$n"
        fi
        round=$((round + 1))
      done
    done
  done
done
rm -f "$work/frames.yuv"

echo "=== table ==="
# shellcheck disable=SC2086 # plain is empty or one word
/bench/fp_target report "$figures" $plain
