#!/bin/sh
# The test command's control of the box (scripts/camera-box.sh with
# FP_BOX_CONTROL=1), never in a box for people: QUERY_STRING "input=N" or
# "format=FOURCC" sets up vivid between viewers, "show" tells its state
# ("show=module": as the test module's "/dev/camsim-video0" reports it), "log"
# gives the program's lines on standard error so far, "ps" the processes.
# "isp=sim" and "isp=module" give the ISP commands taken since the last ask,
# by the preload's ISP and by the module's (sim/kernel). "nonblock" reads
# the module's "/dev/video0" after setting O_NONBLOCK, "ion=N" takes N of the
# camera's pools from the module's "/dev/ion", "ionro" hands it records it
# cannot write back (camsim_client, sim/README.md).
echo "Content-Type: text/plain"
echo
unset LD_PRELOAD CAMSIM_LOG
q=$QUERY_STRING
case "$q" in
  input=[0-9]) v4l2_probe input "${q#input=}" 2>&1 ;;
  format=[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]) v4l2_probe format "${q#format=}" 2>&1 ;;
  show) v4l2_probe show 2>&1 ;;
  show=module) v4l2_probe -d /dev/camsim-video0 show 2>&1 ;;
  log) cat /tmp/program.log 2>/dev/null ;;
  ps) ps -o pid,args ;;
  isp=sim) grep '^isp_char ' /tmp/camsim.log | sed 's/\(data=[0-9a-f]\{8\}\)[0-9a-f]*/\1/'; : >/tmp/camsim.log ;;
  isp=module) cat /dev/isp_char ;;
  nonblock) unshare -m sh -c 'mount --bind /dev/camsim-video0 /dev/video0 && exec camsim_client video nonblock read=4096' 2>&1 ;;
  ion=[1-9]) # shellcheck disable=SC2046 # one argument "ion" per word, on purpose
    camsim_client $(seq "${q#ion=}" | sed 's/.*/ion/') 2>&1; dmesg | grep camsim_kernel | tail -n 1 ;;
  ionro) camsim_client ionro 2>&1 ;;
  *) echo "unknown request: $q" ;;
esac
