cmake_minimum_required(VERSION 3.25)

# Compares a built shared object with its ABI baseline in abi/ (STEP=compare),
# or writes that baseline from it (STEP=update). The baseline is abidw's
# dump of what the public headers declare: the exported functions and
# variables, their signatures and every record, typedef and callback type
# reachable from them, with the layout of each. Only the types declared in
# the headers of HEADERS_DIR count, so the library's internals may change
# freely.
#
# The comparison is abidiff's, and any status but 0 fails: besides 1 (error)
# and 2 (usage), 4 is a change of the ABI (a record that grew or a member
# whose type changed gives 4 alone) and 8 an incompatible one (a removed
# function). Functions and variables added are allowed (--no-added-syms),
# and the records that SUPPRESSIONS names, those versioned by struct_bytes,
# may gain fields at their end. abidiff's suppression lets through any
# change to such a record as soon as nothing was removed from it, a changed
# member type or a changed record inside it too; so a second comparison
# holds what the record had to the baseline: the library's dump with the
# record cut back to its baseline's members and size must match it exactly.
# docs/ABI.md has the policy.
#
# Inputs: STEP, LIBRARY, BASELINE, HEADERS_DIR, SUPPRESSIONS, ABIDW, ABIDIFF,
# WORK_DIR (compare: the library's dump); SKIP_REASON when this build is not
# one the baseline speaks for: compare then reports the test skipped, update
# refuses.

set(skip_marker "ABI check skipped")

# The same options for the dump and for the library's side of the
# comparison: the public types of the exported interfaces only.
set(public_interface --drop-private-types --exported-interfaces-only)
# The dump names no build directory, only header names: abidiff tells a
# public type from a private one by them.
set(dump_options --no-corpus-path --no-comp-dir-path --short-locs --type-id-style hash)

set(record_close "</class-decl>")
set(member_close "</data-member>")
string(LENGTH "${record_close}" record_close_length)
string(LENGTH "${member_close}" member_close_length)

function(fail message)
    message(FATAL_ERROR "ABI check: ${message}")
endfunction()

