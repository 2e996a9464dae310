# shellcheck shell=bash
# Sourced by scripts/demo.sh and the web tests: lays out the folder that
# web/lighttpd.conf serves and exports what it reads from the environment.

# webroot_make BUILD_DIR STATE_DIR PORT
webroot_make() {
  local build=$1 state=$2 port=$3
  rm -rf "$state"
  mkdir -p "$state/www/cgi-bin" "$state/camera/tmp" "$state/camera/usr/local"
  cp "$FP_SOURCE_ROOT/web/index.html" "$state/www/"
  ln -s "$build/framepusher" "$state/www/cgi-bin/framepusher"
  cp "$build/isp_sc1346.conf" "$state/camera/usr/local/isp_sc1346.conf"
  export FP_PORT=$port FP_WWW=$state/www FP_STATE=$state
  export FP_PRELOAD=$build/libcamsim.so FP_CAMROOT=$state/camera
  export FP_FPS=${CAMSIM_FPS:-25} FP_WIDTH=${CAMSIM_WIDTH:-1280} FP_HEIGHT=${CAMSIM_HEIGHT:-720}
}

# Ends the CGI processes still running from this folder and the lock file
# that a process ended by a signal leaves behind.
webroot_stop() {
  pkill -TERM -f "^$FP_WWW/cgi-bin/framepusher" 2>/dev/null || true
  sleep 0.2
  pkill -KILL -f "^$FP_WWW/cgi-bin/framepusher" 2>/dev/null || true
  rm -f "$FP_CAMROOT/tmp/framepusher.pid"
}
