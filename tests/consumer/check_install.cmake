cmake_minimum_required(VERSION 3.25)

# What a user of an installed orrim sees, one STEP at a time:
#   install    installs the build tree's library components into PREFIX;
#   layout     checks that the installed header's version macros, the
#              library's file version and SONAME, the CMake package version
#              and the pkg-config version agree, and that the package
#              accepts the same major version only;
#   consumers  builds and runs C programs with the flags of pkg-config (one
#              per .pc file, and one linked with --as-needed against the
#              message library alone) and a C++ program through
#              find_package with the messages component, all outside the
#              tree.
#
# Inputs: STEP, PREFIX, LIBDIR and INCLUDEDIR (relative to PREFIX), WORK_DIR; for install
# BUILD_DIR; for layout READELF (the target's readelf, plain readelf when not
# given); for consumers SOURCE_DIR, PKG_CONFIG, C_COMPILER, CXX_COMPILER,
# GENERATOR, MAKE_PROGRAM and, in a cross build, TOOLCHAIN_FILE and EMULATOR
# (its words joined by |), with which the consumers are built for the target
# and run.

function(fail message)
    message(FATAL_ERROR "install check: ${message}")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

set(libdir ${PREFIX}/${LIBDIR})
if(NOT READELF)
    set(READELF readelf)
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(includedir ${PREFIX}/${INCLUDEDIR})

# The version macros of the installed header.
function(read_header_version)
    set(header ${includedir}/orrim.h)
    if(NOT EXISTS ${header})
        fail("${header} is not installed")
    endif()
    file(STRINGS ${header} lines REGEX "^#define ORRIM_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
    foreach(part MAJOR MINOR PATCH)
        set(value "")
        foreach(line IN LISTS lines)
            if(line MATCHES "^#define ORRIM_VERSION_${part} ([0-9]+)$")
                set(value ${CMAKE_MATCH_1})
            endif()
        endforeach()
        if(value STREQUAL "")
            fail("ORRIM_VERSION_${part} missing from ${header}")
        endif()
        set(version_${part} ${value} PARENT_SCOPE)
        set(version_${part} ${value})
    endforeach()
    set(dotted ${version_MAJOR}.${version_MINOR}.${version_PATCH})
    if(NOT lines MATCHES "ORRIM_VERSION_STRING \"${dotted}\"")
        fail("ORRIM_VERSION_STRING does not read \"${dotted}\"")
    endif()
    set(version ${dotted} PARENT_SCOPE)
endfunction()

# libNAME.so -> libNAME.so.MAJOR -> libNAME.so.MAJOR.MINOR.PATCH, and the
# SONAME libNAME.so.MAJOR.
function(check_library_links name)
    set(real ${libdir}/lib${name}.so.${version})
    set(soname lib${name}.so.${version_MAJOR})
    if(NOT EXISTS ${real} OR IS_SYMLINK ${real})
        file(GLOB present ${libdir}/lib${name}*)
        fail("no library file lib${name}.so.${version} (found: ${present})")
    endif()
    foreach(link ${libdir}/${soname} ${libdir}/lib${name}.so)
        if(NOT IS_SYMLINK ${link})
            fail("${link} is not a symbolic link")
        endif()
        file(REAL_PATH ${link} target)
        file(REAL_PATH ${real} real_target)
        if(NOT target STREQUAL real_target)
            fail("${link} leads to ${target}, not ${real}")
        endif()
    endforeach()
    run(${READELF} -d ${real})
    if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
        fail("lib${name} has no SONAME")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL soname)
        fail("SONAME is ${CMAKE_MATCH_1}, the header says ${soname}")
    endif()
endfunction()

