# The fuzz targets, one source file each under fuzz/, with their seed corpus
# in fuzz/corpus/<target>/ and kept reproducers in fuzz/regressions/<target>/.
set(ORRIM_FUZZ_TARGETS
    fuzz_packet_header
    fuzz_fragment_header
    fuzz_endpoint
    fuzz_sequence_buffer
    fuzz_messages
    fuzz_soak_record)
# The connection library's, when it is built (it needs libsodium).
if(TARGET orrim_connections)
    list(APPEND ORRIM_FUZZ_TARGETS fuzz_connections)
endif()

set(ORRIM_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# Settings both kinds of build share: the shared support fixtures, C++20,
# the project's warnings.
function(orrim_fuzz_common target)
    target_link_libraries(${target} PRIVATE orrim::orrim orrim::messages orrim-test-support)
    target_include_directories(${target} PRIVATE ${ORRIM_FUZZ_DIR})
    target_compile_features(${target} PRIVATE cxx_std_20)
    orrim_target_warnings(${target})
    # The soak tool's record layout, from its own source, for its target and
    # the corpus writer.
    if(target MATCHES "^(fuzz_soak_record|make_corpus)")
        target_sources(${target} PRIVATE ${ORRIM_FUZZ_DIR}/../tools/soak/record/exchange.cpp)
        target_include_directories(${target} PRIVATE ${ORRIM_FUZZ_DIR}/../tools/soak)
    endif()
    if(target MATCHES "^fuzz_connections")
        target_link_libraries(${target} PRIVATE orrim::connections)
    endif()
endfunction()

# Writes the seed corpus: make_corpus <directory>, normally fuzz/corpus.
if(NOT TARGET make_corpus)
    add_executable(make_corpus ${ORRIM_FUZZ_DIR}/make_corpus.cpp)
    orrim_fuzz_common(make_corpus)
endif()
