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
