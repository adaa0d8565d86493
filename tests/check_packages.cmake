cmake_minimum_required(VERSION 3.25)

# Builds the Debian packages of debian/ from a copy of SOURCE_DIR with
# dpkg-buildpackage (the test suite included, as dh_auto_test runs it,
# unless DEB_BUILD_OPTIONS says nocheck; the source package too, for
# lintian to read debian/), then checks what each binary package
# holds: every file belongs to the package that should carry it, the
# runtime packages have the library under its full version with the SONAME
# link and their symbols files, -dev the headers, the unversioned links,
# the .pc files and the CMake package, and each package depends on what it
# needs. The unpacked packages then pass the install tree's own checks
# (consumer/check_install.cmake: layout, and the pkg-config and
# find_package consumers), orrim-soak runs from them, and lintian, when
# installed, reports on them and fails the test on an error.
#
# Prints "packages check skipped" and stops when dpkg-buildpackage,
# debhelper or a build dependency is missing.
#
# Inputs: SOURCE_DIR, WORK_DIR (emptied first); for the consumers
# C_COMPILER, CXX_COMPILER, GENERATOR, MAKE_PROGRAM, PKG_CONFIG, READELF.

function(fail message)
    message(FATAL_ERROR "packages check: ${message}")
endfunction()

function(skip message)
    message(STATUS "packages check skipped: ${message}")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/support/run_command.cmake)

find_program(DPKG_BUILDPACKAGE dpkg-buildpackage)
find_program(DH dh)
find_program(LINTIAN lintian)
if(NOT DPKG_BUILDPACKAGE)
    skip("dpkg-buildpackage not found (dpkg-dev; tools/ci/install_dependencies.sh installs it)")
    return()
endif()
if(NOT DH)
    skip("dh not found (debhelper; tools/ci/install_dependencies.sh installs it)")
    return()
endif()
execute_process(COMMAND dpkg-checkbuilddeps WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    string(STRIP "${out}${err}" unmet)
    skip("${unmet}")
    return()
endif()

# The copy: the sources as a clone has them, without build trees.
set(tree ${WORK_DIR}/orrim)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${tree})
string(REGEX REPLACE "([][+.*()^$])" "\\\\\\1" source_pattern "${SOURCE_DIR}")
file(COPY ${SOURCE_DIR}/ DESTINATION ${tree}
    REGEX "^${source_pattern}/(build|\\.git|\\.cache|obj-[^/]*|compile_commands\\.json)$" EXCLUDE)

string(TIMESTAMP began "%s")
set(log ${WORK_DIR}/build.log)
execute_process(COMMAND ${DPKG_BUILDPACKAGE} -uc -us -jauto
    WORKING_DIRECTORY ${tree} RESULT_VARIABLE status OUTPUT_FILE ${log} ERROR_FILE ${log})
string(TIMESTAMP ended "%s")
math(EXPR seconds "${ended} - ${began}")
if(NOT status EQUAL 0)
    file(STRINGS ${log} lines)
    list(LENGTH lines count)
    math(EXPR from "${count} > 80 ? ${count} - 80 : 0")
    list(SUBLIST lines ${from} -1 tail)
    list(JOIN tail "\n" tail)
    fail("dpkg-buildpackage failed (${status}) after ${seconds} s; the end of ${log}:\n${tail}")
endif()
message(STATUS "packages check: dpkg-buildpackage took ${seconds} s (log: ${log})")

