# shellcheck shell=bash
# Sourced by scripts/demo.sh, scripts/relay-figures.sh and the web tests:
# a run folder for motion in front of the camera, from the camera file that
# we ship (release/motion-camera.conf), so that what is tested is that file.

# relay_motion_conf RUN_DIR CAMERA STREAM_PORT [MOVIE_SECONDS]
# Writes RUN_DIR/motion.conf (motion's own files: pid, log, recordings, all
# inside RUN_DIR; no web control) and RUN_DIR/camera.conf, the shipped camera
# file with the camera's address (CAMERA, host:port), the stream port, the recordings' folder and,
# when given, the longest movie file changed. Start motion with
#   motion -n -c RUN_DIR/motion.conf
relay_motion_conf() {
  local run=$1 camera=$2 port=$3 movie=${4:-}
  mkdir -p "$run/recordings"
  local sets=(-e "/^netcam_url /s|CAMERA|$camera|"
              -e "s|^stream_port .*|stream_port $port|"
              -e "s|^stream_localhost .*|stream_localhost on|"
              -e "s|^target_dir .*|target_dir $run/recordings|")
  [ -z "$movie" ] || sets+=(-e "s|^movie_max_time .*|movie_max_time $movie|")
  sed "${sets[@]}" "$FP_SOURCE_ROOT/release/motion-camera.conf" >"$run/camera.conf"
  # Every line the camera file must have for the run to be what it says.
  local key
  for key in netcam_url stream_port target_dir; do
    grep -q "^$key " "$run/camera.conf" || { echo "relay.sh: no $key in release/motion-camera.conf" >&2; return 1; }
  done
  cat >"$run/motion.conf" <<EOF
daemon off
setup_mode off
pid_file $run/motion.pid
log_file $run/motion.log
log_level 6
target_dir $run/recordings
webcontrol_port 0
camera $run/camera.conf
EOF
}

# relay_page WWW STREAM_URL
# Turns the demo page in WWW (web/index.html) to relay mode: it shows the
# relay's stream at STREAM_URL and says so.
relay_page() {
  sed -i "s|<body data-relay=\"\">|<body data-relay=\"$2\">|" "$1/index.html"
  grep -qF "data-relay=\"$2\"" "$1/index.html" || { echo "relay.sh: no relay mode in $1/index.html" >&2; return 1; }
}

# relay_hls_page DIR
# Puts the HLS page and its player (hls.js from npm, web/node_modules) into
# DIR, beside the playlist that release/hls.sh writes there.
relay_hls_page() {
  local player=$FP_SOURCE_ROOT/web/node_modules/hls.js/dist/hls.min.js
  [ -f "$player" ] || { echo "relay.sh: no $player: run npm ci in web/" >&2; return 1; }
  cp "$FP_SOURCE_ROOT/web/hls.html" "$player" "$1/"
}
