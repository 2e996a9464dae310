# Cross build for the camera: 32-bit ARM, Debian armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The armhf run-time libraries come from Debian multiarch packages, so
# qemu-arm finds them at their usual paths without a prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
