# Cross build for every 32-bit ARM camera: ARMv5TE, soft-float EABI (Debian
# armel). The code runs on ARM926EJ-S class cores and everything newer; NEON
# is chosen at run time from what the kernel reports of the core.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(fp_armel_flags "-march=armv5te -marm -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${fp_armel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${fp_armel_flags}")
# How the NEON code is compiled: for the same architecture with NEON added,
# and the soft-float calling convention, as Debian armel's libjpeg-turbo is.
set(FP_NEON_FLAGS -mfpu=neon -mfloat-abi=softfp)

# libjpeg-turbo and libxcrypt as Debian armel builds them, unpacked into a
# folder of the build (scripts/armel-deps.sh); the C library and the C++
# run-time come with the cross compiler.
get_filename_component(fp_armel_deps "${CMAKE_CURRENT_LIST_DIR}/../build/armel-deps" ABSOLUTE)
if(NOT EXISTS "${fp_armel_deps}/versions")
  execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/armel-deps.sh" "${fp_armel_deps}"
                  RESULT_VARIABLE fp_armel_deps_result)
  if(NOT fp_armel_deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/armel-deps.sh could not fetch the armel libraries (its lines above say why)")
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH "${fp_armel_deps}" /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      "${fp_armel_deps}/usr/include/arm-linux-gnueabi" "${fp_armel_deps}/usr/include")
endforeach()
# ARMv5 has no 64-bit atomic instructions: libatomic stands in where a
# program uses such atomics (the lock's race harness), and is left out where none does.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--as-needed -latomic -Wl,--no-as-needed")
# The tests' dynamic programs find these libraries through their run path,
# the cross compiler's C library through the emulator's prefix.
set(fp_armel_libs "${fp_armel_deps}/usr/lib/arm-linux-gnueabi")
set(fp_armel_link "-L${fp_armel_libs} -Wl,-rpath,${fp_armel_libs}:${fp_armel_deps}/lib/arm-linux-gnueabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${fp_armel_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${fp_armel_link}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabi)
