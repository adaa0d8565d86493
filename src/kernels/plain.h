// The plain C++ kernels, which the SSE2 and AVX2 sets reuse for what they
// do not do otherwise.

#pragma once

#include <cstring>

#include "kernels/kernels.h"

namespace orrim::detail::plain {

uint32_t presence_of_words(const uint32_t *newest_word, uint16_t newest);
uint32_t presence_of_ring(const uint32_t *slot_words, uint16_t newest, unsigned mask);
uint32_t acked_flags(const orrim_sent_packet_data_t *newest_entry);
uint32_t acked_among(const orrim_sent_packet_data_t *entries, unsigned newest_slot, unsigned mask,
                     uint32_t candidates);
sample_totals total_samples(const float *history, int size);
spread_totals total_spread(const float *history, int size, float min, float avg);
void add_sent_run(sent_window *window, const window_run<orrim_sent_packet_data_t> &run);
void add_received_run(byte_span *span, const window_run<orrim_received_packet_data_t> &run);

// acked_among for a ring of 32 entries or more, from a kernel that reads 32
// entries side by side: the 32 lie in at most two runs of slots, which are
// copied out in order. A smaller ring is looked at candidate by candidate.
template <uint32_t (*acked_flags_of_32)(const orrim_sent_packet_data_t *)>
uint32_t acked_among_by_window(const orrim_sent_packet_data_t *entries, unsigned newest_slot,
                               unsigned mask, uint32_t candidates) {
    if (mask < 31) {
        return acked_among(entries, newest_slot, mask, candidates);
    }
    orrim_sent_packet_data_t window[32];
    if (newest_slot >= 31) {
        std::memcpy(window, entries + (newest_slot - 31), sizeof window);
    } else {
        const unsigned older = 31 - newest_slot;
        std::memcpy(window, entries + (mask + 1 - older), older * sizeof(window[0]));
        std::memcpy(window + older, entries, (newest_slot + 1) * sizeof(window[0]));
    }
    return acked_flags_of_32(window + 31) & candidates;
}

}  // namespace orrim::detail::plain
