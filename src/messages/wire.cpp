// The message header on the wire: writing it into a payload, and reading
// it back from bytes a peer sent, which may be anything.

#include "messages/wire.h"

namespace orrim::detail {

namespace {

// Writes the low 16 bits of the value, low byte first, and moves the caller's cursor past them;
// higher bits are dropped, so 0x12345 goes out as 45 23.
void put16(uint8_t *&cursor, uint32_t value) {
    *cursor++ = static_cast<uint8_t>(value & 0xFF);
    *cursor++ = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// Moves the cursor on without a bounds check, so the reader must compare the remaining length
// before each group of calls.
uint32_t get16(const uint8_t *&cursor) {
    const uint32_t value = cursor[0] | (static_cast<uint32_t>(cursor[1]) << 8);
    cursor += 2;
    return value;
}

}  // namespace

int write_message_header(uint8_t *out, const message_header &header) {
    const bool long_length = header.bytes >= message_short_length_limit;
    uint8_t head = static_cast<uint8_t>(header.channel) & message_channel_mask;
    head |= long_length ? message_long_length : 0;
    head |= header.has_id ? message_has_id : 0;
    head |= header.slice ? message_slice : 0;
    uint8_t *cursor = out;
    *cursor++ = head;
    if (header.has_id) {
        put16(cursor, header.id);
    }
    if (header.slice) {
        put16(cursor, header.slice_index);
        if (header.slice_index == 0) {
            // The low half goes first, the order in which the reader joins the two halves.
            put16(cursor, header.total_bytes & 0xFFFF);
            put16(cursor, header.total_bytes >> 16);
        }
    }
    const auto length = static_cast<uint32_t>(header.bytes);
    *cursor++ = static_cast<uint8_t>(length & 0xFF);
    if (long_length) {
        *cursor++ = static_cast<uint8_t>(length >> 8);
    }
    return static_cast<int>(cursor - out);
}

int read_message_header(const uint8_t *in, const uint8_t *end, message_header *header) {
    if (in >= end) {
        return -1;
    }
    const uint8_t head = in[0];
    // Fields are stored as they are parsed, so a return of -1 can leave the header partly filled.
    header->channel = head & message_channel_mask;
    header->has_id = (head & message_has_id) != 0;
    header->slice = (head & message_slice) != 0;
    if (header->slice && !header->has_id) {
        return -1;
    }
    const bool long_length = (head & message_long_length) != 0;
    // The slice index decides whether a total length follows, so the room is checked twice: for
    // head, id and index here, then for the rest once the index is known.
    const int fixed_bytes = 1 + (header->has_id ? 2 : 0) + (header->slice ? 2 : 0);
    if (end - in < fixed_bytes) {
        return -1;
    }
    const uint8_t *cursor = in + 1;
    header->id = header->has_id ? static_cast<uint16_t>(get16(cursor)) : 0;
    header->slice_index = header->slice ? static_cast<uint16_t>(get16(cursor)) : 0;
    header->total_bytes = 0;
    // A first slice with a two-byte length needs 5 + 4 + 2 = 11 bytes, a later slice with a
    // one-byte length 5 + 0 + 1 = 6.
    const int header_bytes =
        fixed_bytes + (header->slice && header->slice_index == 0 ? 4 : 0) + (long_length ? 2 : 1);
    if (end - in < header_bytes) {
        return -1;
    }
    if (header->slice && header->slice_index == 0) {
        header->total_bytes = get16(cursor);
        header->total_bytes |= get16(cursor) << 16;
    }
    int bytes = cursor[0];
    if (long_length) {
        bytes |= cursor[1] << 8;
    }
    header->bytes = bytes;
    // The check above keeps this difference at zero or more; a message of zero bytes passes even
    // when its header ends the payload.
    if (end - in - header_bytes < bytes) {
        return -1;
    }
    return header_bytes;
}

}  // namespace orrim::detail
