#!/bin/sh
# The test command's control of the box (scripts/camera-box.sh with
# FP_BOX_CONTROL=1), never in a box for people: QUERY_STRING "input=N" or
# "format=FOURCC" sets up vivid between viewers, "show" tells its state
# ("show=module": as the test module's "/dev/camsim-video0" reports it), "log"
# gives the program's lines on standard error so far, "ps" the processes.
echo "Content-Type: text/plain"
echo
unset LD_PRELOAD
q=$QUERY_STRING
case "$q" in
  input=[0-9]) v4l2_probe input "${q#input=}" 2>&1 ;;
  format=[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]) v4l2_probe format "${q#format=}" 2>&1 ;;
  show) v4l2_probe show 2>&1 ;;
  show=module) v4l2_probe -d /dev/camsim-video0 show 2>&1 ;;
  log) cat /tmp/program.log 2>/dev/null ;;
  ps) ps -o pid,args ;;
  *) echo "unknown request: $q" ;;
esac
