# The camera model inside the emulated camera (scripts/bench.sh target boots
# it with qemu -icount shift=1: the guest's clock advances 2 ns per executed
# instruction). Runs under busybox sh as the box's guest script; the settings
# (core, sources, modes, rates, pipe_rates, https_rates, viewer, warm_up_ms,
# run_ms, rounds) come from /bench/settings.
# For each picture source and size: the floor's compression of one frame in
# guest time, then for each sensor rate and round framepusher behind busybox
# httpd, as on the camera, watched by fp_model view. The figures carry the
# core of the boot (core, from the settings); those of an earlier boot on
# another core (/bench/earlier-figures, when there) join this boot's table.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the settings are /bench/settings's, written by scripts/bench.sh
set -eu
. /bench/settings
: "${pipe_rates:=}" "${https_rates:=}"

cam=/tmp/cam
mkdir -p "$cam/tmp" "$cam/usr/local" /tmp/model /www/cgi-bin
cp /bench/isp_sc1346.conf "$cam/usr/local/"
figures=/tmp/model/figures
if [ -f /bench/earlier-figures ]; then cp /bench/earlier-figures "$figures"; else : >"$figures"; fi

# httpd runs the program through this script, which takes the camera of the
# run from /tmp/model/env; the program's lines on standard error go to a file.
cat >/www/cgi-bin/framepusher <<'CGI'
#!/bin/sh
. /tmp/model/env
exec /bench/framepusher 2>>/tmp/model/program.log
CGI
chmod 755 /www/cgi-bin/framepusher
httpd -p 127.0.0.1:80 -h /www

figure() {
  echo "$*" >>"$figures"
  echo "figure: $*"
}

# The HTTPS rows: the released front on the camera's port 443 before httpd;
# the viewer's TLS is on the host (bench/model_viewer.mjs at $viewer), and
# while a row runs, fp_model spin keeps the guest from idling (model_front.h).
# First the handshake's cost, over 10 of them.
if [ -n "$https_rates" ]; then
  /bench/framepusher-tls --listen 0.0.0.0:443 --to 127.0.0.1:80 --cert /bench/tls/cert.pem --key /bench/tls/key.pem \
    2>>/tmp/model/front.log &
  front=$!
  n=0
  until grep -q 'HTTPS on' /tmp/model/front.log 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -le 300 ] || { echo "the front did not start:"; cat /tmp/model/front.log; exit 1; }
    sleep 0.1
  done
  /bench/fp_model spin &
  spinner=$!
  hs=$(FP_MODEL_SERVER=$viewer FP_MODEL_FRONT_PID=$front /bench/fp_model handshakes 10)
  kill "$spinner"
  figure h "$core" - - - "$hs"
fi

# Waits (a minute of guest time at most) for the program of the last run to
# end, as it does when its viewer leaves, and takes its lock file away.
program_gone() {
  n=0
  while pidof framepusher >/dev/null; do
    n=$((n + 1))
    [ "$n" -le 600 ] || { echo "framepusher still runs after its viewer left"; return 1; }
    sleep 0.1
  done
  rm -f "$cam/tmp/framepusher.pid"
}

w=1280
h=720
for source in $sources; do
  for mode in $modes; do
    query=
    [ "$mode" = full ] && query=full
    b=$(env LD_PRELOAD=/bench/libcamsim.so CAMSIM_ROOT="$cam" CAMSIM_WIDTH=$w CAMSIM_HEIGHT=$h CAMSIM_FPS=0 \
          CAMSIM_SOURCE="$source" /bench/fp_target floor $w $h "$mode" 3 4 /tmp/model/frames.yuv)
    rm -f /tmp/model/frames.yuv
    # fp_target prints guest nanoseconds per frame first.
    figure f "$core" "$source" ${w}x$h "$mode" 1 "$b"
    # Behind httpd at every rate; read straight from the program (a pipe, no
    # web server) at the rates of pipe_rates, to tell the server's share.
    # Through the HTTPS front at those of https_rates.
    for run in $(for r in $rates; do echo "httpd:$r"; done; for r in $pipe_rates; do echo "pipe:$r"; done
                 for r in $https_rates; do echo "https:$r"; done); do
      via=${run%:*}
      fps=${run#*:}
      row=$source
      [ "$via" = httpd ] || row=$source,$via
      round=1
      while [ "$round" -le "$rounds" ]; do
        cat >/tmp/model/env <<ENV
export LD_PRELOAD=/bench/libcamsim.so CAMSIM_ROOT=$cam CAMSIM_WIDTH=$w CAMSIM_HEIGHT=$h CAMSIM_FPS=$fps
export CAMSIM_SOURCE=$source CAMSIM_CLOCK_FILE=/tmp/model/clock QUERY_STRING=$query
ENV
        : >/tmp/model/program.log
        # The viewer takes the sensor's clock from the first part on: never
        # the last round's.
        rm -f /tmp/model/clock
        if [ "$via" = pipe ]; then
          m=$(sh /www/cgi-bin/framepusher | /bench/fp_model view - /tmp/model/clock "$warm_up_ms" "$run_ms") || m=
        elif [ "$via" = https ]; then
          /bench/fp_model spin &
          spinner=$!
          m=$(FP_MODEL_SERVER=$viewer FP_MODEL_FRONT_PID=$front \
                /bench/fp_model view "/cgi-bin/framepusher?$query" /tmp/model/clock "$warm_up_ms" "$run_ms") || m=
          kill "$spinner"
        else
          m=$(/bench/fp_model view "/cgi-bin/framepusher?$query" /tmp/model/clock "$warm_up_ms" "$run_ms") || m=
        fi
        if [ -z "$m" ]; then
          echo "framepusher's last lines on standard error:"
          grep -v '^\[isp_conf\]' /tmp/model/program.log | tail -n 5
          [ "$via" != https ] || { echo "the front's:"; tail -n 5 /tmp/model/front.log; }
          exit 1
        fi
        figure m "$core" "$row" ${w}x$h "$mode" "$fps" "$round" "$m"
        program_gone
        round=$((round + 1))
      done
    done
  done
done

echo "=== camera model ==="
/bench/fp_model report "$figures"
