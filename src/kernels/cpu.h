// Which optional vector instructions this processor runs: what the x86
// kernels ask before they take their AVX2 paths.

#pragma once

// The build defines ORRIM_SSE2_PATHS where the target has SSE2 and the SSE2
// paths are wanted (-DORRIM_SSE2=OFF leaves them out, so that an x86-64
// build runs the plain C++ a processor without SSE2 would). The AVX2 paths
// build on them: the compiler can build AVX2 functions (with the target
// attribute) for this processor family; whether they run is decided at load
// time.
#if defined(ORRIM_SSE2_PATHS) && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define ORRIM_AVX2_PATHS 1
#endif

namespace orrim::detail {

// Asks the processor and its operating system (CPUID, XCR0) whether AVX2
// code runs here.
bool avx2_usable() noexcept;

}  // namespace orrim::detail
