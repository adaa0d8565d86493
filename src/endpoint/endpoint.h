// Internal contract shared by the endpoint's files: the configuration check,
// the fragment path entered from receive, and the counter helper.

#pragma once

#include <orrim.h>

namespace orrim::detail {

// Datagrams carry at most this many header bytes: a fragment header and the
// packet header inside fragment 0.
constexpr int max_datagram_overhead = ORRIM_FRAGMENT_HEADER_BYTES + ORRIM_MAX_PACKET_HEADER_BYTES;

// A fragment id and count are one byte each on the wire.
constexpr int max_fragments_on_wire = 256;

// Sent- and received-packet buffers of this size or more would make the
// stale rule refuse the newest sequences.
constexpr int max_packet_buffer_size = 32767;

// Logs one error naming the first field that breaks a limit the library
// relies on, and returns false; returns true for a usable configuration.
bool config_is_usable(const orrim_config_t *config);

// Bytes of the scratch buffer: the longest regular or fragment datagram.
int scratch_buffer_bytes(const orrim_config_t *config);

// Frees the block of every reassembly entry in use.
void release_reassembly_blocks(orrim_endpoint_t *endpoint);

// The fragment path of receive, for a datagram whose prefix has bit 0 set.
void receive_fragment(orrim_endpoint_t *endpoint, const uint8_t *packet_data, int packet_bytes);

inline void count(orrim_endpoint_t *endpoint, int counter) { ++endpoint->counters[counter]; }

}  // namespace orrim::detail
