# The ABI of each installed library against its baseline in abi/ (label
# abi), and the abi-baseline target that rewrites the baseline from this
# build when a change is meant (docs/ABI.md).
#
# A dump holds the target's architecture, and reads the debug information:
# the baseline is x86-64's, made from the default preset, and compared only
# in builds that make the same shipped library for the same target. Other
# builds report the tests skipped with the reason: cross builds (another
# architecture), sanitized builds (their instrumented libraries are not the
# shipped ones; the default build checks the same sources), builds without
# -g, and machines without abigail-tools.

find_program(ORRIM_ABIDW abidw)
find_program(ORRIM_ABIDIFF abidiff)

string(TOUPPER "${CMAKE_BUILD_TYPE}" orrim_abi_build_type)
set(orrim_abi_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${orrim_abi_build_type}}")
set(orrim_abi_skip "")
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(orrim_abi_skip "the baseline is x86-64's, this build is for ${CMAKE_SYSTEM_PROCESSOR}")
elseif(ORRIM_SANITIZE)
    set(orrim_abi_skip "a sanitized build (${ORRIM_SANITIZE}) is not the shipped library")
elseif(NOT orrim_abi_flags MATCHES "(^| )-g")
    set(orrim_abi_skip "no debug information (-g) in this build type")
elseif(NOT ORRIM_ABIDW OR NOT ORRIM_ABIDIFF)
    set(orrim_abi_skip "abidw or abidiff not found (Debian: abigail-tools)")
else()
    # The baseline's format is that of libabigail 2.2.
    execute_process(COMMAND ${ORRIM_ABIDIFF} --version OUTPUT_VARIABLE orrim_abidiff_version)
    string(REGEX MATCH "[0-9]+[.][0-9]+" orrim_abidiff_version "${orrim_abidiff_version}")
    if(orrim_abidiff_version VERSION_LESS 2.2)
        set(orrim_abi_skip "abidiff ${orrim_abidiff_version} is older than 2.2, which wrote the baseline")
    endif()
endif()

add_custom_target(abi-baseline
    COMMENT "Writing the ABI baseline in ${PROJECT_SOURCE_DIR}/abi from this build")

foreach(orrim_abi_library IN ITEMS orrim orrim_messages orrim_connections)
    if(NOT TARGET ${orrim_abi_library})
        continue()
    endif()
    set(orrim_abi_soname lib${orrim_abi_library}.so.${PROJECT_VERSION_MAJOR})
    set(orrim_abi_arguments
        -DLIBRARY=$<TARGET_FILE:${orrim_abi_library}>
        -DBASELINE=${PROJECT_SOURCE_DIR}/abi/${orrim_abi_soname}.abi
        -DHEADERS_DIR=${PROJECT_SOURCE_DIR}/include
        -DSUPPRESSIONS=${PROJECT_SOURCE_DIR}/abi/struct_bytes_growth.abignore
        -DABIDW=${ORRIM_ABIDW}
        -DABIDIFF=${ORRIM_ABIDIFF}
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/abi
        "-DSKIP_REASON=${orrim_abi_skip}"
        -P ${CMAKE_CURRENT_LIST_DIR}/baseline.cmake)
    # The tests' names follow the exports tests': library_abi for the core,
    # messages_library_abi and connections_library_abi.
    string(REGEX REPLACE "^orrim_?" "" orrim_abi_prefix ${orrim_abi_library})
    if(orrim_abi_prefix)
        string(APPEND orrim_abi_prefix "_")
    endif()
    add_test(NAME ${orrim_abi_prefix}library_abi
        COMMAND ${CMAKE_COMMAND} -DSTEP=compare ${orrim_abi_arguments})
    set_tests_properties(${orrim_abi_prefix}library_abi PROPERTIES
        LABELS abi SKIP_REGULAR_EXPRESSION "ABI check skipped")
    add_custom_command(TARGET abi-baseline POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DSTEP=update ${orrim_abi_arguments}
        VERBATIM)
    add_dependencies(abi-baseline ${orrim_abi_library})
endforeach()
