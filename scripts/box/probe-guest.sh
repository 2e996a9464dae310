# Guest script of scripts/camera-box.sh --probe: vivid's answers to the
# requests of the camera's program (tools/v4l2_probe.cpp), with each of its
# two buffer allocators. One video capture node, the default four inputs
# (0 webcam, 1 TV, 2 S-Video, 3 HDMI).
# shellcheck shell=sh
vivid="n_devs=1 node_types=0x1"
echo "== modprobe vivid $vivid allocators=1 (dma-contig)"
# shellcheck disable=SC2086 # the module's options, one word each
modprobe vivid $vivid allocators=1
v4l2_probe userptr
rmmod vivid
echo "== modprobe vivid $vivid allocators=0 (vmalloc)"
# shellcheck disable=SC2086 # the module's options, one word each
modprobe vivid $vivid allocators=0
v4l2_probe answers 0 1 2 3
