// The kernels on SSE2, which every x86-64 processor has: the presence bits
// and acked flags four slots a step, the RTT history sums in two vectors of
// four partial sums, which are the eight partials of the documented order.

#include "kernels/plain.h"

#if defined(ORRIM_SSE2_PATHS)
#include <emmintrin.h>
#endif

namespace orrim::detail {

#if defined(ORRIM_SSE2_PATHS)
namespace {

alignas(16) constexpr int32_t lane_distances[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                    22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Group j reads the four words of newest - 4j - 3 to newest - 4j and turns
// them newest first, so that lane l stands for k = 4j + l; a word holds
// newest - k exactly when word + k equals newest. The 32 answers are packed
// down to bytes, whose sign bits are the bits.
uint32_t presence_of_words(const uint32_t *newest_word, uint16_t newest) {
    const __m128i target = _mm_set1_epi32(newest);
    __m128i matches[8];
#pragma GCC unroll 8
    for (ptrdiff_t group = 0; group < 8; ++group) {
        const __m128i words =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(newest_word - (4 * group) - 3));
        const __m128i newest_first = _mm_shuffle_epi32(words, _MM_SHUFFLE(0, 1, 2, 3));
        const __m128i distances =
            _mm_load_si128(reinterpret_cast<const __m128i *>(lane_distances + (4 * group)));
        matches[group] = _mm_cmpeq_epi32(_mm_add_epi32(newest_first, distances), target);
    }
    const __m128i low = _mm_packs_epi16(_mm_packs_epi32(matches[0], matches[1]),
                                        _mm_packs_epi32(matches[2], matches[3]));
    const __m128i high = _mm_packs_epi16(_mm_packs_epi32(matches[4], matches[5]),
                                         _mm_packs_epi32(matches[6], matches[7]));
    return static_cast<uint32_t>(_mm_movemask_epi8(low)) |
           (static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16);
}

// The flag is the lowest bit of the word at byte 8 of an entry; four
// entries' words are gathered into one vector, newest first, and the flags
// shifted into the lanes' sign bits.
uint32_t acked_flags(const orrim_sent_packet_data_t *newest_entry) {
    uint32_t flags = 0;
#pragma GCC unroll 8
    for (ptrdiff_t group = 0; group < 8; ++group) {
        const orrim_sent_packet_data_t *first = newest_entry - (4 * group);
        const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first));
        const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first - 1));
        const __m128i e2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first - 2));
        const __m128i e3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first - 3));
        const __m128i words =
            _mm_unpacklo_epi64(_mm_unpackhi_epi32(e0, e1), _mm_unpackhi_epi32(e2, e3));
        const int lanes = _mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(words, 31)));
        flags |= static_cast<uint32_t>(lanes) << (4 * group);
    }
    return flags;
}

// The eight partials of a pair of vectors, lanes 0 to 3 of `low` first.
struct partial_lanes {
    alignas(16) float partial[8];

    partial_lanes(__m128 low, __m128 high) {
        _mm_store_ps(partial, low);
        _mm_store_ps(partial + 4, high);
    }
};

int count_of_lanes(__m128i v) {
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The samples of one vector, a lane that holds no sample masked to a value
// that changes nothing: the starting minimum, or 0.
struct sample_lanes {
    __m128 min;
    __m128 max;
    __m128 sum;
    __m128i count;

    void add(__m128 v, __m128 start_min) {
        const __m128 valid = _mm_cmpge_ps(v, _mm_setzero_ps());
        const __m128 sample_or_zero = _mm_and_ps(valid, v);
        min = _mm_min_ps(min, _mm_or_ps(sample_or_zero, _mm_andnot_ps(valid, start_min)));
        max = _mm_max_ps(max, sample_or_zero);
        sum = _mm_add_ps(sum, sample_or_zero);
        count = _mm_sub_epi32(count, _mm_castps_si128(valid));
    }
};

sample_totals total_samples(const float *history, int size) {
    sample_totals totals;
    const __m128 start_min = _mm_set1_ps(totals.min);
    sample_lanes low{start_min, _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_si128()};
    sample_lanes high = low;
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        low.add(_mm_loadu_ps(history + i), start_min);
        high.add(_mm_loadu_ps(history + i + 4), start_min);
    }
    totals.min = min_of_partials(partial_lanes(low.min, high.min).partial, totals.min);
    totals.max = max_of_partials(partial_lanes(low.max, high.max).partial, totals.max);
    totals.sum = sum_of_partials(partial_lanes(low.sum, high.sum).partial);
    totals.count = count_of_lanes(low.count) + count_of_lanes(high.count);
    for (; i < size; ++i) {
        totals.add(history[i]);
    }
    return totals;
}

struct spread_lanes {
    __m128 above_sum;
    __m128 above_max;
    __m128 squares;

    void add(__m128 v, __m128 mins, __m128 avgs) {
        const __m128 valid = _mm_cmpge_ps(v, _mm_setzero_ps());
        const __m128 above_min = _mm_and_ps(valid, _mm_sub_ps(v, mins));
        const __m128 from_avg = _mm_and_ps(valid, _mm_sub_ps(v, avgs));
        above_sum = _mm_add_ps(above_sum, above_min);
        above_max = _mm_max_ps(above_max, above_min);
        squares = _mm_add_ps(squares, _mm_mul_ps(from_avg, from_avg));
    }
};

spread_totals total_spread(const float *history, int size, float min, float avg) {
    spread_totals totals;
    const __m128 mins = _mm_set1_ps(min);
    const __m128 avgs = _mm_set1_ps(avg);
    spread_lanes low{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    spread_lanes high = low;
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        low.add(_mm_loadu_ps(history + i), mins, avgs);
        high.add(_mm_loadu_ps(history + i + 4), mins, avgs);
    }
    totals.above_min_sum = sum_of_partials(partial_lanes(low.above_sum, high.above_sum).partial);
    totals.above_min_max =
        max_of_partials(partial_lanes(low.above_max, high.above_max).partial, 0.0f);
    totals.squares_from_avg = sum_of_partials(partial_lanes(low.squares, high.squares).partial);
    for (; i < size; ++i) {
        totals.add(history[i], min, avg);
    }
    return totals;
}

constexpr kernel_set sse2_set = {"sse2",
                                 presence_of_words,
                                 plain::presence_of_ring,
                                 acked_flags,
                                 plain::acked_among_by_window<acked_flags>,
                                 total_samples,
                                 total_spread,
                                 plain::add_sent_run,
                                 plain::add_received_run};

}  // namespace

const kernel_set *sse2_kernels() noexcept { return &sse2_set; }

#else

const kernel_set *sse2_kernels() noexcept { return nullptr; }

#endif

}  // namespace orrim::detail
