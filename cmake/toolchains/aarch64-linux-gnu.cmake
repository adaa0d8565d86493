# 64-bit ARM (aarch64): little-endian, no SSE2 or AVX2, so the plain C++
# paths. tools/ci/install_dependencies.sh installs g++-aarch64-linux-gnu and
# qemu-user.
set(orrim_cross_triplet aarch64-linux-gnu)
set(orrim_cross_processor aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
