#!/bin/sh
# framepusher-static, which takes no preload, on vivid (test box only): in a
# mount namespace of its own, "/dev/video0" is the test module's
# "/dev/camsim-video0" (sim/kernel), which passes everything on to vivid and
# reports bytesperline as the camera's driver does.
exec unshare -m sh -c 'mount --bind /dev/camsim-video0 /dev/video0 && exec /box/framepusher-static'
