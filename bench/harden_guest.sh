# The cost of the release's hardening flags inside the emulated camera
# (scripts/bench.sh harden boots it with qemu -icount shift=0, so that the
# clock counts instructions). Runs under busybox sh as the box's guest
# script: the released framepusher and the same program built without the
# flags (FP_HARDEN=OFF), taking turns on the same frames, on the simulated
# camera into the benchmark's consumer; then the table of instructions per
# frame (the machine's: program, kernel and consumer) and their ratio.
# shellcheck shell=sh
set -eu
cam=/tmp/cam
mkdir -p "$cam/tmp" "$cam/usr/local"
cp /bench/isp_sc1346.conf "$cam/usr/local/"
figures=/tmp/figures
: >"$figures"
w=1280 h=720
for source in stamp scene; do
  for mode in full half; do
    query=
    [ "$mode" = full ] && query=full
    for round in 1 2; do
      for build in plain hardened; do
        a=$(env LD_PRELOAD=/bench/libcamsim.so CAMSIM_ROOT="$cam" CAMSIM_WIDTH=$w CAMSIM_HEIGHT=$h CAMSIM_FPS=0 \
              CAMSIM_SOURCE="$source" QUERY_STRING="$query" /bench/fp-$build 2>/dev/null |
              /bench/fp_target consume 5 12)
        echo "$build ${w}x$h/$source $mode $round $a" | tee -a "$figures"
        rm -f "$cam/tmp/framepusher.pid"
      done
    done
  done
done
echo "=== hardening ==="
echo "| frame / picture | size | plain | hardened | difference |"
echo "|---|---|--:|--:|--:|"
awk '{ n[$2 " " $3, $1] += $5; c[$2 " " $3, $1]++; if (!seen[$2 " " $3]++) order[++rows] = $2 " " $3 }
     END { for (i = 1; i <= rows; i++) { k = order[i]; split(k, f, " ")
             p = n[k, "plain"] / c[k, "plain"]; q = n[k, "hardened"] / c[k, "hardened"]
             printf "| %s | %s | %.0f | %.0f | %+.3f %% |\n", f[1], f[2], p, q, (q / p - 1) * 100 } }' "$figures"
