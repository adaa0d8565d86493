// The one choice of kernels, made while the library is loaded.

#include "kernels/kernels.h"

namespace orrim::detail {
namespace {

// A build with -DORRIM_AVX2=OFF takes the portable kernels on every
// processor, so that its tests cover them on a machine that has AVX2.
const kernel_set &chosen_kernels() noexcept {
#if !defined(ORRIM_NO_AVX2)
    if (const kernel_set *avx2 = avx2_kernels()) {
        return *avx2;
    }
#endif
    if (const kernel_set *sse2 = sse2_kernels()) {
        return *sse2;
    }
    return plain_kernels();
}

}  // namespace

const kernel_set active_kernels = chosen_kernels();

}  // namespace orrim::detail
