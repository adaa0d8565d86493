// Internal contract shared by the endpoint's files: the configuration check,
// the fragment path entered from receive, and the counter helper.

#pragma once

#include <orrim.h>

#include "sequence/sequence_buffer.h"

// For the steps of the per-packet paths: each is its own small function in
// the source, but the short and the long path both take them, and only
// inlined into both do they cost no call.
#define ORRIM_PACKET_STEP [[gnu::always_inline]] inline

namespace orrim::detail {

// Datagrams carry at most this many header bytes: a fragment header and the
// packet header inside fragment 0.
constexpr int max_datagram_overhead = ORRIM_FRAGMENT_HEADER_BYTES + ORRIM_MAX_PACKET_HEADER_BYTES;

// A fragment id and count are one byte each on the wire.
constexpr int max_fragments_on_wire = 256;

// Sent- and received-packet buffers of half the sequence space or more
// would make the stale rule refuse the newest sequences.
constexpr int max_packet_buffer_size = half_sequence_space - 1;

// Logs one error naming the first field that breaks a limit the library
// relies on, and returns false; returns true for a usable configuration.
bool config_is_usable(const orrim_config_t *config);

// Logs one error and returns false for a time that is not finite: a NaN
// or an infinity would poison every statistic taken from it.
bool time_is_usable(const char *name, double time);

// Bytes of the scratch buffer: the longest regular or fragment datagram.
int scratch_buffer_bytes(const orrim_config_t *config);

// Frees the block of every reassembly entry in use.
void release_reassembly_blocks(orrim_endpoint_t *endpoint);

// The fragment path of receive, for a datagram whose prefix has bit 0 set.
void receive_fragment(orrim_endpoint_t *endpoint, const uint8_t *packet_data, int packet_bytes);

inline void count(orrim_endpoint_t *endpoint, int counter) { ++endpoint->counters[counter]; }

// The ack bits of every outgoing header and the sequences that an incoming
// one may acknowledge are kept as bit masks, moved on as packets are sent,
// recorded and acknowledged, rather than looked up in the tables each time.
// A header's 32 bits need a received-packets buffer of 32 entries or more,
// in which none of the 32 newest sequences can have been written over; the
// unacknowledged mask covers the 64 newest sent, with a sent-packets buffer
// of 64 or more. Smaller tables, and acknowledgements of sequences further
// back or not yet sent, take the lookups.
constexpr int recent_received_width = 32;
constexpr int recent_unacked_width = 64;

// Sets both masks from the tables, for tables written by hand.
void recount_recent_masks(orrim_endpoint_t *endpoint);

// The received-packets buffer moved on by `moved` sequences, none of them
// recorded (yet).
void move_recent_received(orrim_endpoint_t *endpoint, unsigned moved);

// Moves the received-packets buffer on to `sequence`, if that is newer,
// without recording it: the first fragment of a packet.
void advance_received(orrim_endpoint_t *endpoint, uint16_t sequence);

// Calls into an endpoint from inside its own callbacks. A packet whose
// process callback is running has a frame on the stack of that receive,
// chained from `packets_in_process`, innermost first: a receive made
// meanwhile marks every frame `nested`, a reset or a destroy marks them
// `interrupted`, so that the common path, where the callback called nothing
// of the kind, tests one field of its own frame when the callback returns.
// The other operations that call back (transmit, a reassembled packet's
// re-entry) compare `interruptions` before and after instead.
struct packet_in_process {
    packet_in_process *outer;
    uint16_t sequence;
    uint16_t disturbed;  // of the flags below
};
constexpr uint16_t nested = 1;
constexpr uint16_t interrupted = 2;

// Marks every packet whose process callback is running.
void mark_packets_in_process(orrim_endpoint_t *endpoint, uint16_t flag);

inline bool is_interrupted_since(const orrim_endpoint_t *endpoint, uint64_t snapshot) {
    return endpoint->internal.interruptions != snapshot;
}

// Whether some operation on this endpoint is waiting for one of its
// callbacks (or for a reassembled packet's re-entry) to return, and so will
// touch the endpoint again.
inline bool is_in_callback(const orrim_endpoint_t *endpoint) {
    return endpoint->internal.callbacks_running > 0 ||
           endpoint->internal.packets_in_process != nullptr;
}

// For an operation whose callback returned after a reset or a destroy: it
// stops where it is. The last one to return releases a destroyed endpoint;
// after that nothing may touch the record.
void stop_after_interruption(orrim_endpoint_t *endpoint);

}  // namespace orrim::detail
