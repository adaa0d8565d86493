// The kernels on processors with AVX2: presence bits and acked flags eight
// slots a step, gathered where the 32 slots wrap round a power-of-two ring,
// eight RTT samples (the eight partials of the documented order) or four
// window entries at a time. Only these functions use AVX2 instructions; the
// library takes them at load time on processors that run them.

#include "kernels/cpu.h"
#include "kernels/kernels.h"

#if defined(ORRIM_AVX2_PATHS)
#include <immintrin.h>
#endif

namespace orrim::detail {

#if defined(ORRIM_AVX2_PATHS)
namespace {

#define ORRIM_TARGET_AVX2 __attribute__((target("avx2")))

// Bit k for newest - k, eight words at a time. Word m of
// the 32 (oldest first) holds newest - 31 + m when present. The packs narrow
// the four comparisons to one byte a word but work within 128-bit halves,
// leaving the groups of four words in the order 0 2 4 6 1 3 5 7 (counting
// groups oldest first); one permute puts the groups newest first and one
// byte shuffle turns each group round, so that byte k stands for newest - k.
ORRIM_TARGET_AVX2 uint32_t presence_of_words(const uint32_t *newest_word, uint16_t newest) {
    const uint32_t *oldest_word = newest_word - 31;
    const __m256i oldest =
        _mm256_add_epi32(_mm256_set1_epi32(newest - 31), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i matches[4];
    __m256i expected = oldest;
    for (ptrdiff_t group = 0; group < 4; ++group) {
        const __m256i words =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(oldest_word + (8 * group)));
        matches[group] = _mm256_cmpeq_epi32(words, expected);
        expected = _mm256_add_epi32(expected, eight);
    }
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(matches[0], matches[1]),
                                             _mm256_packs_epi32(matches[2], matches[3]));
    const __m256i newest_groups_first =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(7, 3, 6, 2, 5, 1, 4, 0));
    const __m256i newest_first =
        _mm256_shuffle_epi8(newest_groups_first,
                            _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    return static_cast<uint32_t>(_mm256_movemask_epi8(newest_first));
}

// Any power-of-two table on AVX2, the wrap round the ring (of the slots or
// of the sequences) included: newest - k sits in slot (newest - k) & mask,
// so eight slot words at a time are gathered and compared with their
// sequences, newest first.
ORRIM_TARGET_AVX2 uint32_t presence_of_ring(const uint32_t *slot_words, uint16_t newest,
                                            unsigned mask) {
    const __m256i newest_sequence = _mm256_set1_epi32(newest);
    const __m256i sequence_mask = _mm256_set1_epi32(0xFFFF);
    const __m256i slot_mask = _mm256_set1_epi32(static_cast<int>(mask));
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i distance = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    uint32_t bits = 0;
    for (int group = 0; group < 4; ++group) {
        const __m256i sequence =
            _mm256_and_si256(_mm256_sub_epi32(newest_sequence, distance), sequence_mask);
        const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int *>(slot_words),
                                                     _mm256_and_si256(sequence, slot_mask), 4);
        const int lanes =
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(words, sequence)));
        bits |= static_cast<uint32_t>(lanes) << (8 * group);
        distance = _mm256_add_epi32(distance, eight);
    }
    return bits;
}

