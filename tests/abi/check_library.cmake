cmake_minimum_required(VERSION 3.25)

# Reads a built shared object and fails on a wrong SONAME, a NEEDED entry
# beyond the C library (and libm), a name declared in the public header that
# is not exported, or an exported name that the header does not declare.
#
# Inputs: LIBRARY, C_PROGRAM, HEADER, SONAME, SANITIZED, MIN_DECLARED;
# READELF and NM, the target's binutils (a cross build's nm may not read the
# build machine's objects, nor the build machine's nm a cross build's), plain
# readelf and nm when not given. For a library built on the core, also CORE:
# the files of the orrim libraries it is built on (a list). Their NEEDED
# entries are then allowed as well, and every symbol the library
# leaves undefined must be exported by one of them or versioned by the C
# library. A library built on another project's too names it by two
# regular expressions: OTHER_NEEDED, its NEEDED entry, and OTHER_SYMBOLS,
# the names it provides.

if(NOT READELF)
    set(READELF readelf)
endif()
if(NOT NM)
    set(NM nm)
endif()

function(fail message)
    message(FATAL_ERROR "library check: ${message}")
endfunction()

function(read_tool output)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        fail("'${ARGN}' failed: ${err}")
    endif()
    set(${output} "${text}" PARENT_SCOPE)
endfunction()

function(needed_entries file output)
    read_tool(dynamic ${READELF} -d ${file})
    string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" lines "${dynamic}")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE ".*\\[([^]]+)\\].*" "\\1" name "${line}")
        list(APPEND names ${name})
    endforeach()
    set(${output} "${names}" PARENT_SCOPE)
endfunction()

# SONAME
read_tool(dynamic ${READELF} -d ${LIBRARY})
string(REGEX MATCH "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]" _ "${dynamic}")
if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
    fail("SONAME is '${CMAKE_MATCH_1}', expected '${SONAME}'")
endif()

# NEEDED: the C library only; sanitizer builds also need their runtimes.
set(allowed libc.so.6 libm.so.6)
foreach(core_file IN LISTS CORE)
    read_tool(core_dynamic ${READELF} -d ${core_file})
    string(REGEX MATCH "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]" _ "${core_dynamic}")
    list(APPEND allowed ${CMAKE_MATCH_1})
endforeach()
needed_entries(${LIBRARY} needed)
foreach(name IN LISTS needed)
    if(name IN_LIST allowed)
        continue()
    endif()
    if(OTHER_NEEDED AND name MATCHES "${OTHER_NEEDED}")
        continue()
    endif()
    if(SANITIZED AND name MATCHES "^lib(asan|ubsan|lsan|stdc\\+\\+|gcc_s)\\.so")
        continue()
    endif()
    fail("unexpected NEEDED entry ${name} (all: ${needed})")
endforeach()

# A C program that links the library pulls in no C++ runtime.
if(NOT SANITIZED)
    needed_entries(${C_PROGRAM} program_needed)
    foreach(name IN LISTS program_needed)
        if(name MATCHES "stdc\\+\\+|libc\\+\\+|gcc_s")
            fail("the C program needs ${name}")
        endif()
    endforeach()
endif()

# Exported names against the header's ORRIM_API declarations.
file(READ ${HEADER} header_text)
# A semicolon would split a CMake list, so declarations are matched up to
# the name alone: functions by their parenthesis, variables by "extern".
string(REGEX MATCHALL "ORRIM_API[^;(]*[ *]orrim_[a-z0-9_]+[ ]*\\(" functions "${header_text}")
string(REGEX MATCHALL "ORRIM_API extern [a-z0-9_]+ orrim_[a-z0-9_]+" variables "${header_text}")
set(declared "")
foreach(declaration IN LISTS functions variables)
    string(REGEX REPLACE ".*[ *](orrim_[a-z0-9_]+)[ (]*$" "\\1" name "${declaration}")
    list(APPEND declared ${name})
endforeach()
list(REMOVE_DUPLICATES declared)
list(LENGTH declared declared_count)
if(declared_count LESS MIN_DECLARED)
    fail("found only ${declared_count} declarations in ${HEADER}")
endif()

read_tool(symbols ${NM} -D --defined-only ${LIBRARY})
string(REGEX MATCHALL "[^\n]+" symbol_lines "${symbols}")
set(exported "")
foreach(line IN LISTS symbol_lines)
    string(REGEX MATCH "^[0-9a-fA-F]* *([A-Za-z]) (.+)$" _ "${line}")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    # AddressSanitizer adds its own marker for each exported global.
    if(SANITIZED AND name MATCHES "^__odr_asan")
        continue()
    endif()
    if(name MATCHES "^_Z")
        fail("mangled C++ name exported: ${name}")
    endif()
    if(NOT name MATCHES "^orrim_")
        fail("foreign export: ${name} (${kind})")
    endif()
    list(APPEND exported ${name})
endforeach()

foreach(name IN LISTS declared)
    if(NOT name IN_LIST exported)
        fail("${name} is declared in the header but not exported")
    endif()
endforeach()
foreach(name IN LISTS exported)
    if(NOT name IN_LIST declared)
        fail("${name} is exported but not declared in the header")
    endif()
endforeach()

# The symbols left for others to define: the core's exports, or the C
# library's versioned names (weak references of the start files aside).
if(CORE)
    if(NOT SANITIZED)
        set(core_symbols "")
        foreach(core_file IN LISTS CORE)
            read_tool(core_file_symbols ${NM} -D --defined-only ${core_file})
            string(APPEND core_symbols "${core_file_symbols}")
        endforeach()
        read_tool(undefined ${NM} -D --undefined-only ${LIBRARY})
        string(REGEX MATCHALL "[^\n]+" undefined_lines "${undefined}")
        foreach(line IN LISTS undefined_lines)
            string(REGEX MATCH "([A-Za-z]) ([^ ]+)$" _ "${line}")
            set(kind ${CMAKE_MATCH_1})
            set(name ${CMAKE_MATCH_2})
            if(kind STREQUAL "w" OR name MATCHES "@GLIBC_[0-9.]+$")
                continue()
            endif()
            if(OTHER_SYMBOLS AND name MATCHES "${OTHER_SYMBOLS}")
                continue()
            endif()
            if(NOT name MATCHES "^orrim_" OR NOT core_symbols MATCHES " [TDB] ${name}\n")
                fail("undefined symbol ${name} is neither orrim's nor the C library's")
            endif()
        endforeach()
        message(STATUS "library check: every undefined symbol is orrim's, the C library's or named by OTHER_SYMBOLS")
    endif()
    message(STATUS "library check: SONAME ${SONAME}, NEEDED ${needed}, ${declared_count} names exported")
    return()
endif()

if(NOT "orrim_assert_function" IN_LIST exported)
    fail("the variable orrim_assert_function is not exported")
endif()
string(REGEX MATCH "[^\n]* orrim_assert_function\n" assert_line "${symbols}\n")
if(NOT assert_line MATCHES " [BDG] orrim_assert_function")
    fail("orrim_assert_function is not a data symbol: ${assert_line}")
endif()

message(STATUS "library check: SONAME ${SONAME}, NEEDED ${needed}, ${declared_count} names exported")