function(dump_library output)
    execute_process(
        COMMAND ${ABIDW} ${public_interface} --headers-dir ${HEADERS_DIR} ${dump_options}
                --out-file ${output} ${LIBRARY}
        ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        file(REMOVE ${output})
        fail("abidw exited with ${status} dumping ${LIBRARY}: ${errors}")
    endif()
endfunction()

# abidiff's status bits in words.
function(status_meanings status output)
    if(NOT status MATCHES "^[0-9]+$")
        set(${output} "abidiff did not run: ${status}" PARENT_SCOPE)
        return()
    endif()
    set(meanings "")
    foreach(bit_and_meaning IN ITEMS "1:abidiff failed" "2:wrong use of abidiff"
            "4:the ABI changed" "8:the change is incompatible")
        string(REPLACE ":" ";" pair "${bit_and_meaning}")
        list(GET pair 0 bit)
        list(GET pair 1 meaning)
        math(EXPR set_bit "${status} & ${bit}")
        if(set_bit)
            list(APPEND meanings "${meaning}")
        endif()
    endforeach()
    list(JOIN meanings ", " meanings)
    set(${output} "${meanings}" PARENT_SCOPE)
endfunction()

# Runs abidiff with the options that follow WHAT (a few words for the
# failure's message) and fails on any status but 0.
function(require_no_change what)
    execute_process(COMMAND ${ABIDIFF} ${ARGN}
                    OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(status EQUAL 0)
        return()
    endif()
    status_meanings("${status}" meanings)
    # The report may hold semicolons: one quoted argument keeps them.
    string(CONCAT text "abidiff exited with ${status} (${meanings}) comparing ${what}:\n"
           "${report}${errors}\n"
           "A change that the SONAME may keep (docs/ABI.md) is recorded with "
           "'cmake --build --preset default --target abi-baseline'. Any other needs a new SONAME.")
    fail("${text}")
endfunction()

# The definition of the record NAME in the dump TEXT, as its offset and
# length in the text; offset -1 when the dump has none.
function(find_record text name begin_output length_output)
    set(${begin_output} -1 PARENT_SCOPE)
    set(${length_output} 0 PARENT_SCOPE)
    set(opening "<class-decl name='${name}' ")
    set(searched 0)
    while(TRUE)
        string(SUBSTRING "${text}" ${searched} -1 rest)
        string(FIND "${rest}" "${opening}" found)
        if(found EQUAL -1)
            return()
        endif()
        math(EXPR begin "${searched} + ${found}")
        string(SUBSTRING "${rest}" ${found} -1 rest)
        string(FIND "${rest}" ">" tag_end)
        math(EXPR before_tag_end "${tag_end} - 1")
        string(SUBSTRING "${rest}" ${before_tag_end} 1 before)
        # A declaration alone closes its own tag.
        if(NOT before STREQUAL "/")
            string(FIND "${rest}" "${record_close}" close)
            math(EXPR length "${close} + ${record_close_length}")
            set(${begin_output} ${begin} PARENT_SCOPE)
            set(${length_output} ${length} PARENT_SCOPE)
            return()
        endif()
        math(EXPR searched "${begin} + ${tag_end}")
    endwhile()
endfunction()

# RECORD, a record's definition in a dump, cut back to its first COUNT data
# members and to SIZE bits.
function(cut_record record count size output)
    if(record MATCHES "<member-|<class-decl[^\n]*\n.*<(class|union|enum)-decl")
        fail("a versioned record holds more than data members, which this check does not read")
    endif()
    string(FIND "${record}" ">" tag_end)
    math(EXPR opening_length "${tag_end} + 1")
    string(SUBSTRING "${record}" 0 ${opening_length} kept)
    string(REGEX REPLACE " size-in-bits='[0-9]+'" " size-in-bits='${size}'" kept "${kept}")
    string(SUBSTRING "${record}" ${opening_length} -1 rest)
    set(taken 0)
    while(taken LESS count)
        string(FIND "${rest}" "${member_close}" close)
        if(close EQUAL -1)
            fail("a versioned record has fewer members than its baseline")
        endif()
        math(EXPR member_length "${close} + ${member_close_length}")
        string(SUBSTRING "${rest}" 0 ${member_length} member)
        string(APPEND kept "${member}")
        string(SUBSTRING "${rest}" ${member_length} -1 rest)
        math(EXPR taken "${taken} + 1")
    endwhile()
    set(${output} "${kept}\n    ${record_close}" PARENT_SCOPE)
endfunction()

# The members a versioned record had in the baseline, with their types,
# and its size, are the built library's: the library's dump with each such
# record cut back to them must match the baseline, with no suppression.
function(compare_versioned_records)
    file(STRINGS ${SUPPRESSIONS} name_lines REGEX "^[ \t]*name[ \t]*=")
    file(READ ${BASELINE} baseline_text)
    set(records "")
    foreach(line IN LISTS name_lines)
        string(REGEX REPLACE "^[ \t]*name[ \t]*=[ \t]*([A-Za-z0-9_]+).*$" "\\1" name "${line}")
        find_record("${baseline_text}" ${name} begin length)
        if(NOT begin EQUAL -1)
            list(APPEND records ${name})
        endif()
    endforeach()
    if(NOT records)
        return()
    endif()
    file(MAKE_DIRECTORY ${WORK_DIR})
    get_filename_component(name ${BASELINE} NAME)
    dump_library(${WORK_DIR}/${name})
    file(READ ${WORK_DIR}/${name} built_text)
    foreach(record_name IN LISTS records)
        find_record("${baseline_text}" ${record_name} begin length)
        string(SUBSTRING "${baseline_text}" ${begin} ${length} baseline_record)
        string(REGEX MATCHALL "<data-member " members "${baseline_record}")
        list(LENGTH members count)
        string(REGEX MATCH "size-in-bits='([0-9]+)'" _ "${baseline_record}")
        set(size ${CMAKE_MATCH_1})
        find_record("${built_text}" ${record_name} begin length)
        if(begin EQUAL -1)
            fail("${LIBRARY} no longer defines ${record_name}")
        endif()
        string(SUBSTRING "${built_text}" ${begin} ${length} built_record)
        cut_record("${built_record}" ${count} ${size} cut)
        string(SUBSTRING "${built_text}" 0 ${begin} before)
        math(EXPR after_begin "${begin} + ${length}")
        string(SUBSTRING "${built_text}" ${after_begin} -1 after)
        set(built_text "${before}${cut}${after}")
    endforeach()
    set(cut_dump ${WORK_DIR}/${name}.baseline-members)
    file(WRITE ${cut_dump} "${built_text}")
    list(JOIN records ", " record_list)
    require_no_change("the members of ${record_list} in the baseline ${BASELINE} \
with those of ${LIBRARY} (${cut_dump}: its dump, each of them cut back to its baseline's \
members and size; abidiff's suppression of their growth lets through changes to the members \
they had, which this comparison does not)"
        ${BASELINE} ${cut_dump} --no-added-syms)
endfunction()

function(compare_with_baseline)
    if(NOT EXISTS ${BASELINE})
        fail("no baseline ${BASELINE} for ${LIBRARY}: a new SONAME starts its own, \
written by the abi-baseline target (docs/ABI.md)")
    endif()
    # Without the header names every type would be taken for private and
    # every change filtered out.
    file(STRINGS ${BASELINE} located LIMIT_COUNT 1 REGEX " filepath='[^'/]+[.]h'")
    if(NOT located)
        fail("${BASELINE} holds no header locations: rewrite it with the abi-baseline target")
    endif()
    require_no_change("${LIBRARY} with its baseline ${BASELINE}"
        ${public_interface} --headers-dir2 ${HEADERS_DIR} --suppressions ${SUPPRESSIONS}
        --no-added-syms --fail-no-debug-info ${BASELINE} ${LIBRARY})
    compare_versioned_records()
    message(STATUS "ABI check: ${LIBRARY} keeps the ABI of ${BASELINE}")
endfunction()

function(update_baseline)
    get_filename_component(name ${BASELINE} NAME)
    set(dump ${BASELINE}.new)
    dump_library(${dump})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dump} ${BASELINE}
                    RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
    if(differs)
        file(RENAME ${dump} ${BASELINE})
        message(STATUS "ABI baseline: wrote ${name}")
    else()
        file(REMOVE ${dump})
        message(STATUS "ABI baseline: ${name} unchanged")
    endif()
    # The dump and the check must agree on what they read.
    compare_with_baseline()
endfunction()

if(STEP STREQUAL "compare")
    if(SKIP_REASON)
        message(STATUS "${skip_marker}: ${SKIP_REASON}")
        return()
    endif()
    compare_with_baseline()
elseif(STEP STREQUAL "update")
    if(SKIP_REASON)
        fail("the baseline is written only from a build it is checked against, \
and this one is not (${SKIP_REASON}): use the default preset")
    endif()
    update_baseline()
else()
    fail("STEP is '${STEP}', expected compare or update")
endif()