function(check_layout)
    read_header_version()
    if(NOT EXISTS ${includedir}/orrim.hpp)
        fail("orrim.hpp is not installed")
    endif()

    set(libraries orrim orrim_messages)
    set(headers orrim_messages.h orrim_messages.hpp)
    if(CONNECTIONS)
        list(APPEND libraries orrim_connections)
        list(APPEND headers orrim_connections.h orrim_connections.hpp)
    endif()
    foreach(library IN LISTS libraries)
        check_library_links(${library})
    endforeach()
    # The libraries above the core find it beside them, wherever the
    # prefix; an absolute path here would be the build tree's.
    foreach(library IN LISTS libraries)
        if(library STREQUAL "orrim")
            continue()
        endif()
        run(${READELF} -d ${libdir}/lib${library}.so.${version})
        if(NOT run_output MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*\\[([^]\n]*)\\]"
           OR NOT CMAKE_MATCH_2 STREQUAL "$ORIGIN")
            fail("lib${library}'s RUNPATH is '${CMAKE_MATCH_2}', not '$ORIGIN'")
        endif()
    endforeach()
    foreach(header IN LISTS headers)
        if(NOT EXISTS ${includedir}/${header})
            fail("${header} is not installed")
        endif()
    endforeach()

    # The CMake package: its version, and SameMajorVersion.
    set(version_file ${libdir}/cmake/orrim/orrimConfigVersion.cmake)
    foreach(file ${libdir}/cmake/orrim/orrimConfig.cmake ${version_file}
                 ${libdir}/cmake/orrim/orrimTargets.cmake)
        if(NOT EXISTS ${file})
            fail("${file} is not installed")
        endif()
    endforeach()
    math(EXPR next_major "${version_MAJOR} + 1")
    set(cases
        "${version}:TRUE"
        "${version_MAJOR}:TRUE"
        "${version_MAJOR}.0:TRUE"
        "${next_major}.0:FALSE")
    if(version_MAJOR GREATER 0)
        math(EXPR previous_major "${version_MAJOR} - 1")
        list(APPEND cases "${previous_major}.0:FALSE")
    endif()
    if(version_MINOR GREATER 0 OR version_PATCH GREATER 0)
        math(EXPR newer_minor "${version_MINOR} + 1")
        list(APPEND cases "${version_MAJOR}.${newer_minor}:FALSE")
    endif()
    foreach(case IN LISTS cases)
        string(REPLACE ":" ";" case "${case}")
        list(GET case 0 wanted)
        list(GET case 1 expected)
        package_accepts(${version_file} ${wanted} accepted)
        if(NOT accepted STREQUAL expected)
            fail("the package of ${version} answers ${accepted} to a request for ${wanted}")
        endif()
    endforeach()
    package_version(${version_file} package)
    if(NOT package STREQUAL version)
        fail("the CMake package says ${package}, the header ${version}")
    endif()

    set(packages orrim orrim-messages)
    if(CONNECTIONS)
        list(APPEND packages orrim-connections)
    endif()
    foreach(package IN LISTS packages)
        set(pc ${libdir}/pkgconfig/${package}.pc)
        if(NOT EXISTS ${pc})
            fail("${pc} is not installed")
        endif()
        file(STRINGS ${pc} pc_version REGEX "^Version: ")
        if(NOT pc_version STREQUAL "Version: ${version}")
            fail("${package}.pc says '${pc_version}', the header ${version}")
        endif()
    endforeach()
    message(STATUS "install check: ${version}, both SONAMEs, package and pkg-config files agree")
endfunction()

# A version file answers in the variables it sets; a function scope keeps
# them from leaking between requests. CMAKE_SIZEOF_VOID_P stays unset, which
# skips the file's architecture test.
function(package_accepts version_file wanted output)
    set(PACKAGE_FIND_VERSION ${wanted})
    string(REPLACE "." ";" parts "${wanted}.0.0")
    list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
    list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
    list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)
    include(${version_file})
    if(PACKAGE_VERSION_COMPATIBLE AND NOT PACKAGE_VERSION_UNSUITABLE)
        set(${output} TRUE PARENT_SCOPE)
    else()
        set(${output} FALSE PARENT_SCOPE)
    endif()
endfunction()

function(package_version version_file output)
    set(PACKAGE_FIND_VERSION 0)
    include(${version_file})
    set(${output} ${PACKAGE_VERSION} PARENT_SCOPE)
endfunction()

