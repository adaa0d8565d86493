# For the decoding checks: runs MAKER, a program of the library's (through
# EMULATOR in a cross build), which writes a capture and what the library
# said each of its datagrams carried, and stops the check when it fails.
function(make_capture capture expect)
    string(REPLACE "|" ";" emulator "${EMULATOR}")
    execute_process(COMMAND ${emulator} "${MAKER}" "${capture}" "${expect}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        get_filename_component(maker "${MAKER}" NAME)
        message(FATAL_ERROR "${maker} failed (${status})\n${out}${err}")
    endif()
endfunction()
