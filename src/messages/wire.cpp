// The message header on the wire: writing it into a payload, and reading
// it back from bytes a peer sent, which may be anything.

#include "messages/wire.h"

namespace orrim::detail {

int write_message_header(uint8_t *out, const message_header &header) {
    const bool long_length = header.bytes >= message_short_length_limit;
    uint8_t head = static_cast<uint8_t>(header.channel) & message_channel_mask;
    head |= long_length ? message_long_length : 0;
    head |= header.has_id ? message_has_id : 0;
    uint8_t *cursor = out;
    *cursor++ = head;
    if (header.has_id) {
        *cursor++ = static_cast<uint8_t>(header.id & 0xFF);
        *cursor++ = static_cast<uint8_t>(header.id >> 8);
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
    if ((head & message_slice) != 0) {
        return -1;
    }
    header->channel = head & message_channel_mask;
    header->has_id = (head & message_has_id) != 0;
    const bool long_length = (head & message_long_length) != 0;
    const int header_bytes = 1 + (header->has_id ? 2 : 0) + (long_length ? 2 : 1);
    if (end - in < header_bytes) {
        return -1;
    }
    const uint8_t *cursor = in + 1;
    header->id = 0;
    if (header->has_id) {
        header->id = static_cast<uint16_t>(cursor[0] | (cursor[1] << 8));
        cursor += 2;
    }
    int bytes = cursor[0];
    if (long_length) {
        bytes |= cursor[1] << 8;
    }
    header->bytes = bytes;
    if (end - in - header_bytes < bytes) {
        return -1;
    }
    return header_bytes;
}

}  // namespace orrim::detail
