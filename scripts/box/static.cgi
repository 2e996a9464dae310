#!/bin/sh
# framepusher-static, which takes no preload, on vivid (test box only): in a
# mount namespace of its own, "/dev/video0" is the test module's
# "/dev/camsim-video0" (sim/kernel), which passes everything on to vivid and
# reports bytesperline as the camera's driver does. Installed as
# "userptr-static" it is "/dev/camsim-video0-stream", which hides vivid's
# read(), so that the program streams into user pointers of the module's ION.
node=/dev/camsim-video0
case "${0##*/}" in userptr-static) node=/dev/camsim-video0-stream ;; esac
exec unshare -m sh -c "mount --bind $node /dev/video0 && exec /box/framepusher-static"