// The acked flags eight entries a step. A 32-byte load
// at newest_entry - (2k + 1) holds the entries 2k + 1 and 2k slots back, in
// its low and high halves; the unpack and the shuffle, which work within
// halves, leave the flag words of one step in the order 1 3 5 7 0 2 4 6, and
// one permute puts them back in order before their flags become sign bits.
ORRIM_TARGET_AVX2 uint32_t acked_flags(const orrim_sent_packet_data_t *newest_entry) {
    const __m256i in_order = _mm256_setr_epi32(4, 0, 5, 1, 6, 2, 7, 3);
    uint32_t flags = 0;
    for (ptrdiff_t step = 0; step < 4; ++step) {
        const orrim_sent_packet_data_t *back = newest_entry - (8 * step);
        const __m256i pair_1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(back - 1));
        const __m256i pair_3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(back - 3));
        const __m256i pair_5 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(back - 5));
        const __m256i pair_7 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(back - 7));
        const __m256 words = _mm256_shuffle_ps(
            _mm256_castsi256_ps(_mm256_unpackhi_epi64(pair_1, pair_3)),
            _mm256_castsi256_ps(_mm256_unpackhi_epi64(pair_5, pair_7)), _MM_SHUFFLE(2, 0, 2, 0));
        const __m256i ordered = _mm256_permutevar8x32_epi32(_mm256_castps_si256(words), in_order);
        const int lanes = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(ordered, 31)));
        flags |= static_cast<uint32_t>(lanes) << (8 * step);
    }
    return flags;
}

// The same flags for any power-of-two table, wrap or no wrap: entry i sits
// in slot (newest_slot - i) & mask, and eight flag words at a time are
// gathered from their slots. Indices count 4-byte words, four to an entry;
// masking them scaled by four works alike.
ORRIM_TARGET_AVX2 uint32_t acked_among(const orrim_sent_packet_data_t *entries,
                                       unsigned newest_slot, unsigned mask, uint32_t candidates) {
    const auto *flag_words = reinterpret_cast<const int *>(entries) + 2;
    const __m256i newest = _mm256_set1_epi32(static_cast<int>(4 * newest_slot));
    const __m256i slot_mask = _mm256_set1_epi32(static_cast<int>(4 * mask));
    const __m256i step = _mm256_set1_epi32(4 * 8);
    __m256i distance = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    uint32_t flags = 0;
    for (int group = 0; group < 4; ++group) {
        const __m256i index = _mm256_and_si256(_mm256_sub_epi32(newest, distance), slot_mask);
        const __m256i words = _mm256_i32gather_epi32(flag_words, index, 4);
        const int lanes = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(words, 31)));
        flags |= static_cast<uint32_t>(lanes) << (8 * group);
        distance = _mm256_add_epi32(distance, step);
    }
    return flags & candidates;
}

// The window loops read an entry as two 64-bit words: the time, then the
// word whose low 32 bits hold the byte count (for a sent entry: bit 0 the
// acked flag, bits 1 to 31 the bytes, as the bit-field lays them out on
// x86). The high 32 bits are padding and are masked off.

ORRIM_TARGET_AVX2 void store_lanes(float *lanes, __m256 v) { _mm256_storeu_ps(lanes, v); }

ORRIM_TARGET_AVX2 float lane_sum(__m256 v) {
    float lanes[8];
    store_lanes(lanes, v);
    return sum_of_partials(lanes);
}

ORRIM_TARGET_AVX2 float lane_min(__m256 v, float start) {
    float lanes[8];
    store_lanes(lanes, v);
    return min_of_partials(lanes, start);
}

ORRIM_TARGET_AVX2 float lane_max(__m256 v, float start) {
    float lanes[8];
    store_lanes(lanes, v);
    return max_of_partials(lanes, start);
}

ORRIM_TARGET_AVX2 int lane_count(__m256i v) {
    int32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), v);
    int total = 0;
    for (const int32_t lane : lanes) {
        total += lane;
    }
    return total;
}

