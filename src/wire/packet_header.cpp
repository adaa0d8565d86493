// The compact regular packet header: prefix byte, sequence, the ack as a
// one-byte distance or two bytes, and the ack-bits bytes that are not 0xFF.

#include <orrim.h>

#include "frame/log.h"
#include "wire/bytes.h"
#include "wire/packet_header.h"

using namespace orrim::detail;

namespace {

bool reject(const char *name, const char *reason) {
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] %s\n", name, reason);
    return false;
}

// Applies the guards before the bytes they protect are read; stores sequence
// and ack as soon as they are known.
bool read_fixed_part(const char *name, const uint8_t *data, int bytes, uint16_t *sequence,
                     uint16_t *ack, int *ack_bits_offset) {
    if (bytes < 3) {
        return reject(name, "packet too small for packet header (1)");
    }
    const uint8_t prefix = data[0];
    if ((prefix & prefix_fragment) != 0) {
        return reject(name, "prefix byte does not indicate a regular packet");
    }
    *sequence = load_u16(data + 1);
    if ((prefix & prefix_ack_distance) != 0) {
        if (bytes < 4) {
            return reject(name, "packet too small for packet header (2)");
        }
        *ack = static_cast<uint16_t>(*sequence - data[3]);
        *ack_bits_offset = 4;
    } else {
        if (bytes < 5) {
            return reject(name, "packet too small for packet header (3)");
        }
        *ack = load_u16(data + 3);
        *ack_bits_offset = 5;
    }
    return true;
}

}  // namespace

extern "C" {

ORRIM_API int orrim_write_packet_header(uint8_t *packet_data, uint16_t sequence, uint16_t ack,
                                        uint32_t ack_bits) {
    const int distance = ack_distance(sequence, ack);
    uint8_t prefix = distance_fits_a_byte(distance) ? prefix_ack_distance : 0;
    uint8_t *p = packet_data + 1;
    store_u16(p, sequence);
    p += 2;
    if (distance_fits_a_byte(distance)) {
        *p++ = static_cast<uint8_t>(distance);
    } else {
        store_u16(p, ack);
        p += 2;
    }
    // All ack bits set, as on a link that loses nothing, need no bytes.
    if (ack_bits != 0xFFFFFFFFu) {
        for (int k = 0; k < 4; ++k) {
            const auto byte = static_cast<uint8_t>(ack_bits >> (8 * k));
            if (ack_bits_byte_written(byte)) {
                prefix |= ack_bits_byte_flag(k);
                *p++ = byte;
            }
        }
    }
    packet_data[0] = prefix;
    return static_cast<int>(p - packet_data);
}

ORRIM_API int orrim_read_packet_header(const char *name, const uint8_t *packet_data,
                                       int packet_bytes, uint16_t *sequence, uint16_t *ack,
                                       uint32_t *ack_bits) {
    const int length = decode_packet_header(packet_data, packet_bytes, sequence, ack, ack_bits);
    if (length >= 0) {
        return length;
    }
    // The tests once more, in order, for the one that failed and its message.
    int offset = 0;
    if (read_fixed_part(name, packet_data, packet_bytes, sequence, ack, &offset)) {
        reject(name, "packet too small for packet header (4)");
    }
    return -1;
}

}  // extern "C"