run(dpkg-parsechangelog -l ${tree}/debian/changelog -S Version)
string(STRIP "${run_output}" version)
run(dpkg-architecture -qDEB_HOST_ARCH)
string(STRIP "${run_output}" arch)
run(dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${run_output}" multiarch)
set(lib usr/lib/${multiarch})
string(REGEX MATCH "^[0-9]+" major "${version}")

# What each package must hold (a trailing "@" marks a symbolic link), and
# the patterns of what it may hold beside it: anything else is misplaced.
set(runtime_libraries orrim orrim_messages orrim_connections)
set(packages liborrim1 liborrim-messages1 liborrim-connections1 liborrim-dev orrim-tools)
foreach(library IN LISTS runtime_libraries)
    string(REPLACE "_" "-" package lib${library}${major})
    set(${package}_holds ${lib}/lib${library}.so.${version} ${lib}/lib${library}.so.${major}@)
    set(${package}_may "^${lib}/lib${library}\\.so\\.${major}(\\.[0-9]+)*$")
    list(APPEND dev_links ${lib}/lib${library}.so@)
endforeach()
set(liborrim-dev_holds
    usr/include/orrim.h usr/include/orrim.hpp
    usr/include/orrim_messages.h usr/include/orrim_messages.hpp
    usr/include/orrim_connections.h usr/include/orrim_connections.hpp
    ${dev_links}
    ${lib}/pkgconfig/orrim.pc ${lib}/pkgconfig/orrim-messages.pc
    ${lib}/pkgconfig/orrim-connections.pc
    ${lib}/cmake/orrim/orrimConfig.cmake ${lib}/cmake/orrim/orrimConfigVersion.cmake
    ${lib}/cmake/orrim/orrimTargets.cmake)
set(liborrim-dev_may
    "^usr/include/orrim[a-z_]*\\.h(pp)?$"
    "^${lib}/liborrim[a-z_]*\\.so$"
    "^${lib}/pkgconfig/orrim[a-z-]*\\.pc$"
    "^${lib}/cmake/orrim/orrim[A-Za-z-]*\\.cmake$")
set(orrim-tools_holds
    usr/bin/orrim-soak ${lib}/wireshark/plugins/orrim.lua usr/share/man/man1/orrim-soak.1.gz)
set(orrim-tools_may "^usr/bin/orrim-soak$" "^${lib}/wireshark/plugins/orrim\\.lua$"
    "^usr/share/man/man1/orrim-soak\\.1\\.gz$")

# What each depends on (regular expressions on the Depends field).
set(liborrim-messages1_needs "liborrim1 \\(>= ")
set(liborrim-connections1_needs "liborrim1 \\(>= " "liborrim-messages1 \\(>= "
    "libsodium[0-9]+ \\(>= ")
set(liborrim-dev_needs "libsodium-dev(,|$)")
foreach(package liborrim1 liborrim-messages1 liborrim-connections1)
    list(APPEND liborrim-dev_needs "${package} \\(= ${version}\\)")
endforeach()
set(orrim-tools_needs "liborrim-connections1 \\(>= ")

file(GLOB debs RELATIVE ${WORK_DIR} ${WORK_DIR}/*.deb)
set(root ${WORK_DIR}/root)
foreach(package IN LISTS packages)
    set(deb ${package}_${version}_${arch}.deb)
    if(NOT deb IN_LIST debs)
        fail("${deb} was not built (built: ${debs})")
    endif()
    list(REMOVE_ITEM debs ${deb} ${package}-dbgsym_${version}_${arch}.deb)
    set(deb ${WORK_DIR}/${deb})

    # The contents: "./path" per entry, "./link -> target" for links.
    run(dpkg-deb --contents ${deb})
    string(REPLACE "\n" ";" entries "${run_output}")
    set(held "")
    set(copyright FALSE)
    foreach(entry IN LISTS entries)
        if(NOT entry MATCHES "^([-dl])[^ ]* +[^ ]+ +[0-9]+ [^ ]+ [^ ]+ \\./([^ ]*)( -> .*)?$")
            continue()
        endif()
        set(kind ${CMAKE_MATCH_1})
        set(path ${CMAKE_MATCH_2})
        if(path STREQUAL "usr/share/doc/${package}/copyright")
            set(copyright TRUE)
        endif()
        # Every package may have its documents and its lintian overrides.
        if(kind STREQUAL "d"
           OR path MATCHES "^usr/share/(doc/${package}/|lintian/overrides/${package}$)")
            continue()
        endif()
        set(allowed FALSE)
        foreach(pattern IN LISTS ${package}_may)
            if(path MATCHES "${pattern}")
                set(allowed TRUE)
            endif()
        endforeach()
        if(NOT allowed)
            fail("${package} holds ${path}, which is none of its files")
        endif()
        if(kind STREQUAL "l")
            list(APPEND held ${path}@)
        else()
            list(APPEND held ${path})
        endif()
    endforeach()
    foreach(path IN LISTS ${package}_holds)
        if(NOT path IN_LIST held)
            string(REGEX REPLACE "@$" " (a symbolic link)" path "${path}")
            fail("${package} lacks ${path}; it holds: ${held}")
        endif()
    endforeach()
    if(NOT copyright)
        fail("${package} has no usr/share/doc/${package}/copyright")
    endif()

    run(dpkg-deb --field ${deb} Depends)
    string(STRIP "${run_output}" depends)
    foreach(need IN LISTS ${package}_needs)
        if(NOT depends MATCHES "${need}")
            fail("${package} depends on '${depends}', which lacks ${need}")
        endif()
    endforeach()
    if(package MATCHES "^lib.*[0-9]$")
        # A runtime package's symbols file: the programs built against it
        # depend on the version that brought each symbol they use.
        run(dpkg-deb --info ${deb} symbols)
        string(REPLACE "-" "_" library ${package})
        string(REGEX REPLACE "[0-9]+$" "" library ${library})
        if(NOT run_output MATCHES "^${library}\\.so\\.${major} ${package} #MINVER#\n")
            fail("${package}'s symbols file does not open with its SONAME:\n${run_output}")
        endif()
    endif()
    run(dpkg-deb --extract ${deb} ${root})
endforeach()
list(FILTER debs EXCLUDE REGEX "-dbgsym_")
if(debs)
    fail("packages that debian/control should not give were built: ${debs}")
endif()

# The unpacked tree as an installed one: the same checks as the install
# tree's, with pkg-config reading the .pc files (prefix /usr) under the
# unpacked root, system directories included.
set(install_check -DPREFIX=${root}/usr -DLIBDIR=lib/${multiarch} -DINCLUDEDIR=include
    -DCONNECTIONS=ON -DREADELF=${READELF} -DWORK_DIR=${WORK_DIR}/consumers)
run(${CMAKE_COMMAND} -DSTEP=layout ${install_check}
    -P ${CMAKE_CURRENT_LIST_DIR}/consumer/check_install.cmake)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_SYSROOT_DIR=${root} PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1
    PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
    ${CMAKE_COMMAND} -DSTEP=consumers ${install_check}
    -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer -DPKG_CONFIG=${PKG_CONFIG}
    -DC_COMPILER=${C_COMPILER} -DCXX_COMPILER=${CXX_COMPILER}
    -DGENERATOR=${GENERATOR} -DMAKE_PROGRAM=${MAKE_PROGRAM}
    -P ${CMAKE_CURRENT_LIST_DIR}/consumer/check_install.cmake)

# The packaged orrim-soak has no RUNPATH: it finds the packaged libraries
# where the loader looks.
run(${READELF} -d ${root}/usr/bin/orrim-soak)
if(run_output MATCHES "\\((RUNPATH|RPATH)\\)")
    fail("the packaged orrim-soak keeps a search path:\n${run_output}")
endif()
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/${lib}
    ${root}/usr/bin/orrim-soak --simulate --quiet --duration 1)

if(LINTIAN)
    execute_process(COMMAND ${LINTIAN} --display-info --fail-on error
        ${WORK_DIR}/orrim_${version}_${arch}.changes
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(STRIP "${out}" findings)
    if(findings STREQUAL "")
        set(findings "none")
    endif()
    message(STATUS "packages check: lintian's findings:\n${findings}")
    if(NOT status EQUAL 0)
        fail("lintian reports errors (${status}):\n${findings}\n${err}")
    endif()
else()
    message(STATUS "packages check: lintian not found, not run")
endif()

# The copy's build tree is large; the packages and the log stay.
file(REMOVE_RECURSE ${tree})
list(JOIN packages ", " names)
message(STATUS "packages check: ${names} ${version} hold their files")
