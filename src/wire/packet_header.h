// The packet header reader's usual case, inline for the receive path.

#pragma once

#include <orrim.h>

#include "wire/bytes.h"

namespace orrim::detail {

// Prefix bits of a regular header: bit 0 marks a fragment instead, bits 1
// to 4 the ack-bits bytes that are sent (those not 0xFF), bit 5 an ack sent
// as a one-byte distance back from the sequence.
constexpr uint8_t prefix_fragment = 0x01;
constexpr uint8_t prefix_ack_bits_bytes = 0x1E;
constexpr uint8_t prefix_ack_distance = 0x20;

constexpr uint8_t ack_bits_byte_flag(int k) { return static_cast<uint8_t>(0x02 << k); }

// The ack-bits bytes a prefix announces: the bits set among its bits 1 to
// 4, looked up in a nibble table, since a population count is a call on
// processors without the instruction.
inline int ack_bits_bytes_announced(uint8_t prefix) {
    constexpr uint64_t set_bits_of_nibble = 0x4332322132212110u;
    const unsigned flags = (prefix & prefix_ack_bits_bytes) >> 1;
    return static_cast<int>((set_bits_of_nibble >> (4 * flags)) & 0xFu);
}

// The length a regular prefix announces: prefix and sequence, the ack in
// its announced form, and the ack-bits bytes.
inline int announced_length(uint8_t prefix) {
    return ((prefix & prefix_ack_distance) != 0 ? 4 : 5) + ack_bits_bytes_announced(prefix);
}

// The ack bits from the bytes that the prefix announces, 0xFF for the rest.
inline uint32_t read_ack_bits(uint8_t prefix, const uint8_t *bytes) {
    uint32_t bits = 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) {
        if ((prefix & ack_bits_byte_flag(k)) != 0) {
            bits &= ~(0xFFu << (8 * k));
            bits |= static_cast<uint32_t>(*bytes++) << (8 * k);
        }
    }
    return bits;
}

// The header's two choices of form, which the writer and canonical_prefix
// share: the ack as a one-byte distance when the sequence is at most 255
// ahead of it, and each byte of the ack bits only when it is not all ones.
inline int ack_distance(uint16_t sequence, uint16_t ack) {
    return static_cast<uint16_t>(sequence - ack);
}
inline bool distance_fits_a_byte(int distance) { return distance <= 255; }
inline bool ack_bits_byte_written(uint8_t byte) { return byte != 0xFF; }

// The prefix that orrim_write_packet_header gives these values; the
// writer, on every send, makes the same choices as it writes the bytes. A
// header read with this prefix is byte for byte the one the writer makes of
// what it holds: the prefix fixes every field's form, and the values fix
// the bytes.
inline uint8_t canonical_prefix(uint16_t sequence, uint16_t ack, uint32_t ack_bits) {
    uint8_t prefix = distance_fits_a_byte(ack_distance(sequence, ack)) ? prefix_ack_distance : 0;
    for (int k = 0; k < 4; ++k) {
        if (ack_bits_byte_written(static_cast<uint8_t>(ack_bits >> (8 * k)))) {
            prefix |= ack_bits_byte_flag(k);
        }
    }
    return prefix;
}

// A regular header read without a log message: its length, or -1 for a
// fragment's prefix or fewer bytes than the prefix announces, where
// orrim_read_packet_header logs which test failed.
inline int decode_packet_header(const uint8_t *packet_data, int packet_bytes, uint16_t *sequence,
                                uint16_t *ack, uint32_t *ack_bits) {
    if (packet_bytes < 1) {
        return -1;
    }
    const uint8_t prefix = packet_data[0];
    const int length = announced_length(prefix);
    if ((prefix & prefix_fragment) != 0 || packet_bytes < length) {
        return -1;
    }
    *sequence = load_u16(packet_data + 1);
    int offset = 4;
    if ((prefix & prefix_ack_distance) != 0) {
        *ack = static_cast<uint16_t>(*sequence - packet_data[3]);
    } else {
        *ack = load_u16(packet_data + 3);
        offset = 5;
    }
    *ack_bits = read_ack_bits(prefix, packet_data + offset);
    return length;
}

// orrim_read_packet_header, with the header of a link that loses nothing
// read in place: a regular packet (bit 0 clear), the ack as a one-byte
// distance (bit 5) and no ack-bits bytes (bits 1 to 4 clear). Anything else
// goes to the full reader, with the same results.
inline int read_packet_header(const char *name, const uint8_t *packet_data, int packet_bytes,
                              uint16_t *sequence, uint16_t *ack, uint32_t *ack_bits) {
    constexpr uint8_t usual_bits = prefix_fragment | prefix_ack_bits_bytes | prefix_ack_distance;
    if (packet_bytes >= 4 && (packet_data[0] & usual_bits) == prefix_ack_distance) {
        *sequence = load_u16(packet_data + 1);
        *ack = static_cast<uint16_t>(*sequence - packet_data[3]);
        *ack_bits = 0xFFFFFFFFu;
        return 4;
    }
    return orrim_read_packet_header(name, packet_data, packet_bytes, sequence, ack, ack_bits);
}

}  // namespace orrim::detail
