#!/usr/bin/env bash
# The camera's stream for a crowd: ffmpeg reads the camera's multipart JPEG
# stream and writes HTTP Live Streaming (H.264) into a folder that any web
# server (or a CDN in front of it) serves: the playlist DIR/live.m3u8 and
# its segments DIR/segNNNNN.ts. Players ask the web server, never the camera,
# so their number costs the camera nothing. web/hls.html plays it in a
# browser.
# Usage: release/hls.sh [--segment SECONDS] [--fps N] CAMERA_URL DIR
#   CAMERA_URL  the camera's stream, http://CAMERA/cgi-bin/framepusher (or a
#               relay's, such as motion's http://RELAY:8081/)
#   DIR         an existing folder; the playlist and segments go there
#   --segment   segment length in seconds (default 2); the delay behind the
#               live picture is about three segments in a player
#   --fps       frames per second of the H.264 stream (default 25, the
#               camera's rate); a picture every 1/fps s, repeated or dropped
# Runs until stopped (Ctrl-C, SIGTERM). The camera serves one viewer at a
# time: when its stream ends (a restart) or it refuses (another viewer has
# it), ffmpeg is started again after a few seconds and appends to the same
# playlist, marking the gap, so players go on.
set -euo pipefail

usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
fail() { echo "hls.sh: $*" >&2; exit 2; }

segment=2 fps=25
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --segment) [ $# -ge 2 ] || fail "--segment needs a value"; segment=$2; shift 2 ;;
    --fps) [ $# -ge 2 ] || fail "--fps needs a value"; fps=$2; shift 2 ;;
    --) shift; break ;;
    -*) fail "unknown option '$1' (see --help)" ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || fail "expected CAMERA_URL and DIR (see --help)"
url=$1 dir=$2
[[ "$url" =~ ^https?://[^[:space:]]+$ ]] || fail "bad CAMERA_URL '$url' (http://CAMERA/cgi-bin/framepusher)"
[ -d "$dir" ] && [ -w "$dir" ] || fail "DIR '$dir' is not a writable folder"
[[ "$segment" =~ ^[1-9][0-9]?$ ]] || fail "bad --segment '$segment' (1 to 99 seconds)"
[[ "$fps" =~ ^[1-9][0-9]?$ ]] || fail "bad --fps '$fps' (1 to 99)"
command -v ffmpeg >/dev/null || { echo "hls.sh: ffmpeg is missing (apt-get install ffmpeg)" >&2; exit 1; }

child=
stop() { trap - INT TERM; [ -z "$child" ] || kill "$child" 2>/dev/null || true; wait 2>/dev/null || true; exit 0; }
trap stop INT TERM

# One keyframe per segment, so that each segment starts a picture of its
# own; the picture times are the arrival times (a live camera has no others).
# Segments leave the playlist after a few more and are deleted; every file is
# written under another name and renamed, so a player never reads half of one.
flags=delete_segments+independent_segments+temp_file+omit_endlist
while :; do
  ffmpeg -nostdin -hide_banner -loglevel error \
    -use_wallclock_as_timestamps 1 -f mpjpeg -i "$url" \
    -an -vf "fps=$fps" -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p \
    -g $((segment * fps)) -keyint_min $((segment * fps)) -sc_threshold 0 \
    -f hls -hls_time "$segment" -hls_list_size 6 -hls_flags "$flags" \
    -hls_segment_filename "$dir/seg%05d.ts" "$dir/live.m3u8" &
  child=$!
  wait "$child" || true
  child=
  # Later runs go on in the same playlist, after a gap mark.
  flags=delete_segments+independent_segments+temp_file+omit_endlist+append_list+discont_start
  sleep 2
done
