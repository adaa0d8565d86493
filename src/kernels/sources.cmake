# The kernels' implementations and the processor detection they rest on,
# for the library and for kernels_test, which compiles every
# implementation into itself to compare them with a model.
set(orrim_kernel_sources
    ${CMAKE_CURRENT_LIST_DIR}/kernels_plain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernels_sse2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernels_avx2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu.cpp)
