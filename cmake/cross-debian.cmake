# Cross-compiling with a Debian cross compiler (g++-<triplet>) and its target root /usr/<triplet>;
# the toolchain files set CROSS_TRIPLET, CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

# Libraries and headers come from the target root (and from prefixes given on the command line
# through CMAKE_FIND_ROOT_PATH, such as a GoogleTest built for the target); build tools from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
# Debian's own development packages of the target, installed beside this machine's (multiarch:
# zlib1g-dev:arm64 has its library in /usr/lib/<triplet>, its headers in /usr/include) and
# architecture-independent ones (nlohmann-json3-dev, in /usr/share/cmake): found under / too,
# libraries only in the target's own multiarch directory.
list(APPEND CMAKE_FIND_ROOT_PATH /)
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs (test discovery, tests) run under qemu-user, which loads the target's
# shared libraries from the target root.
# The cross loader takes the cross libraries: where Debian's own libraries of the target are
# installed too (multiarch, for the package checks), the host's loader cache would hand it those,
# a C library of another build, and threads hang.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU} -L /usr/${CROSS_TRIPLET} -E LD_LIBRARY_PATH=/usr/${CROSS_TRIPLET}/lib)
