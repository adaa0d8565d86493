// The kernels in plain C++, for every processor: one value at a time, the
// float sums in the documented order of eight partial sums.

#include <bit>

#include "kernels/plain.h"

namespace orrim::detail::plain {

uint32_t presence_of_words(const uint32_t *newest_word, uint16_t newest) {
    uint32_t bits = 0;
    for (int k = 0; k < 32; ++k) {
        if (*(newest_word - k) == static_cast<uint32_t>(newest - k)) {
            bits |= 1u << k;
        }
    }
    return bits;
}

uint32_t presence_of_ring(const uint32_t *slot_words, uint16_t newest, unsigned mask) {
    uint32_t bits = 0;
    for (int k = 0; k < 32; ++k) {
        const auto sequence = static_cast<uint16_t>(newest - k);
        if (slot_words[sequence & mask] == sequence) {
            bits |= 1u << k;
        }
    }
    return bits;
}

uint32_t acked_flags(const orrim_sent_packet_data_t *newest_entry) {
    uint32_t flags = 0;
    for (int i = 0; i < 32; ++i) {
        flags |= static_cast<uint32_t>((newest_entry - i)->acked) << i;
    }
    return flags;
}

// Only the candidates are looked at: a walk usually has few.
uint32_t acked_among(const orrim_sent_packet_data_t *entries, unsigned newest_slot, unsigned mask,
                     uint32_t candidates) {
    uint32_t acked = 0;
    for (uint32_t pending = candidates; pending != 0; pending &= pending - 1) {
        const int i = std::countr_zero(pending);
        if (entries[(newest_slot - static_cast<unsigned>(i)) & mask].acked != 0) {
            acked |= 1u << i;
        }
    }
    return acked;
}

// A slot that holds no sample adds what changes nothing: the starting
// minimum to the minima, 0 to the maxima and sums.
sample_totals total_samples(const float *history, int size) {
    sample_totals totals;
    float min[8];
    float max[8] = {};
    float sum[8] = {};
    int count = 0;
    for (float &partial : min) {
        partial = totals.min;
    }
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        for (int lane = 0; lane < 8; ++lane) {
            const float v = history[i + lane];
            const bool valid = is_sample(v);
            min[lane] = min_of(min[lane], valid ? v : totals.min);
            max[lane] = max_of(max[lane], valid ? v : 0.0f);
            sum[lane] += valid ? v : 0.0f;
            count += valid ? 1 : 0;
        }
    }
    for (const float partial : min) {
        totals.min = partial < totals.min ? partial : totals.min;
    }
    for (const float partial : max) {
        totals.max = partial > totals.max ? partial : totals.max;
    }
    totals.sum = sum_of_partials(sum);
    totals.count = count;
    for (; i < size; ++i) {
        totals.add(history[i]);
    }
    return totals;
}

spread_totals total_spread(const float *history, int size, float min, float avg) {
    spread_totals totals;
    float above_sum[8] = {};
    float above_max[8] = {};
    float squares[8] = {};
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        for (int lane = 0; lane < 8; ++lane) {
            const float v = history[i + lane];
            const bool valid = is_sample(v);
            const float above_min = valid ? v - min : 0.0f;
            const float from_avg = valid ? v - avg : 0.0f;
            above_sum[lane] += above_min;
            above_max[lane] = max_of(above_max[lane], above_min);
            squares[lane] += from_avg * from_avg;
        }
    }
    totals.above_min_sum = sum_of_partials(above_sum);
    for (const float partial : above_max) {
        totals.above_min_max = partial > totals.above_min_max ? partial : totals.above_min_max;
    }
    totals.squares_from_avg = sum_of_partials(squares);
    for (; i < size; ++i) {
        totals.add(history[i], min, avg);
    }
    return totals;
}

void add_sent_run(sent_window *window, const window_run<orrim_sent_packet_data_t> &run) {
    add_run_entries(window, run, 0);
}

void add_received_run(byte_span *span, const window_run<orrim_received_packet_data_t> &run) {
    add_run_entries(span, run, 0);
}

}  // namespace orrim::detail::plain

namespace orrim::detail {

const kernel_set &plain_kernels() noexcept {
    static constexpr kernel_set set = {"plain",
                                       plain::presence_of_words,
                                       plain::presence_of_ring,
                                       plain::acked_flags,
                                       plain::acked_among,
                                       plain::total_samples,
                                       plain::total_spread,
                                       plain::add_sent_run,
                                       plain::add_received_run};
    return set;
}

}  // namespace orrim::detail
