// The kernels in plain C++, for every processor: one value at a time, the
// float sums in the documented order of eight partial sums.

#include <bit>
#include <cstring>

#include "kernels/plain.h"

namespace orrim::detail::plain {

namespace {

// Four 32-bit lanes in the compiler's own vector type, which it maps onto
// whatever the processor has (NEON, the z vector facility, SSE2) or onto
// plain registers.
typedef uint32_t lanes4 __attribute__((vector_size(16)));
typedef float floats4 __attribute__((vector_size(16)));
typedef int32_t ints4 __attribute__((vector_size(16)));

lanes4 load_lanes(const uint32_t *words) {
    lanes4 lanes;
    std::memcpy(&lanes, words, sizeof lanes);
    return lanes;
}

}  // namespace

// Group j holds the words of newest - 4j - 3 to newest - 4j, oldest first,
// so lane l stands for k = 4j + 3 - l. Where newest is at least 31, a word
// holds newest - k exactly when word + k equals newest; otherwise
// (`may_wrap`) the words are compared with newest - k masked to 16 bits,
// which is never an empty slot's word. Each lane's match keeps its bit, and
// the groups' bits are gathered by or-ing the lanes together.
template <bool may_wrap>
uint32_t presence_of_window(const uint32_t *newest_word, uint16_t newest) {
    const lanes4 target = {newest, newest, newest, newest};
    lanes4 bits = {0, 0, 0, 0};
    for (uint32_t group = 0; group < 8; ++group) {
        const uint32_t k = 4 * group;
        const lanes4 distance = {k + 3, k + 2, k + 1, k};
        const lanes4 bit = {1u << (k + 3), 1u << (k + 2), 1u << (k + 1), 1u << k};
        const lanes4 words = load_lanes(newest_word - k - 3);
        if constexpr (may_wrap) {
            bits |= reinterpret_cast<lanes4>(words == ((target - distance) & 0xFFFFu)) & bit;
        } else {
            bits |= reinterpret_cast<lanes4>(words + distance == target) & bit;
        }
    }
    return bits[0] | bits[1] | bits[2] | bits[3];
}

uint32_t presence_of_words(const uint32_t *newest_word, uint16_t newest) {
    return presence_of_window<false>(newest_word, newest);
}

// A ring of 32 slots or more is copied out in order and compared as a
// window. A smaller ring holds some of the 32 sequences in no slot, and is
// looked at one by one.
uint32_t presence_of_ring(const uint32_t *slot_words, uint16_t newest, unsigned mask) {
    if (mask >= 31) {
        uint32_t window[32];
        copy_ring_window(slot_words, newest & mask, mask, window);
        return presence_of_window<true>(window + 31, newest);
    }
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

// The eight partials as two vectors of four floats, lanes 0 to 3 of the
// first; the compiler's vector operations work lane by lane, each rounding
// as its scalar form would.
struct partial_lanes {
    float partial[8];

    partial_lanes(floats4 low, floats4 high) {
        std::memcpy(partial, &low, sizeof low);
        std::memcpy(partial + 4, &high, sizeof high);
    }
};

floats4 load_floats(const float *values) {
    floats4 lanes;
    std::memcpy(&lanes, values, sizeof lanes);
    return lanes;
}

// A slot that holds no sample adds what changes nothing: the starting
// minimum to the minima, 0 to the maxima and sums. A lane's mask is all
// ones where it holds a sample (NaN compares false).
struct sample_lanes {
    floats4 min;
    floats4 max;
    floats4 sum;
    ints4 count;

    void add(floats4 v, floats4 start_min) {
        const ints4 valid = v >= 0.0f;
        const floats4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        const floats4 sample_or_min = valid ? v : start_min;
        const floats4 sample_or_zero = valid ? v : zero;
        min = min < sample_or_min ? min : sample_or_min;
        max = max > sample_or_zero ? max : sample_or_zero;
        sum += sample_or_zero;
        count -= valid;
    }
};

sample_totals total_samples(const float *history, int size) {
    sample_totals totals;
    const floats4 start_min = {totals.min, totals.min, totals.min, totals.min};
    sample_lanes low{start_min, floats4{}, floats4{}, ints4{}};
    sample_lanes high = low;
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        low.add(load_floats(history + i), start_min);
        high.add(load_floats(history + i + 4), start_min);
    }
    totals.min = min_of_partials(partial_lanes(low.min, high.min).partial, totals.min);
    totals.max = max_of_partials(partial_lanes(low.max, high.max).partial, totals.max);
    totals.sum = sum_of_partials(partial_lanes(low.sum, high.sum).partial);
    const ints4 counts = low.count + high.count;
    totals.count = counts[0] + counts[1] + counts[2] + counts[3];
    for (; i < size; ++i) {
        totals.add(history[i]);
    }
    return totals;
}

struct spread_lanes {
    floats4 above_sum;
    floats4 above_max;
    floats4 squares;

    void add(floats4 v, floats4 mins, floats4 avgs) {
        const ints4 valid = v >= 0.0f;
        const floats4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        const floats4 above_min = valid ? v - mins : zero;
        const floats4 from_avg = valid ? v - avgs : zero;
        above_sum += above_min;
        above_max = above_max > above_min ? above_max : above_min;
        squares += from_avg * from_avg;
    }
};

spread_totals total_spread(const float *history, int size, float min, float avg) {
    spread_totals totals;
    const floats4 mins = {min, min, min, min};
    const floats4 avgs = {avg, avg, avg, avg};
    spread_lanes low{floats4{}, floats4{}, floats4{}};
    spread_lanes high = low;
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        low.add(load_floats(history + i), mins, avgs);
        high.add(load_floats(history + i + 4), mins, avgs);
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
                                       plain::acked_among_by_window<plain::acked_flags>,
                                       plain::total_samples,
                                       plain::total_spread,
                                       plain::add_sent_run,
                                       plain::add_received_run};
    return set;
}

}  // namespace orrim::detail
