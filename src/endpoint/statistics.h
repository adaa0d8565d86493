// The windows of the statistics update, counted from their tables in full
// or taken from the tallies (tally.h, window_tally.cpp, rtt_tally.cpp).

#pragma once

#include <orrim.h>

#include "kernels/kernels.h"

namespace orrim::detail {

// The older half of each packet buffer, read entry by entry.
sent_window gather_sent_window(const kernel_set &kernels, const orrim_sequence_buffer_t *buffer);
byte_span gather_received_window(const kernel_set &kernels, const orrim_sequence_buffer_t *buffer);

// The same windows from the tallies, which they bring up to date.
sent_window tallied_sent_window(const kernel_set &kernels, orrim_endpoint_t *endpoint);
byte_span tallied_received_window(const kernel_set &kernels, orrim_endpoint_t *endpoint);

struct rtt_figures {
    float min;
    float max;
    float avg;
    float jitter_avg_vs_min;
    float jitter_max_vs_min;
    float jitter_stddev_vs_avg;
};

// The RTT figures from the history's tally, which it brings up to date.
// False, with nothing stored, while the history holds a sample too large
// for the tally's sums.
bool tallied_rtt_figures(orrim_endpoint_t *endpoint, rtt_figures *figures);

// Tells the tallies that the tables were written from outside.
void note_tables_changed(orrim_endpoint_t *endpoint);

}  // namespace orrim::detail
