// The fragment header, writer and reader side by side: the prefix byte with
// the fragment bit, the sequence, the fragment id and the fragment count
// less one; fragment 0 carries the packet's own header after it.

#pragma once

#include <orrim.h>

#include "wire/bytes.h"
#include "wire/packet_header.h"

namespace orrim::detail {

// The one prefix a fragment datagram has: the fragment bit alone.
constexpr uint8_t fragment_prefix = prefix_fragment;

// The header's bytes after the prefix: the packet's sequence (two bytes),
// the fragment's id, and the packet's fragment count less one, so that a
// byte carries 1 to 256 fragments. Every reader and the writer go through
// the functions below.
inline constexpr int fragment_sequence_at = 1;
inline constexpr int fragment_id_at = 3;
inline constexpr int fragment_count_at = 4;

inline bool is_fragment(const uint8_t *packet_data) {
    return (packet_data[0] & prefix_fragment) != 0;
}

inline uint16_t fragment_sequence_of(const uint8_t *packet_data) {
    return load_u16(packet_data + fragment_sequence_at);
}

// Unsigned, so that the fast path's one comparison of id and count stays
// one.
inline unsigned fragment_id_of(const uint8_t *packet_data) { return packet_data[fragment_id_at]; }

inline unsigned fragment_count_of(const uint8_t *packet_data) {
    return packet_data[fragment_count_at] + 1u;
}

inline void write_fragment_header(uint8_t *datagram, uint16_t sequence, int fragment_id,
                                  int num_fragments) {
    datagram[0] = fragment_prefix;
    store_u16(datagram + fragment_sequence_at, sequence);
    datagram[fragment_id_at] = static_cast<uint8_t>(fragment_id);
    datagram[fragment_count_at] = static_cast<uint8_t>(num_fragments - 1);
}

// The count rule: a packet of at most max_fragments fragments, and an id
// within its count.
inline bool fragment_count_within(int num_fragments, int max_fragments) {
    return num_fragments <= max_fragments;
}

inline bool fragment_id_within(int fragment_id, int num_fragments) {
    return fragment_id < num_fragments;
}

struct fragment_header {
    int fragment_id;
    int num_fragments;
    int fragment_bytes;  // of the chunk, the embedded packet header excluded
    uint16_t sequence;
    uint16_t ack;
    uint32_t ack_bits;
};

// Whether a chunk of this size may stand at this place: every chunk but the
// last is exactly fragment_size bytes, the last at most that.
inline bool chunk_size_fits(int fragment_id, int num_fragments, int fragment_bytes,
                            int fragment_size) {
    return fragment_bytes == fragment_size ||
           (fragment_id == num_fragments - 1 && fragment_bytes < fragment_size);
}

inline bool chunk_size_is_usual(const fragment_header &header, int fragment_size) {
    return chunk_size_fits(header.fragment_id, header.num_fragments, header.fragment_bytes,
                           fragment_size);
}

// orrim_read_fragment_header for the receive path, with the usual fragment
// read in place: of a count within max_fragments and a chunk of the
// expected size, and for fragment 0 a canonical packet header of the same
// sequence. Anything else goes to the full reader, with the same results
// and messages.
inline int read_fragment_header(const char *name, const uint8_t *packet_data, int packet_bytes,
                                int max_fragments, int fragment_size, fragment_header *header) {
    if (packet_bytes >= ORRIM_FRAGMENT_HEADER_BYTES && packet_data[0] == fragment_prefix) {
        header->sequence = fragment_sequence_of(packet_data);
        header->fragment_id = static_cast<int>(fragment_id_of(packet_data));
        header->num_fragments = static_cast<int>(fragment_count_of(packet_data));
        header->fragment_bytes = packet_bytes - ORRIM_FRAGMENT_HEADER_BYTES;
        header->ack = 0;
        header->ack_bits = 0;
        const bool usual_count = fragment_count_within(header->num_fragments, max_fragments) &&
                                 fragment_id_within(header->fragment_id, header->num_fragments);
        if (usual_count && header->fragment_id != 0 &&
            chunk_size_is_usual(*header, fragment_size)) {
            return ORRIM_FRAGMENT_HEADER_BYTES;
        }
        if (usual_count && header->fragment_id == 0) {
            uint16_t embedded_sequence = 0;
            const uint8_t *embedded = packet_data + ORRIM_FRAGMENT_HEADER_BYTES;
            const int embedded_bytes =
                decode_packet_header(embedded, header->fragment_bytes, &embedded_sequence,
                                     &header->ack, &header->ack_bits);
            if (embedded_bytes >= 0 && embedded_sequence == header->sequence &&
                embedded[0] == canonical_prefix(embedded_sequence, header->ack, header->ack_bits)) {
                header->fragment_bytes -= embedded_bytes;
                if (chunk_size_is_usual(*header, fragment_size)) {
                    return ORRIM_FRAGMENT_HEADER_BYTES;
                }
            }
        }
    }
    return orrim_read_fragment_header(name, packet_data, packet_bytes, max_fragments, fragment_size,
                                      &header->fragment_id, &header->num_fragments,
                                      &header->fragment_bytes, &header->sequence, &header->ack,
                                      &header->ack_bits);
}

}  // namespace orrim::detail