# Builds SOURCE_DIR/c/SOURCE with the flags pkg-config gives for PACKAGE,
# and runs it. With ALONE_WITH_AS_NEEDED the flags follow -Wl,--as-needed,
# the program must name liborrim_messages and not liborrim among its NEEDED
# entries (it calls no core function), and it runs without
# LD_LIBRARY_PATH: only liborrim_messages's own RUNPATH can lead the loader
# to the core.
function(check_c_consumer package source)
    cmake_parse_arguments(PARSE_ARGV 2 arg "ALONE_WITH_AS_NEEDED" "" "")
    set(as_needed "")
    set(run_env "")
    if(arg_ALONE_WITH_AS_NEEDED)
        set(as_needed -Wl,--as-needed)
        set(run_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
    endif()
    if(NOT PKG_CONFIG)
        fail("pkg-config was not found; tools/ci/install_dependencies.sh installs it")
    endif()
    read_header_version()
    set(env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig)
    run(${env} ${PKG_CONFIG} --modversion ${package})
    string(STRIP "${run_output}" modversion)
    if(NOT modversion STREQUAL version)
        fail("pkg-config says ${modversion} for ${package}, the header ${version}")
    endif()
    run(${env} ${PKG_CONFIG} --cflags --libs ${package})
    string(STRIP "${run_output}" flags)
    string(FIND " ${flags} " " -I${includedir} " include_at)
    string(FIND " ${flags} " " -L${libdir} " library_at)
    if(include_at EQUAL -1 OR library_at EQUAL -1)
        fail("pkg-config flags '${flags}' do not point into ${PREFIX}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    get_filename_component(program ${source} NAME_WE)
    set(program ${WORK_DIR}/${program})
    run(${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror ${SOURCE_DIR}/c/${source}
        ${as_needed} ${flags} -Wl,-rpath,${libdir} -o ${program})
    if(arg_ALONE_WITH_AS_NEEDED)
        run(${READELF} -d ${program})
        if(NOT run_output MATCHES "\\[liborrim_messages\\.so\\.${version_MAJOR}\\]"
           OR run_output MATCHES "\\[liborrim\\.so\\.")
            fail("${source} should need liborrim_messages alone:\n${run_output}")
        endif()
    endif()
    run(${run_env} ${emulator} ${program})
    message(STATUS "${run_output}")
endfunction()

function(check_cpp_consumer)
    read_header_version()
    set(build ${WORK_DIR}/cpp)
    set(cross "")
    if(TOOLCHAIN_FILE)
        # The toolchain looks for packages under its roots only: the prefix
        # becomes one.
        set(cross -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_FIND_ROOT_PATH=${PREFIX})
    endif()
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cpp -B ${build} -G ${GENERATOR}
        -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
        -DCMAKE_PREFIX_PATH=${PREFIX}
        ${cross}
        -DORRIM_EXPECTED_VERSION=${version_MAJOR}.${version_MINOR}
        -DORRIM_WITH_CONNECTIONS=${CONNECTIONS})
    # Only the installed package may have been found.
    file(STRINGS ${build}/CMakeCache.txt found REGEX "^orrim_DIR:")
    if(NOT found STREQUAL "orrim_DIR:PATH=${libdir}/cmake/orrim")
        fail("the consumer found '${found}', not the package in ${PREFIX}")
    endif()
    run(${CMAKE_COMMAND} --build ${build})
    run(${emulator} ${build}/consumer_cpp)
    message(STATUS "${run_output}")
    if(CONNECTIONS)
        run(${emulator} ${build}/consumer_connections_cpp)
        message(STATUS "${run_output}")
    endif()
endfunction()

if(STEP STREQUAL "install")
    file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR})
    foreach(component orrim_runtime orrim_development)
        run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component ${component})
    endforeach()
elseif(STEP STREQUAL "layout")
    check_layout()
elseif(STEP STREQUAL "consumers")
    file(REMOVE_RECURSE ${WORK_DIR})
    file(MAKE_DIRECTORY ${WORK_DIR})
    check_c_consumer(orrim consumer.c)
    check_c_consumer(orrim-messages consumer_messages.c)
    check_c_consumer(orrim-messages consumer_messages_alone.c ALONE_WITH_AS_NEEDED)
    if(CONNECTIONS)
        check_c_consumer(orrim-connections consumer_connections.c)
    endif()
    check_cpp_consumer()
else()
    fail("unknown STEP '${STEP}'")
endif()
