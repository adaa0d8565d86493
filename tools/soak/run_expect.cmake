# Runs one orrim-soak command and checks its exit status and output; CTest's
# own PASS_REGULAR_EXPRESSION would ignore the exit status.
#
#   cmake -DSOAK=<tool> [-DEMULATOR=<emulator|its|arguments>] -DARGS="--a|--b|value"
#         -DEXIT=<status> [-DMATCH=<regex on stdout and stderr>] [-DSAME_JSON=ON]
#         -P run_expect.cmake
#
# With SAME_JSON the command runs twice, each time with its own --json file,
# and the two files must be identical. EMULATOR runs a cross build's tool.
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
    run_once("" ignored)
endif()
