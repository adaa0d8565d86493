# Takes the ```csharp block of README, compiles it with MCS against the
# binding in BINDING_DIR (Orrim.dll, Orrim.dll.config), runs it with MONO in
# WORK_DIR and compares what it prints with the README's ```text block.
#
# With RUNTIME_ONLY, the program runs with a library path that holds only
# the libraries' runtime files, liborrim*.so.1 as an installed libdir has
# them without the development package: the names in Orrim.dll.config must
# be what finds them. As a control, the same program without the config is
# expected to miss the libraries there.
#
#   cmake -DREADME=... -DMCS=... -DMONO=... -DBINDING_DIR=... -DWORK_DIR=...
#         [-DRUNTIME_ONLY=ON] -P readme_example.cmake
# ORRIM_LIBRARY_DIR (the environment) is the build's library folder.

foreach(variable IN ITEMS README MCS MONO BINDING_DIR WORK_DIR)
    if(NOT ${variable})
        message(FATAL_ERROR "readme_example.cmake: ${variable} is not set")
    endif()
endforeach()

# Sets <variable> to the text between the first ```<language> fence of
# <text> and the fence that closes it, and <variable>_after to the rest of
# <text> from that closing fence on.
function(fenced_block text language variable what)
    set(fence "```${language}\n")
    string(FIND "${text}" "${fence}" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "${README} has no ```${language} block${what}")
    endif()
    string(LENGTH "${fence}" fence_length)
    math(EXPR start "${start} + ${fence_length}")
    string(SUBSTRING "${text}" ${start} -1 rest)
    string(FIND "${rest}" "\n```" stop)
    if(stop EQUAL -1)
        message(FATAL_ERROR "${README}: the ```${language} block is not closed")
    endif()
    string(SUBSTRING "${rest}" 0 ${stop} block)
    string(SUBSTRING "${rest}" ${stop} -1 after)
    set(${variable} "${block}" PARENT_SCOPE)
    set(${variable}_after "${after}" PARENT_SCOPE)
endfunction()

file(READ ${README} readme)
# The example, and after it what it prints.
fenced_block("${readme}" csharp example "")
fenced_block("${example_after}" text expected " after the example, with what it prints")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/Example.cs "${example}\n")
file(COPY ${BINDING_DIR}/Orrim.dll ${BINDING_DIR}/Orrim.dll.config DESTINATION ${WORK_DIR})

execute_process(COMMAND ${MCS} -langversion:7.2 -nologo -warnaserror -r:Orrim.dll -out:Example.exe Example.cs
                WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE compiler_output ERROR_VARIABLE compiler_output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the README's example does not compile:\n${compiler_output}")
endif()

set(environment "")
if(RUNTIME_ONLY)
    # The runtime files alone, each the real library under its SONAME.
    set(runtime ${WORK_DIR}/lib)
    file(MAKE_DIRECTORY ${runtime})
    foreach(name IN ITEMS liborrim liborrim_messages liborrim_connections)
        set(library $ENV{ORRIM_LIBRARY_DIR}/${name}.so.1)
        if(NOT EXISTS ${library})
            message(FATAL_ERROR "no ${library}: run the test through ctest")
        endif()
        file(REAL_PATH ${library} real)
        file(CREATE_LINK ${real} ${runtime}/${name}.so.1 SYMBOLIC)
    endforeach()
    file(GLOB development ${runtime}/*.so)
    if(development)
        message(FATAL_ERROR "the runtime folder has development links: ${development}")
    endif()
    set(environment ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${runtime})

    # The control: without the config, Mono looks for liborrim.so.
    file(MAKE_DIRECTORY ${WORK_DIR}/without-config)
    file(COPY ${WORK_DIR}/Orrim.dll ${WORK_DIR}/Example.exe DESTINATION ${WORK_DIR}/without-config)
    execute_process(COMMAND ${environment} ${MONO} Example.exe
                    WORKING_DIRECTORY ${WORK_DIR}/without-config
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(status EQUAL 0)
        message(STATUS "note: the example ran without Orrim.dll.config too: a liborrim.so is on this "
                       "system's library path")
    elseif(NOT output MATCHES "DllNotFoundException")
        message(FATAL_ERROR "without Orrim.dll.config the example failed otherwise than by a missing "
                            "library:\n${output}")
    else()
        message(STATUS "control: without Orrim.dll.config the runtime folder does not serve (DllNotFoundException)")
    endif()
endif()

execute_process(COMMAND ${environment} ${MONO} --debug Example.exe
                WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the README's example exited with ${status}")
endif()
string(STRIP "${expected}" expected)
string(STRIP "${output}" output)
if(NOT output STREQUAL expected)
    message(FATAL_ERROR "the README's example printed\n${output}\nand the README says\n${expected}")
endif()
message("the example printed what the README says")