// A lane that holds no sample is masked to a value that changes nothing:
// the starting minimum, or 0.
ORRIM_TARGET_AVX2 sample_totals total_samples(const float *history, int size) {
    sample_totals totals;
    const __m256 zero = _mm256_setzero_ps();
    const __m256 start_min = _mm256_set1_ps(totals.min);
    __m256 min = start_min;
    __m256 max = zero;
    __m256 sum = zero;
    __m256i count = _mm256_setzero_si256();
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        const __m256 v = _mm256_loadu_ps(history + i);
        const __m256 valid = _mm256_cmp_ps(v, zero, _CMP_GE_OQ);
        const __m256 sample_or_zero = _mm256_and_ps(valid, v);
        min = _mm256_min_ps(min, _mm256_blendv_ps(start_min, v, valid));
        max = _mm256_max_ps(max, sample_or_zero);
        sum = _mm256_add_ps(sum, sample_or_zero);
        count = _mm256_sub_epi32(count, _mm256_castps_si256(valid));
    }
    totals.min = lane_min(min, totals.min);
    totals.max = lane_max(max, totals.max);
    totals.sum = lane_sum(sum);
    totals.count = lane_count(count);
    for (; i < size; ++i) {
        totals.add(history[i]);
    }
    return totals;
}

ORRIM_TARGET_AVX2 spread_totals total_spread(const float *history, int size, float min, float avg) {
    spread_totals totals;
    const __m256 zero = _mm256_setzero_ps();
    const __m256 mins = _mm256_set1_ps(min);
    const __m256 avgs = _mm256_set1_ps(avg);
    __m256 above_sum = zero;
    __m256 above_max = zero;
    __m256 squares = zero;
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        const __m256 v = _mm256_loadu_ps(history + i);
        const __m256 valid = _mm256_cmp_ps(v, zero, _CMP_GE_OQ);
        const __m256 above_min = _mm256_and_ps(valid, _mm256_sub_ps(v, mins));
        const __m256 from_avg = _mm256_and_ps(valid, _mm256_sub_ps(v, avgs));
        above_sum = _mm256_add_ps(above_sum, above_min);
        above_max = _mm256_max_ps(above_max, above_min);
        squares = _mm256_add_ps(squares, _mm256_mul_ps(from_avg, from_avg));
    }
    totals.above_min_sum = lane_sum(above_sum);
    totals.above_min_max = lane_max(above_max, 0.0f);
    totals.squares_from_avg = lane_sum(squares);
    for (; i < size; ++i) {
        totals.add(history[i], min, avg);
    }
    return totals;
}

// Four entries' bytes and time extremes, lane by lane; a lane whose entry is
// not in the window adds 0 bytes and a time that moves neither extreme.
struct lane_span {
    __m256i bytes;
    __m256d earliest;
    __m256d latest;
};

ORRIM_TARGET_AVX2 lane_span empty_lane_span() {
    return {_mm256_setzero_si256(), _mm256_set1_pd(static_cast<double>(FLT_MAX)),
            _mm256_setzero_pd()};
}

ORRIM_TARGET_AVX2 void add_lanes(lane_span *span, __m256i in_window, __m256d times, __m256i bytes) {
    const __m256d keep = _mm256_castsi256_pd(in_window);
    span->bytes = _mm256_add_epi64(span->bytes, _mm256_and_si256(in_window, bytes));
    span->earliest = _mm256_min_pd(_mm256_blendv_pd(span->earliest, times, keep), span->earliest);
    span->latest = _mm256_max_pd(_mm256_and_pd(keep, times), span->latest);
}

ORRIM_TARGET_AVX2 void merge_lanes(byte_span *span, const lane_span &lanes) {
    uint64_t bytes[4];
    double earliest[4];
    double latest[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(bytes), lanes.bytes);
    _mm256_storeu_pd(earliest, lanes.earliest);
    _mm256_storeu_pd(latest, lanes.latest);
    for (int lane = 0; lane < 4; ++lane) {
        span->merge(byte_span{bytes[lane], earliest[lane], latest[lane]});
    }
}

