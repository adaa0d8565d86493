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

# How the test scripts run a program built for the target: through
# CMAKE_CROSSCOMPILING_EMULATOR in a cross build, directly otherwise. They
# take it as -DEMULATOR=<words joined by |>, as a list would split the
# test's command line.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" ORRIM_TEST_EMULATOR)

# Adds the project's warnings to a target.
function(orrim_target_warnings target)
    target_compile_options(${target} PRIVATE ${ORRIM_WARNINGS})
endfunction()

# The SSE2 paths, and the AVX2 paths that build on them, are compiled where
# ORRIM_SSE2 is on and the compiler targets SSE2 (every x86-64 compiler
# does; s390x and ARM ones never). Compilers cannot build x86-64 code
# without SSE2, so the sources test ORRIM_SSE2_PATHS rather than __SSE2__:
# -DORRIM_SSE2=OFF then builds the plain C++ paths a processor without SSE2
# would run.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#if !defined(__SSE2__)
#error "the target has no SSE2"
#endif
int main() { return 0; }
]] ORRIM_TARGET_HAS_SSE2)

# Gives a target that compiles library sources the library's code
# generation: the build's vector paths, and floating-point arithmetic done
# as written. Without -ffp-contract=off gcc fuses `s += d * d` into one
# multiply-add on aarch64 and s390x, whose single rounding makes the RTT
# figures differ in their last bits from those of an x86-64 build.
function(orrim_target_library_code target)
    if(ORRIM_SSE2 AND ORRIM_TARGET_HAS_SSE2)
        target_compile_definitions(${target} PRIVATE ORRIM_SSE2_PATHS)
    endif()
    target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()

# The settings of a shared library with a C ABI and no C++ runtime behind
# it, for the core and the message library alike: C++20 inside, no
# exceptions, no RTTI, no guarded statics, sqrt without errno (so that libm
# is not needed either), hidden symbols but the ORRIM_API ones, calls between
# its own exported functions bound inside it (no PLT on the per-packet
# paths, inlining across files), linked by the C driver so that libstdc++ is
# never a dependency, and the project's version as file version and SONAME.
function(orrim_c_abi_library target export_name)
    target_compile_definitions(${target} PRIVATE ORRIM_BUILDING_LIBRARY)
    orrim_target_library_code(${target})
    target_compile_features(${target} PRIVATE cxx_std_20)
    target_compile_options(${target} PRIVATE
        -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-math-errno
        -Wconversion -fno-semantic-interposition)
    if(orrim_ipo_supported AND NOT ORRIM_SANITIZE)
        set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
        set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON)
    endif()
    orrim_target_warnings(${target})
    set_target_properties(${target} PROPERTIES
        CXX_STANDARD 20
        CXX_STANDARD_REQUIRED ON
        CXX_EXTENSIONS OFF
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LINKER_LANGUAGE C
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        EXPORT_NAME ${export_name})
    if(NOT ORRIM_SANITIZE)
        target_link_options(${target} PRIVATE
            -Wl,--no-undefined -Wl,--as-needed -Wl,-Bsymbolic-functions)
    endif()
endfunction()
