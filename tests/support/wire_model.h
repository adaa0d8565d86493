// A second, deliberately plain reading of the wire format, written apart
// from the library's own code so that the fuzz targets and the tests can
// compare the two.

#pragma once

#include <cstdint>
#include <cstring>

namespace orrim_test::wire_model {

struct PacketHeader {
    uint16_t sequence = 0;
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    int length = 0;
};

// Length of the regular packet header at data, or -1.
inline int read_packet_header(const uint8_t *data, int bytes, PacketHeader *header) {
    if (bytes < 3) {
        return -1;
    }
    const uint8_t prefix = data[0];
    if ((prefix & 0x01) != 0) {
        return -1;
    }
    int ack_form_bytes = (prefix & 0x20) != 0 ? 1 : 2;
    if (bytes < 3 + ack_form_bytes) {
        return -1;
    }
    int length = 3 + ack_form_bytes;
    for (int bit = 1; bit <= 4; ++bit) {
        if ((prefix >> bit) & 1) {
            ++length;
        }
    }
    if (length > bytes) {
        return -1;
    }
    header->sequence = static_cast<uint16_t>(data[1] + 256 * data[2]);
    if (ack_form_bytes == 1) {
        header->ack = static_cast<uint16_t>(header->sequence - data[3]);
    } else {
        header->ack = static_cast<uint16_t>(data[3] + 256 * data[4]);
    }
    int position = 3 + ack_form_bytes;
    header->ack_bits = 0;
    for (int k = 0; k < 4; ++k) {
        uint32_t byte = 0xFF;
        if ((prefix >> (k + 1)) & 1) {
            byte = data[position++];
        }
        header->ack_bits |= byte << (8 * k);
    }
    header->length = length;
    return length;
}

// The canonical header for the three values; returns its length.
inline int write_packet_header(uint8_t *out, uint16_t sequence, uint16_t ack, uint32_t ack_bits) {
    const int distance = (sequence - ack + 65536) % 65536;
    uint8_t prefix = distance <= 255 ? 0x20 : 0x00;
    uint8_t bits_bytes[4];
    int present = 0;
    for (int k = 0; k < 4; ++k) {
        const auto byte = static_cast<uint8_t>((ack_bits >> (8 * k)) & 0xFF);
        if (byte != 0xFF) {
            prefix = static_cast<uint8_t>(prefix | (1 << (k + 1)));
            bits_bytes[present++] = byte;
        }
    }
    int length = 0;
    out[length++] = prefix;
    out[length++] = static_cast<uint8_t>(sequence % 256);
    out[length++] = static_cast<uint8_t>(sequence / 256);
    if (distance <= 255) {
        out[length++] = static_cast<uint8_t>(distance);
    } else {
        out[length++] = static_cast<uint8_t>(ack % 256);
        out[length++] = static_cast<uint8_t>(ack / 256);
    }
    for (int i = 0; i < present; ++i) {
        out[length++] = bits_bytes[i];
    }
    return length;
}

struct FragmentHeader {
    int fragment_id = 0;
    int num_fragments = 0;
    int fragment_bytes = 0;
    uint16_t sequence = 0;
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    int embedded_header_bytes = 0;  // fragment 0 only
};

// True when the datagram is a fragment that a receiver with these limits
// accepts.
inline bool read_fragment(const uint8_t *data, int bytes, int max_fragments, int fragment_size,
                          FragmentHeader *fragment) {
    if (bytes < 5 || data[0] != 0x01) {
        return false;
    }
    fragment->sequence = static_cast<uint16_t>(data[1] + 256 * data[2]);
    fragment->fragment_id = data[3];
    fragment->num_fragments = data[4] + 1;
    if (fragment->num_fragments > max_fragments ||
        fragment->fragment_id >= fragment->num_fragments) {
        return false;
    }
    int chunk = bytes - 5;
    fragment->ack = 0;
    fragment->ack_bits = 0;
    fragment->embedded_header_bytes = 0;
    if (fragment->fragment_id == 0) {
        PacketHeader header;
        if (read_packet_header(data + 5, bytes - 5, &header) < 0 ||
            header.sequence != fragment->sequence) {
            return false;
        }
        uint8_t canonical[9];
        const int length =
            write_packet_header(canonical, header.sequence, header.ack, header.ack_bits);
        if (length != header.length || std::memcmp(canonical, data + 5, length) != 0) {
            return false;
        }
        chunk -= length;
        fragment->ack = header.ack;
        fragment->ack_bits = header.ack_bits;
        fragment->embedded_header_bytes = length;
    }
    fragment->fragment_bytes = chunk;
    if (chunk > fragment_size) {
        return false;
    }
    return chunk == fragment_size || fragment->fragment_id == fragment->num_fragments - 1;
}

}  // namespace orrim_test::wire_model
