// The message header: what precedes each message's bytes in a payload.
// Writer and reader live side by side in wire.cpp; docs/WIRE.md describes
// the format.

#pragma once

#include <cstdint>

namespace orrim::detail {

// Head byte: bits 0-4 the channel, bit 5 a two-byte length, bit 6 an id
// follows, bit 7 a slice of a larger reliable message: after the id comes
// the slice's index within its message (16 bits) and, on the first slice,
// the message's whole length (32 bits).
inline constexpr uint8_t message_channel_mask = 0x1F;
inline constexpr uint8_t message_long_length = 0x20;
inline constexpr uint8_t message_has_id = 0x40;
inline constexpr uint8_t message_slice = 0x80;
inline constexpr int message_short_length_limit = 256;
inline constexpr int message_max_length = 0xFFFF;
// The longest header, a first slice with a two-byte length.
inline constexpr int slice_max_header_bytes = 1 + 2 + 2 + 4 + 2;

struct message_header {
    int channel;
    bool has_id;
    uint16_t id;
    int bytes;
    bool slice;
    uint16_t slice_index;
    uint32_t total_bytes;  // on the first slice: the whole message's length
};

// Bytes the header of a message of `bytes` bytes takes: 2 to 5.
constexpr int message_header_bytes(bool has_id, int bytes) {
    return 1 + (has_id ? 2 : 0) + (bytes < message_short_length_limit ? 1 : 2);
}

// Bytes the header of slice `index` of `bytes` bytes takes: 6 to 11.
constexpr int slice_header_bytes(uint16_t index, int bytes) {
    return message_header_bytes(true, bytes) + 2 + (index == 0 ? 4 : 0);
}

// Writes the header at `out` and returns its length. The caller checked
// the room and that bytes <= message_max_length.
int write_message_header(uint8_t *out, const message_header &header);

// Reads one header from [in, end) and returns its length, or -1 when the
// header is cut short, is a slice without an id, or announces more bytes
// than remain. Never reads at or past end.
int read_message_header(const uint8_t *in, const uint8_t *end, message_header *header);

}  // namespace orrim::detail
