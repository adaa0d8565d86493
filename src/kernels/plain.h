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

// The 32 slots up to `newest_slot` of a ring of mask + 1 slots, at least
// 32, copied out in order, newest last: they lie in at most two runs.
template <typename Slot>
void copy_ring_window(const Slot *ring, unsigned newest_slot, unsigned mask, Slot (&window)[32]) {
    if (newest_slot >= 31) {
        std::memcpy(window, ring + (newest_slot - 31), sizeof window);
        return;
    }
    const unsigned older = 31 - newest_slot;
    std::memcpy(window, ring + (mask + 1 - older), older * sizeof(Slot));
    std::memcpy(window + older, ring, (newest_slot + 1) * sizeof(Slot));
}

// acked_among for a ring of 32 entries or more, from a kernel that reads 32
// entries side by side, over the entries copied out in order. A smaller ring
// is looked at candidate by candidate.
template <uint32_t (*acked_flags_of_32)(const orrim_sent_packet_data_t *)>
uint32_t acked_among_by_window(const orrim_sent_packet_data_t *entries, unsigned newest_slot,
                               unsigned mask, uint32_t candidates) {
    if (mask < 31) {
        return acked_among(entries, newest_slot, mask, candidates);
    }
    orrim_sent_packet_data_t window[32];
    copy_ring_window(entries, newest_slot, mask, window);
    return acked_flags_of_32(window + 31) & candidates;
}

}  // namespace orrim::detail::plain
