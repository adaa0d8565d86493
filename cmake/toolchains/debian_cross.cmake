# Shared part of the cross toolchains: Debian's g++-<triplet> cross compiler,
# the target's C library under /usr/<triplet>, and qemu-user to run what is
# built, so that CTest runs the whole suite on the target's instructions and
# byte order. Included by a file that sets orrim_cross_triplet (the Debian
# multiarch triplet) and orrim_cross_processor (the processor name that
# qemu-user and CMAKE_SYSTEM_PROCESSOR use).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${orrim_cross_processor})

set(CMAKE_C_COMPILER ${orrim_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${orrim_cross_triplet}-g++)

# Libraries, headers and packages come from the target's tree (and from
# whatever the command line adds, e.g. an install prefix of the target's
# build); programs such as pkg-config and tshark run on the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${orrim_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L makes qemu load the target's dynamic loader and C library from there.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${orrim_cross_processor} -L /usr/${orrim_cross_triplet})

# pkg-config reads the target's .pc files only (libsodium's, unpacked there
# by tools/ci/install_dependencies.sh), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${orrim_cross_triplet}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
