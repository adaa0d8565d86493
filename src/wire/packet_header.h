// The packet header reader's usual case, inline for the receive path.

#pragma once

#include <orrim.h>

#include "wire/bytes.h"

namespace orrim::detail {

// orrim_read_packet_header, with the header of a link that loses nothing
// read in place: a regular packet (bit 0 clear), the ack as a one-byte
// distance (bit 5) and no ack-bits bytes (bits 1 to 4 clear). Anything else
// goes to the full reader, with the same results.
inline int read_packet_header(const char *name, const uint8_t *packet_data, int packet_bytes,
                              uint16_t *sequence, uint16_t *ack, uint32_t *ack_bits) {
    if (packet_bytes >= 4 && (packet_data[0] & 0x3F) == 0x20) {
        *sequence = load_u16(packet_data + 1);
        *ack = static_cast<uint16_t>(*sequence - packet_data[3]);
        *ack_bits = 0xFFFFFFFFu;
        return 4;
    }
    return orrim_read_packet_header(name, packet_data, packet_bytes, sequence, ack, ack_bits);
}

}  // namespace orrim::detail
