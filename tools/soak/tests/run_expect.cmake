# Runs one orrim-soak command and checks its exit status and output; CTest's
# own PASS_REGULAR_EXPRESSION would ignore the exit status.
#
#   cmake -DSOAK=<tool> [-DEMULATOR=<emulator|its|arguments>] -DARGS="--a|--b|value"
#         -DEXIT=<status> [-DMATCH=<regex on stdout and stderr>] [-DNOMATCH=<regex>]
#         [-DFILE=<file the run writes> -DFILE_MATCH=<regex on it>]
#         [-DJSON_FIELDS="key.key=json|..."] [-DSAME_JSON=ON] -P run_expect.cmake
#
# NOMATCH must not appear in the output (a refusal "before the run" prints
# no report). FILE is removed first, so that a stale one cannot pass.
# JSON_FIELDS are checked in FILE: each dotted key must hold the JSON text
# given (a string with its quotes). With SAME_JSON the command runs twice,
# each time with its own --json file, and the two files must be identical.
# EMULATOR runs the tool: a cross build's emulator, after any command the
# test runs it under (prlimit).
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(run_once json_file out_var)
    set(extra)
    if(json_file)
        set(extra --json "${json_file}")
    endif()
    execute_process(COMMAND ${emulator} "${SOAK}" ${args} ${extra}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status STREQUAL "${EXIT}")
        message(FATAL_ERROR "exit status ${status}, expected ${EXIT}\n${out}\n${err}")
    endif()
    if(DEFINED MATCH AND NOT "${out}${err}" MATCHES "${MATCH}")
        message(FATAL_ERROR "output does not match '${MATCH}'\n${out}\n${err}")
    endif()
    if(DEFINED NOMATCH AND "${out}${err}" MATCHES "${NOMATCH}")
        message(FATAL_ERROR "output matches '${NOMATCH}'\n${out}\n${err}")
    endif()
    set(${out_var} "${out}${err}" PARENT_SCOPE)
endfunction()

if(SAME_JSON)
    set(first "${CMAKE_CURRENT_BINARY_DIR}/soak_first.json")
    set(second "${CMAKE_CURRENT_BINARY_DIR}/soak_second.json")
    run_once("${first}" ignored)
    run_once("${second}" ignored)
    file(READ "${first}" first_text)
    file(READ "${second}" second_text)
    if(NOT first_text STREQUAL second_text)
        message(FATAL_ERROR "two runs with one seed wrote different JSON")
    endif()
    if(NOT first_text MATCHES "\"ok\": true")
        message(FATAL_ERROR "the JSON does not report a verified run")
    endif()
else()
    if(DEFINED FILE)
        file(REMOVE "${FILE}")
    endif()
    run_once("" ignored)
endif()

if(DEFINED FILE_MATCH)
    file(READ "${FILE}" written)
    if(NOT written MATCHES "${FILE_MATCH}")
        message(FATAL_ERROR "${FILE} does not match '${FILE_MATCH}'")
    endif()
endif()

# Each field: the dotted path to a key, '=', and the JSON text it must hold.
if(DEFINED JSON_FIELDS)
    file(READ "${FILE}" json)
    string(REPLACE "|" ";" fields "${JSON_FIELDS}")
    foreach(field IN LISTS fields)
        string(FIND "${field}" "=" at)
        string(SUBSTRING "${field}" 0 ${at} path)
        math(EXPR value_at "${at} + 1")
        string(SUBSTRING "${field}" ${value_at} -1 expected)
        string(REPLACE "." ";" keys "${path}")
        string(JSON type ERROR_VARIABLE missing TYPE "${json}" ${keys})
        if(missing)
            message(FATAL_ERROR "${FILE}: no key ${path}")
        endif()
        string(JSON value GET "${json}" ${keys})
        if(type STREQUAL "STRING")
            set(value "\"${value}\"")
        elseif(type STREQUAL "NULL")
            set(value "null")
        elseif(type STREQUAL "BOOLEAN")
            string(REPLACE "ON" "true" value "${value}")
            string(REPLACE "OFF" "false" value "${value}")
        endif()
        if(NOT value STREQUAL expected)
            message(FATAL_ERROR "${FILE}: ${path} is ${value}, expected ${expected}")
        endif()
    endforeach()
endif()