ORRIM_TARGET_AVX2 int64_t lane_total(__m256i v) {
    int64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Four entries of a run at a time. The unpacks below take entries i, i + 2,
// i + 1 and i + 3 into lanes 0 to 3 (they work within 128-bit halves), so
// the sequence match is shuffled into the same order; the sums and extremes
// do not care which lane an entry lands in.
struct entry_quad {
    __m256i in_window;
    __m256d times;
    __m256i words;
};

template <typename Entry>
ORRIM_TARGET_AVX2 entry_quad load_quad(const window_run<Entry> &run, int i, __m128i expected) {
    const __m128i held = _mm_loadu_si128(reinterpret_cast<const __m128i *>(run.sequences + i));
    const __m128i match = _mm_cmpeq_epi32(held, expected);
    const __m256i pair_low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(run.entries + i));
    const __m256i pair_high =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(run.entries + i + 2));
    return {_mm256_cvtepi32_epi64(_mm_shuffle_epi32(match, _MM_SHUFFLE(3, 1, 2, 0))),
            _mm256_castsi256_pd(_mm256_unpacklo_epi64(pair_low, pair_high)),
            _mm256_unpackhi_epi64(pair_low, pair_high)};
}

ORRIM_TARGET_AVX2 __m128i first_expected(uint32_t first_sequence) {
    return _mm_add_epi32(_mm_set1_epi32(static_cast<int>(first_sequence)),
                         _mm_setr_epi32(0, 1, 2, 3));
}

ORRIM_TARGET_AVX2 void add_sent_run(sent_window *window,
                                    const window_run<orrim_sent_packet_data_t> &run) {
    const __m256i acked_bit = _mm256_set1_epi64x(1);
    const __m256i byte_bits = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m128i step = _mm_set1_epi32(4);
    __m128i expected = first_expected(run.first_sequence);
    lane_span all = empty_lane_span();
    lane_span acked = empty_lane_span();
    __m256i sent_count = _mm256_setzero_si256();
    __m256i acked_count = _mm256_setzero_si256();
    int i = 0;
    for (; i + 4 <= run.count; i += 4) {
        const entry_quad quad = load_quad(run, i, expected);
        expected = _mm_add_epi32(expected, step);
        const __m256i bytes = _mm256_srli_epi64(_mm256_and_si256(quad.words, byte_bits), 1);
        const __m256i is_acked =
            _mm256_cmpeq_epi64(_mm256_and_si256(quad.words, acked_bit), acked_bit);
        const __m256i acked_in_window = _mm256_and_si256(quad.in_window, is_acked);
        add_lanes(&all, quad.in_window, quad.times, bytes);
        add_lanes(&acked, acked_in_window, quad.times, bytes);
        sent_count = _mm256_sub_epi64(sent_count, quad.in_window);
        acked_count = _mm256_sub_epi64(acked_count, acked_in_window);
    }
    const auto sent = static_cast<int>(lane_total(sent_count));
    window->sent += sent;
    window->dropped += sent - static_cast<int>(lane_total(acked_count));
    merge_lanes(&window->all, all);
    merge_lanes(&window->acked, acked);
    add_run_entries(window, run, i);
}

ORRIM_TARGET_AVX2 void add_received_run(byte_span *span,
                                        const window_run<orrim_received_packet_data_t> &run) {
    const __m256i byte_bits = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m128i step = _mm_set1_epi32(4);
    __m128i expected = first_expected(run.first_sequence);
    lane_span received = empty_lane_span();
    int i = 0;
    for (; i + 4 <= run.count; i += 4) {
        const entry_quad quad = load_quad(run, i, expected);
        expected = _mm_add_epi32(expected, step);
        add_lanes(&received, quad.in_window, quad.times, _mm256_and_si256(quad.words, byte_bits));
    }
    merge_lanes(span, received);
    add_run_entries(span, run, i);
}

constexpr kernel_set avx2_set = {"avx2",       presence_of_words, presence_of_ring,
                                 acked_flags,  acked_among,       total_samples,
                                 total_spread, add_sent_run,      add_received_run};

}  // namespace

const kernel_set *avx2_kernels() noexcept { return avx2_usable() ? &avx2_set : nullptr; }

#else

const kernel_set *avx2_kernels() noexcept { return nullptr; }

#endif

}  // namespace orrim::detail
