// The running totals behind the statistics update. The update takes its
// packet loss and bandwidths from the older half of each packet buffer and
// its RTT figures from the RTT history; read in full, that is about 7 KB
// per endpoint and update, which a server with thousands of endpoints reads
// from main memory. So the endpoint keeps, in its private state:
//
// - per window, the totals over the window as it stood at the last update,
//   which the per-packet paths change where they touch an entry inside it
//   (an acknowledgement, a packet recorded behind the newest), and the
//   window's first ORRIM_TALLY_FRONT slots, which the next windows leave
//   first. An update then takes the entries that left from those slots and
//   reads only the few that came in;
// - per block of the RTT history, fixed-point totals and extremes; a new
//   sample only marks its block, and the update counts the marked blocks
//   again.
//
// The windows' time spans are not sums. While the entry times run in order
// of sequence (the endpoint's time never went back, and for received
// packets, the few recorded behind the newest are followed apart), a span
// runs from the first entry of the window to the last, which the update
// finds from the window's two ends. Where that cannot be known the update
// counts the window from its table, as it does for tables of other shapes.

#pragma once

#include <orrim.h>

namespace orrim::detail {

// Sets up the tallies of a new endpoint: nothing counted yet
// (rtt_tally.cpp; the window tallies are in window_tally.cpp).
void start_tallies(orrim_endpoint_t *endpoint);

// Every block of the RTT history is to be counted again at the next update.
void mark_rtt_tally_for_recount(orrim_endpoint_t *endpoint);

// After a reset: the packet buffers are empty; the RTT history stays.
void restart_window_tallies(orrim_endpoint_t *endpoint);

// For an update whose time lies before the previous one: from the next
// entry on, entry times run out of order until those entries leave.
void note_time_went_back(orrim_endpoint_t *endpoint);

// A sample went into slot `index` of the RTT history.
inline void note_rtt_sample(orrim_endpoint_t *endpoint, unsigned index) {
    orrim_rtt_tally_t &tally = endpoint->internal.rtt;
    tally.changed_blocks |= uint64_t{1} << (index >> tally.block_shift);
}

// The acknowledgement of a sent packet inside the window of the last update.
void note_ack_in_window(orrim_endpoint_t *endpoint, uint16_t sequence,
                        const orrim_sent_packet_data_t *entry);

// A sent packet was acknowledged: the window's totals change only when it
// lies in the window of the last update, which is rare, since a packet is
// acknowledged long before half a buffer of newer ones has been sent.
inline void note_ack(orrim_endpoint_t *endpoint, const orrim_sequence_buffer_t *sent,
                     uint16_t sequence, const orrim_sent_packet_data_t *entry) {
    const orrim_window_tally_t &tally = endpoint->internal.sent;
    if (static_cast<uint16_t>(sequence - tally.start) <
        static_cast<unsigned>(sent->num_entries) / 2) {
        note_ack_in_window(endpoint, sequence, entry);
    }
}

// The received-packets buffer moved on by `moved` sequences at once, for a
// packet beyond the next or for the first fragment of one, which the
// received-packets counter does not count.
void note_received_moved(orrim_endpoint_t *endpoint, unsigned moved);

// A packet was recorded behind the newest: `expected` was the buffer's
// sequence before.
void note_late_receive(orrim_endpoint_t *endpoint, uint16_t sequence, uint16_t expected,
                       const orrim_received_packet_data_t *entry);

}  // namespace orrim::detail
