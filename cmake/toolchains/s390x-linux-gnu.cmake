# 64-bit IBM Z (s390x): big-endian, no SSE2 or AVX2, so the plain C++ paths.
# tools/ci/install_dependencies.sh installs g++-s390x-linux-gnu and qemu-user.
set(orrim_cross_triplet s390x-linux-gnu)
set(orrim_cross_processor s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
