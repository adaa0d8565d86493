# Decodes a capture of the connection layer with tshark and orrim.lua and
# checks every datagram's connection fields, its messages and refusals, and
# its Info column against what the library itself said it sent. The port
# preference and Decode As must decode every datagram so; the heuristic
# every one the library sends (and none of those it drops for their form);
# without either, the connection layer is not decoded at all.
#
#   cmake -DTSHARK=<tshark or empty> -DLUA=<orrim.lua> -DMAKER=<orrim-make-connections>
#         -DWORK=<directory> [-DEMULATOR=<emulator|its|arguments>] -P check_connections.cmake
if(NOT TSHARK)
    message("tshark not found: skipped (install it, e.g. with tools/ci/install_dependencies.sh)")
    return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/make_capture.cmake)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(capture "${WORK}/connections.pcap")
make_capture("${capture}" "${WORK}/connections.expect")

set(fields orrim_connections.kind orrim_connections.version orrim_connections.application_id
           orrim_connections.nonce orrim_connections.stamp orrim_connections.mac
           orrim_connections.session orrim_connections.reason orrim_connections.refusal
           orrim.message.length orrim.refusal _ws.col.Info)
set(field_options)
foreach(field IN LISTS fields)
    list(APPEND field_options -e ${field})
endforeach()

function(run_tshark output)
    execute_process(COMMAND "${TSHARK}" -n -r "${capture}" -X "lua_script:${LUA}" ${ARGN}
                    RESULT_VARIABLE status OUTPUT_FILE "${output}" ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR err MATCHES "Lua|lua_|[Ee]rror")
        message(FATAL_ERROR "tshark failed (${status}):\n${err}")
    endif()
endfunction()

# Each decoded line must equal the expected one but in its last column,
# which must hold the expected last column (a part of the Info column).
# With DROPPED, the lines of datagrams the library drops for their form
# must decode as nothing.
function(check_decoding name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "DROPPED" "" "OPTIONS")
    run_tshark("${WORK}/${name}.tsv" ${arg_OPTIONS} -T fields -E separator=/t -E aggregator=,
               -E occurrence=a ${field_options})
    file(STRINGS "${WORK}/connections.expect" expected ENCODING UTF-8)
    file(STRINGS "${WORK}/${name}.tsv" decoded ENCODING UTF-8)
    list(LENGTH expected expected_count)
    list(LENGTH decoded decoded_count)
    if(NOT expected_count EQUAL decoded_count)
        message(FATAL_ERROR "${name}: ${expected_count} datagrams written, ${decoded_count} decoded")
    endif()
    math(EXPR last "${expected_count} - 1")
    foreach(i RANGE ${last})
        list(GET expected ${i} want)
        list(GET decoded ${i} got)
        math(EXPR frame "${i} + 1")
        string(REGEX MATCH "^(.*)\t([^\t]*)$" _ "${want}")
        set(want_fields "${CMAKE_MATCH_1}")
        set(want_info "${CMAKE_MATCH_2}")
        string(REGEX MATCH "^(.*)\t([^\t]*)$" _ "${got}")
        set(got_fields "${CMAKE_MATCH_1}")
        set(got_info "${CMAKE_MATCH_2}")
        if(arg_DROPPED AND want MATCHES "\\[refused: ")
            if(got_fields MATCHES "[^\t]")
                message(FATAL_ERROR "${name}, frame ${frame}: dropped by the library, yet decoded as '${got}'")
            endif()
            continue()
        endif()
        string(FIND "${got_info}" "${want_info}" at)
        if(NOT want_fields STREQUAL got_fields OR at EQUAL -1)
            message(FATAL_ERROR "${name}, frame ${frame}:\n  the library says '${want}'\n  tshark prints    '${got}'")
        endif()
    endforeach()
    message("${name}: tshark decodes ${expected_count} datagrams as the library sent them")
endfunction()

check_decoding(port OPTIONS -o orrim_connections.udp_port:40000)
check_decoding(decode_as OPTIONS -d udp.port==40000,orrim_connections)
check_decoding(heuristic DROPPED OPTIONS -o orrim.udp_port:0 -o orrim_connections.heuristic:TRUE)

# Every refusal is also an expert item of the Malformed group, and only they are.
set(port_option -o orrim_connections.udp_port:40000)
run_tshark("${WORK}/refused.txt" ${port_option} -Y "orrim_connections.refusal || orrim.refusal"
           -T fields -e frame.number)
run_tshark("${WORK}/malformed.txt" ${port_option}
           -Y "_ws.expert.group == \"Malformed\" && orrim_connections" -T fields -e frame.number)
file(READ "${WORK}/refused.txt" refused)
file(READ "${WORK}/malformed.txt" malformed)
if(NOT refused STREQUAL malformed)
    message(FATAL_ERROR "frames with a refusal and frames with a Malformed expert item differ")
endif()

# Without the preference the port is the orrim datagram dissector's, and
# nothing is read as the connection layer.
run_tshark("${WORK}/plain.txt" -Y orrim_connections -T fields -e frame.number)
file(READ "${WORK}/plain.txt" plain)
if(NOT plain STREQUAL "")
    message(FATAL_ERROR "the connection layer decoded without a preference: frames ${plain}")
endif()
