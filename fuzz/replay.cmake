# Replay builds of the fuzz targets, for any compiler: each target linked
# with fuzz/replay_main.cpp instead of libFuzzer, and a CTest test that runs
# it once over its seed corpus and its kept reproducers. Included from
# tests/CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

foreach(orrim_fuzz_target IN LISTS ORRIM_FUZZ_TARGETS)
    add_executable(${orrim_fuzz_target}_replay
        ${CMAKE_CURRENT_LIST_DIR}/${orrim_fuzz_target}.cpp
        ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
    orrim_fuzz_common(${orrim_fuzz_target}_replay)
    add_test(NAME ${orrim_fuzz_target}_replay
        COMMAND ${orrim_fuzz_target}_replay
                ${CMAKE_CURRENT_LIST_DIR}/corpus/${orrim_fuzz_target}
                --optional ${CMAKE_CURRENT_LIST_DIR}/regressions/${orrim_fuzz_target})
endforeach()
