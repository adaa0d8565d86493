// Which optional vector instructions this processor runs.

#pragma once

namespace orrim::detail {

// Asks the processor and its operating system (CPUID, XCR0) whether AVX2
// code runs here.
bool avx2_usable() noexcept;

// Whether the library takes its AVX2 paths: where they run, unless the build
// turned them off (ORRIM_NO_AVX2).
bool avx2_chosen() noexcept;

// avx2_chosen()'s answer, taken once while the library is loaded. Not to be
// read while other files' statics are being initialised: call avx2_chosen()
// there.
extern const bool has_avx2;

}  // namespace orrim::detail
