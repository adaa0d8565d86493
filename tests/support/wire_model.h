// A second, deliberately plain reading and writing of the wire format,
// written apart from the library's own code so that the fuzz targets and
// the tests can compare the two, and so that tests build the datagrams they
// need from the format rather than from byte offsets of their own.

#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace orrim_test::wire_model {

// The longest packet header: prefix, sequence, a two-byte ack, four
// ack-bits bytes.
constexpr int kMaxPacketHeaderBytes = 9;
constexpr int kPacketSequenceAt = 1;  // two bytes, after the prefix
constexpr int kPacketAckAt = 3;       // a one-byte distance back, or the two-byte ack

struct PacketHeader {
    uint16_t sequence = 0;
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    int length = 0;
};

// Length of the regular packet header at data, or -1.
inline int read_packet_header(const uint8_t *data, int bytes, PacketHeader *header) {
    if (bytes < kPacketAckAt) {
        return -1;
    }
    const uint8_t prefix = data[0];
    if ((prefix & 0x01) != 0) {
        return -1;
    }
    int ack_form_bytes = (prefix & 0x20) != 0 ? 1 : 2;
    if (bytes < kPacketAckAt + ack_form_bytes) {
        return -1;
    }
    int length = kPacketAckAt + ack_form_bytes;
    for (int bit = 1; bit <= 4; ++bit) {
        if ((prefix >> bit) & 1) {
            ++length;
        }
    }
    if (length > bytes) {
        return -1;
    }
    header->sequence =
        static_cast<uint16_t>(data[kPacketSequenceAt] + 256 * data[kPacketSequenceAt + 1]);
    if (ack_form_bytes == 1) {
        header->ack = static_cast<uint16_t>(header->sequence - data[kPacketAckAt]);
    } else {
        header->ack = static_cast<uint16_t>(data[kPacketAckAt] + 256 * data[kPacketAckAt + 1]);
    }
    int position = kPacketAckAt + ack_form_bytes;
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

// The fragment header: the prefix 0x01, the packet's sequence low byte
// first, the fragment's id, and the packet's fragment count less one. The
// embedded packet header of fragment 0 follows it.
constexpr uint8_t kFragmentPrefix = 0x01;
constexpr int kFragmentPrefixAt = 0;
constexpr int kFragmentSequenceAt = 1;  // two bytes
constexpr int kFragmentIdAt = 3;
constexpr int kFragmentCountAt = 4;
constexpr int kFragmentHeaderBytes = 5;
constexpr int kEmbeddedHeaderAt = kFragmentHeaderBytes;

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
    if (bytes < kFragmentHeaderBytes || data[kFragmentPrefixAt] != kFragmentPrefix) {
        return false;
    }
    fragment->sequence =
        static_cast<uint16_t>(data[kFragmentSequenceAt] + 256 * data[kFragmentSequenceAt + 1]);
    fragment->fragment_id = data[kFragmentIdAt];
    fragment->num_fragments = data[kFragmentCountAt] + 1;
    if (fragment->num_fragments > max_fragments ||
        fragment->fragment_id >= fragment->num_fragments) {
        return false;
    }
    const uint8_t *embedded = data + kEmbeddedHeaderAt;
    int chunk = bytes - kFragmentHeaderBytes;
    fragment->ack = 0;
    fragment->ack_bits = 0;
    fragment->embedded_header_bytes = 0;
    if (fragment->fragment_id == 0) {
        PacketHeader header;
        if (read_packet_header(embedded, chunk, &header) < 0 ||
            header.sequence != fragment->sequence) {
            return false;
        }
        uint8_t canonical[kMaxPacketHeaderBytes];
        const int length =
            write_packet_header(canonical, header.sequence, header.ack, header.ack_bits);
        if (length != header.length || std::memcmp(canonical, embedded, length) != 0) {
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

// Writes the fragment header of fragment `fragment_id` (0 to 255) of a
// packet of `num_fragments` (1 to 256) fragments; returns its length.
inline int write_fragment_header(uint8_t *out, uint16_t sequence, int fragment_id,
                                 int num_fragments) {
    out[kFragmentPrefixAt] = kFragmentPrefix;
    out[kFragmentSequenceAt] = static_cast<uint8_t>(sequence % 256);
    out[kFragmentSequenceAt + 1] = static_cast<uint8_t>(sequence / 256);
    out[kFragmentIdAt] = static_cast<uint8_t>(fragment_id);
    out[kFragmentCountAt] = static_cast<uint8_t>(num_fragments - 1);
    return kFragmentHeaderBytes;
}

// A fragment datagram as a sender lays it out: the fragment header, for
// fragment 0 the canonical packet header of (sequence, ack, ack_bits), then
// the chunk. Other fragments carry no ack, and ignore the last two values.
inline std::vector<uint8_t> fragment_datagram(uint16_t sequence, int fragment_id, int num_fragments,
                                              const std::vector<uint8_t> &chunk, uint16_t ack = 0,
                                              uint32_t ack_bits = 0xFFFFFFFFu) {
    uint8_t header[kFragmentHeaderBytes + kMaxPacketHeaderBytes];
    int length = write_fragment_header(header, sequence, fragment_id, num_fragments);
    if (fragment_id == 0) {
        length += write_packet_header(header + length, sequence, ack, ack_bits);
    }
    std::vector<uint8_t> datagram(header, header + length);
    datagram.insert(datagram.end(), chunk.begin(), chunk.end());
    return datagram;
}

}  // namespace orrim_test::wire_model
