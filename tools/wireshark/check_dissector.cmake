# Makes a capture, decodes it with tshark and orrim.lua, and has
# orrim-capture-check compare tshark's fields with the library's readers.
#
#   cmake -DTSHARK=<tshark or empty> -DLUA=<orrim.lua> -DCHECK=<orrim-capture-check>
#         -DWORK=<directory> [-DTSHARK_ARGS=a|b] [-DCHECK_ARGS=a|b]
#         (-DMAKER=<orrim-make-malformed> | -DSOAK=<orrim-soak> -DSOAK_ARGS=a|b -DSOAK_EXIT=N)
#         [-DEMULATOR=<emulator|its|arguments>] -P check_dissector.cmake
#
# EMULATOR runs a cross build's programs; tshark runs on the build machine.
if(NOT TSHARK)
    message("tshark not found: skipped (install it, e.g. with tools/ci/install_dependencies.sh)")
    return()
endif()

string(REPLACE "|" ";" tshark_args "${TSHARK_ARGS}")
string(REPLACE "|" ";" check_args "${CHECK_ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(capture "${WORK}/capture.pcap")

if(DEFINED MAKER)
    include(${CMAKE_CURRENT_LIST_DIR}/make_capture.cmake)
    make_capture("${capture}" "${WORK}/capture.expect")
    list(APPEND check_args --expect "${WORK}/capture.expect")
else()
    string(REPLACE "|" ";" soak_args "${SOAK_ARGS}")
    execute_process(COMMAND ${emulator} "${SOAK}" ${soak_args} --pcap "${capture}" --json "${WORK}/run.json"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status STREQUAL "${SOAK_EXIT}")
        message(FATAL_ERROR "orrim-soak exited with ${status}, expected ${SOAK_EXIT}\n${out}${err}")
    endif()
    # The capture must hold every datagram the link delivered.
    file(READ "${WORK}/run.json" json)
    string(JSON to_server GET "${json}" link client_to_server delivered)
    string(JSON to_client GET "${json}" link server_to_client delivered)
    math(EXPR delivered "${to_server} + ${to_client}")
    list(APPEND check_args --records ${delivered})
endif()

set(fields udp.srcport udp.dstport orrim.kind orrim.sequence orrim.ack orrim.ack_bits orrim.acked
           orrim.fragment_id orrim.fragment_count orrim.payload_length orrim.refusal)
set(field_options)
foreach(field IN LISTS fields)
    list(APPEND field_options -e ${field})
endforeach()

# Runs tshark on the capture with the dissector; a Lua error is a failure
# even though tshark itself goes on.
function(run_tshark output)
    execute_process(COMMAND "${TSHARK}" -n -r "${capture}" -X "lua_script:${LUA}" ${tshark_args}
                            ${ARGN}
                    RESULT_VARIABLE status OUTPUT_FILE "${output}" ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR err MATCHES "Lua|lua_|[Ee]rror")
        message(FATAL_ERROR "tshark failed (${status}):\n${err}")
    endif()
endfunction()

run_tshark("${WORK}/fields.tsv" -T fields -E separator=/t "-E" "aggregator=|" -E occurrence=a
           ${field_options})
execute_process(COMMAND ${emulator} "${CHECK}" "${capture}" "${WORK}/fields.tsv" ${check_args}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "tshark and the library disagree; see ${WORK}")
endif()

# Every refusal is also an expert item of the Malformed group, and only they are.
run_tshark("${WORK}/refused.txt" -Y orrim.refusal -T fields -e frame.number)
run_tshark("${WORK}/malformed.txt" -Y "_ws.expert.group == \"Malformed\" && orrim" -T fields
           -e frame.number)
file(READ "${WORK}/refused.txt" refused)
file(READ "${WORK}/malformed.txt" malformed)
if(NOT refused STREQUAL malformed)
    message(FATAL_ERROR "frames with orrim.refusal and frames with a Malformed expert item differ")
endif()
