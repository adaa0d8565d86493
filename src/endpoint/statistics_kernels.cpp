// The portable build of the statistics loops, and the choice between it and
// the AVX2 build.

#include "endpoint/statistics_kernels.h"
#include "frame/cpu.h"

#if defined(ORRIM_SSE2_PATHS)
#include <emmintrin.h>
#endif

namespace orrim::detail {
namespace {

#if defined(ORRIM_SSE2_PATHS)
// The history is read four samples at a time: a lane that holds no sample is
// masked to a value that changes nothing (the starting minimum, or 0). The
// order in which samples are summed is free, so four partial sums are kept.
float lane_sum(__m128 v) {
    // The aligned store faults on an address that is not a multiple of 16, so the array must keep
    // its alignas.
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

float lane_min(__m128 v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    const float low = lanes[1] < lanes[0] ? lanes[1] : lanes[0];
    const float high = lanes[3] < lanes[2] ? lanes[3] : lanes[2];
    return high < low ? high : low;
}

float lane_max(__m128 v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    const float low = lanes[1] > lanes[0] ? lanes[1] : lanes[0];
    const float high = lanes[3] > lanes[2] ? lanes[3] : lanes[2];
    return high > low ? high : low;
}

int lane_count(__m128i v) {
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

// Whole groups of four go through the vector loop and the rest through sample_totals::add, which
// carries on from the folded lanes. With size 10, entries 0 to 7 take two vector rounds and 8 and
// 9 are added singly; below four, the vector loop does not run.
sample_totals total_samples_portable(const float *history, int size) {
    sample_totals totals;
    int i = 0;
#if defined(ORRIM_SSE2_PATHS)
    const __m128 zero = _mm_setzero_ps();
    const __m128 start_min = _mm_set1_ps(10000.0f);
    __m128 min = start_min;
    __m128 max = zero;
    __m128 sum = zero;
    __m128i count = _mm_setzero_si128();
    for (; i + 4 <= size; i += 4) {
        const __m128 v = _mm_loadu_ps(history + i);
        // The same test as is_sample: the compare is false for -1 and for NaN, which leaves an
        // all-zero mask in that lane.
        const __m128 valid = _mm_cmpge_ps(v, zero);
        const __m128 sample_or_zero = _mm_and_ps(valid, v);
        // The two masked halves never overlap, so the OR picks one per lane: {5, -1, 20, NaN}
        // becomes {5, 10000, 20, 10000}.
        min = _mm_min_ps(min, _mm_or_ps(sample_or_zero, _mm_andnot_ps(valid, start_min)));
        max = _mm_max_ps(max, sample_or_zero);
        sum = _mm_add_ps(sum, sample_or_zero);
        // A valid lane has all bits set, which is -1 as an integer, so subtracting the mask counts
        // one up.
        count = _mm_sub_epi32(count, _mm_castps_si128(valid));
    }
    // These assignments replace the totals, so they must come before the tail loop adds to them.
    totals.min = lane_min(min);
    totals.max = lane_max(max);
    totals.sum = lane_sum(sum);
    totals.count = lane_count(count);
#endif
    for (; i < size; ++i) {
        totals.add(history[i]);
    }
    return totals;
}

spread_totals total_spread_portable(const float *history, int size, float min, float avg) {
    spread_totals totals;
    int i = 0;
#if defined(ORRIM_SSE2_PATHS)
    const __m128 zero = _mm_setzero_ps();
    const __m128 mins = _mm_set1_ps(min);
    const __m128 avgs = _mm_set1_ps(avg);
    __m128 above_sum = zero;
    __m128 above_max = zero;
    __m128 squares = zero;
    for (; i + 4 <= size; i += 4) {
        const __m128 v = _mm_loadu_ps(history + i);
        const __m128 valid = _mm_cmpge_ps(v, zero);
        // The mask goes on after the subtraction; masking v first would turn an empty lane into 0
        // - min instead of 0.
        const __m128 above_min = _mm_and_ps(valid, _mm_sub_ps(v, mins));
        const __m128 from_avg = _mm_and_ps(valid, _mm_sub_ps(v, avgs));
        above_sum = _mm_add_ps(above_sum, above_min);
        above_max = _mm_max_ps(above_max, above_min);
        // For {10, -1, 30, 20} with min 10 and avg 20, the lanes above the minimum are {0, 0, 20,
        // 10} and the squares {100, 0, 100, 0}, giving a sum of 30, a maximum of 20 and squares of
        // 200.
        squares = _mm_add_ps(squares, _mm_mul_ps(from_avg, from_avg));
    }
    totals.above_min_sum = lane_sum(above_sum);
    totals.above_min_max = lane_max(above_max);
    totals.squares_from_avg = lane_sum(squares);
#endif
    for (; i < size; ++i) {
        totals.add(history[i], min, avg);
    }
    return totals;
}

// Starting from index 0 leaves the whole run to the one-by-one loop, which skips slots whose
// stored sequence is not the expected one.
void add_sent_run_portable(sent_window *window, const window_run<orrim_sent_packet_data_t> &run) {
    add_run_entries(window, run, 0);
}

void add_received_run_portable(byte_span *span,
                               const window_run<orrim_received_packet_data_t> &run) {
    add_run_entries(span, run, 0);
}

}  // namespace

// A const at namespace scope is local to its source file by default; the extern declaration in the
// header makes this one visible to others.
const statistics_kernels portable_kernels = {total_samples_portable, total_spread_portable,
                                             add_sent_run_portable, add_received_run_portable};

const statistics_kernels &chosen_kernels() {
    const statistics_kernels *avx2 = avx2_kernels();
    return has_avx2 && avx2 != nullptr ? *avx2 : portable_kernels;
}

}  // namespace orrim::detail
