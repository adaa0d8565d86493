# Warning and sanitizer settings shared by every target of the project.

set(ORRIM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
if(ORRIM_WERROR)
    list(APPEND ORRIM_WARNINGS -Werror)
endif()

if(ORRIM_SANITIZE)
    add_compile_options(-fsanitize=${ORRIM_SANITIZE} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${ORRIM_SANITIZE})
endif()

# Adds the project's warnings to a target.
function(orrim_target_warnings target)
    target_compile_options(${target} PRIVATE ${ORRIM_WARNINGS})
endfunction()
