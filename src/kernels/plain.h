// The plain C++ kernels, which the SSE2 and AVX2 sets reuse for what they
// do not do otherwise.

#pragma once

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

}  // namespace orrim::detail::plain
