# Guest script of scripts/camera-box.sh: the emulated camera. vivid stands
# in for the capture driver (vmalloc buffers, so user pointers are taken),
# its HDMI input (cropping, 1280x720 at 60 frames/s) is selected and its
# format set to planar YUV 4:2:0 before any viewer comes; the released files
# are where INSTALL puts them; busybox httpd runs the program as its CGI
# program, with the simulated camera standing in for "/dev/ion" and
# "/dev/isp_char" only. The program's lines on standard error go to the
# console and to /tmp/program.log, of the two trace lines of every frame only
# the first after another line (so a run in streaming mode shows one).
# shellcheck shell=sh
set -e
. /box/settings
modprobe vivid n_devs=1 node_types=0x1 allocators=0
# The test box's kernel stand-ins for a program that takes no preload
# (framepusher-static): ION, the ISP, and "/dev/camsim-video0", which passes
# on to vivid (its node resolved now, before any mount covers it). The
# preload's log keeps what its ISP takes, for the test to compare with the
# module's.
if [ -f /box/camsim_kernel.ko ]; then
  insmod /box/camsim_kernel.ko video=/dev/video0
  export CAMSIM_LOG=/tmp/camsim.log
fi
v4l2_probe input "$BOX_INPUT"
v4l2_probe format YU12
mkfifo /tmp/program.fifo
traced=
while IFS= read -r line; do
  case "$line" in
    "calling DQBUF"|"returned DQBUF "*) [ -n "$traced" ] && continue; traced=1 ;;
    *) traced= ;;
  esac
  echo "$line" >>/tmp/program.log
  echo "program: $line"
done </tmp/program.fifo &
echo "box: serving on port 80"
export LD_PRELOAD=/usr/lib/camsim/libcamsim.so CAMSIM_DEVICES=ion,isp CAMSIM_REAL_STRIDE=camera
exec httpd -f -p 80 -h /www -c /etc/httpd.conf 2>/tmp/program.fifo
