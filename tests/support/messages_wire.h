// The message payload as docs/WIRE.md describes it, written plainly for the
// tests, the fuzz corpus and the dissector checks: each message is a head
// byte (channel in bits 0-4, bit 5 a two-byte length, bit 6 an id follows,
// bit 7 a slice), the 16-bit id when present, on a slice its 16-bit index
// and, on the first slice, the whole message's 32-bit length, then the
// length (one byte, or two little-endian) and the bytes. Anything may be
// written, malformed messages included.

#pragma once

#include <cstdint>
#include <vector>

namespace orrim_test {

struct WireMessage {
    int channel = 0;
    bool has_id = true;
    uint16_t id = 0;
    std::vector<uint8_t> bytes;
    // What the head announces, when it should differ from the truth.
    int claimed_length = -1;   // -1: bytes.size()
    bool long_length = false;  // also forced on for 256 bytes or more
    bool slice = false;
    uint16_t slice_index = 0;
    uint32_t total_bytes = 0;  // written on a first slice (index 0)
};

inline void append_wire_message(std::vector<uint8_t> &payload, const WireMessage &message) {
    const int length = message.claimed_length >= 0 ? message.claimed_length
                                                   : static_cast<int>(message.bytes.size());
    const bool long_length = message.long_length || length >= 256;
    uint8_t head = static_cast<uint8_t>(message.channel & 0x1F);
    head |= long_length ? 0x20 : 0;
    head |= message.has_id ? 0x40 : 0;
    head |= message.slice ? 0x80 : 0;
    payload.push_back(head);
    if (message.has_id) {
        payload.push_back(static_cast<uint8_t>(message.id & 0xFF));
        payload.push_back(static_cast<uint8_t>(message.id >> 8));
    }
    if (message.slice) {
        payload.push_back(static_cast<uint8_t>(message.slice_index & 0xFF));
        payload.push_back(static_cast<uint8_t>(message.slice_index >> 8));
        if (message.slice_index == 0) {
            for (int i = 0; i < 4; ++i) {
                payload.push_back(static_cast<uint8_t>(message.total_bytes >> (8 * i)));
            }
        }
    }
    payload.push_back(static_cast<uint8_t>(length & 0xFF));
    if (long_length) {
        payload.push_back(static_cast<uint8_t>((length >> 8) & 0xFF));
    }
    payload.insert(payload.end(), message.bytes.begin(), message.bytes.end());
}

inline std::vector<uint8_t> wire_payload(const std::vector<WireMessage> &messages) {
    std::vector<uint8_t> payload;
    for (const WireMessage &message : messages) {
        append_wire_message(payload, message);
    }
    return payload;
}

}  // namespace orrim_test
