# Decodes a capture of message traffic with tshark and orrim.lua and checks
# every datagram's messages (channels, ids, lengths) and refusal against what
# the library itself said they carried; without the messages preference, no
# message is decoded, and the connection layer's heuristic changes nothing.
#
#   cmake -DTSHARK=<tshark or empty> -DLUA=<orrim.lua> -DMAKER=<orrim-make-messages>
#         -DWORK=<directory> [-DEMULATOR=<emulator|its|arguments>] -P check_messages.cmake
if(NOT TSHARK)
    message("tshark not found: skipped (install it, e.g. with tools/ci/install_dependencies.sh)")
    return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/make_capture.cmake)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(capture "${WORK}/messages.pcap")
make_capture("${capture}" "${WORK}/messages.expect")

function(decode output)
    execute_process(COMMAND "${TSHARK}" -n -r "${capture}" -X "lua_script:${LUA}" ${ARGN}
                            -T fields -E separator=/t -E aggregator=, -E occurrence=a
                            -e orrim.message.channel -e orrim.message.id -e orrim.message.length
                            -e orrim.message_refusal
                    RESULT_VARIABLE status OUTPUT_FILE "${output}" ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR err MATCHES "Lua|lua_|[Ee]rror")
        message(FATAL_ERROR "tshark failed (${status}):\n${err}")
    endif()
endfunction()

decode("${WORK}/decoded.tsv" -o orrim.messages:TRUE)
file(STRINGS "${WORK}/messages.expect" expected)
file(STRINGS "${WORK}/decoded.tsv" decoded)
list(LENGTH expected expected_count)
list(LENGTH decoded decoded_count)
if(NOT expected_count EQUAL decoded_count)
    message(FATAL_ERROR "${expected_count} datagrams written, ${decoded_count} decoded")
endif()
math(EXPR last "${expected_count} - 1")
foreach(i RANGE ${last})
    list(GET expected ${i} want)
    list(GET decoded ${i} got)
    if(NOT want STREQUAL got)
        math(EXPR frame "${i} + 1")
        message(FATAL_ERROR "frame ${frame}: the library says '${want}', tshark '${got}'")
    endif()
endforeach()

# The connection layer's heuristic takes none of these datagrams: the
# port is orrim's, and the decoding the same.
decode("${WORK}/with_connections.tsv" -o orrim.messages:TRUE -o orrim_connections.heuristic:TRUE)
file(READ "${WORK}/decoded.tsv" decoded_text)
file(READ "${WORK}/with_connections.tsv" with_connections)
if(NOT decoded_text STREQUAL with_connections)
    message(FATAL_ERROR "with the connection layer's heuristic on, the messages decode otherwise")
endif()

# The preference is off by default: no message is decoded.
decode("${WORK}/plain.tsv")
file(READ "${WORK}/plain.tsv" plain)
if(plain MATCHES "[^\t\n]")
    message(FATAL_ERROR "messages decoded without the preference")
endif()
message("tshark decodes the messages of ${expected_count} datagrams as the library wrote them")
