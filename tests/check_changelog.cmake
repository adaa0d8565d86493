cmake_minimum_required(VERSION 3.25)

# Fails unless the newest section of CHANGELOG (the first "## x.y.z"
# heading) names the version of HEADER's ORRIM_VERSION_MAJOR, _MINOR,
# _PATCH and ORRIM_VERSION_STRING, so that a release cannot ship with its
# notes under an older version; with DEBIAN_CHANGELOG, also unless the
# newest entry there (its first line, "orrim (x.y.z) unstable; ...") names
# that version, so that the packages carry it too.
#
# Inputs: CHANGELOG, HEADER; DEBIAN_CHANGELOG (optional).

function(fail message)
    message(FATAL_ERROR "changelog check: ${message}")
endfunction()

file(STRINGS ${HEADER} lines REGEX "^#define ORRIM_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part IN ITEMS MAJOR MINOR PATCH)
    set(found "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^#define ORRIM_VERSION_${part} ([0-9]+)$")
            set(found ${CMAKE_MATCH_1})
        endif()
    endforeach()
    if(found STREQUAL "")
        fail("ORRIM_VERSION_${part} missing from ${HEADER}")
    endif()
    set(version_${part} ${found})
endforeach()
set(header_version ${version_MAJOR}.${version_MINOR}.${version_PATCH})
if(NOT lines MATCHES "ORRIM_VERSION_STRING \"${header_version}\"")
    fail("ORRIM_VERSION_STRING of ${HEADER} does not read \"${header_version}\"")
endif()

file(STRINGS ${CHANGELOG} headings REGEX "^## ")
if(NOT headings)
    fail("${CHANGELOG} has no \"## \" section")
endif()
list(GET headings 0 newest)
if(NOT newest MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+)( |$)")
    fail("the newest section, '${newest}', does not begin with a version x.y.z")
endif()
set(changelog_version ${CMAKE_MATCH_1})
if(NOT changelog_version STREQUAL header_version)
    fail("the newest section is ${changelog_version}, the header's version is ${header_version}")
endif()

# Each version has one section.
set(seen "")
foreach(heading IN LISTS headings)
    if(heading MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+)")
        if(CMAKE_MATCH_1 IN_LIST seen)
            fail("version ${CMAKE_MATCH_1} has two sections")
        endif()
        list(APPEND seen ${CMAKE_MATCH_1})
    endif()
endforeach()

if(DEFINED DEBIAN_CHANGELOG)
    # An epoch ("1:") or a Debian revision ("-1") would not be the header's
    # and is left out of the comparison; this package is native and has
    # neither.
    file(STRINGS ${DEBIAN_CHANGELOG} entries REGEX "^[^ \t]")
    if(NOT entries)
        fail("${DEBIAN_CHANGELOG} has no entry")
    endif()
    list(GET entries 0 newest_entry)
    if(NOT newest_entry MATCHES "^orrim \\(([0-9]+:)?([^)-]+)(-[^)]*)?\\) [^;]+; ")
        set(form "\"orrim (version) distribution; ...\"")
        fail("the newest entry of ${DEBIAN_CHANGELOG}, '${newest_entry}', is not ${form}")
    endif()
    set(debian_version ${CMAKE_MATCH_2})
    if(NOT debian_version STREQUAL header_version)
        set(versions "${debian_version}, the header's version is ${header_version}")
        fail("the newest entry of ${DEBIAN_CHANGELOG} is ${versions}")
    endif()
    message(STATUS "changelog check: newest section and Debian entry ${changelog_version}, "
                   "as the header")
else()
    message(STATUS "changelog check: newest section ${changelog_version}, as the header")
endif()
