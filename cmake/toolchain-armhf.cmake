# Toolchain for 32-bit ARM (armhf, ARMv7 with hardware floating point): Debian's g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
# GCC notes that 7.1 changed how some arguments are passed on this target; that concerns only
# linking with code built by older compilers, which nothing here does.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
