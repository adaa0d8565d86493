// The connection layer's datagrams, in one place. Every datagram starts
// with one byte: the kind in its low four bits, flags in the high four.
// No flag is defined yet: the first, 0x10, is kept for sealed (encrypted
// and authenticated) datagrams, and a datagram with any flag is dropped.
// Integers are little-endian.
//
//   request    kind 1, padded to 80 bytes: version (2), application id (8),
//              client nonce (8), 32 bytes kept for a key share, zeros
//   challenge  kind 2, 65 bytes: client nonce (8), server stamp (8),
//              MAC (16), 32 bytes kept for a key share
//   answer     kind 3, 75 bytes: version (2), application id (8), client
//              nonce (8), stamp (8), MAC (16), 32 bytes kept
//   accept     kind 4, 17 bytes: client nonce (8), session id (8)
//   denial     kind 5, 10 bytes: client nonce (8), reason (1)
//   payload    kind 6: session id (8), then the message object's datagram
//   keepalive  kind 7, 9 bytes: session id (8)
//   disconnect kind 8, 9 bytes: session id (8)
//
// The MAC is SipHash-2-4 with 128-bit output under the server's challenge
// key, over: address length (1), address, version (2), application id
// (8), client nonce (8), stamp (8).

#pragma once

#include <orrim_connections.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace orrim::detail::wire {

// A little-endian integer at p, read or written as one access: the copy
// compiles to a load or store, the swap to nothing on a little-endian host.
template <typename Integer>
Integer swapped_to_little(Integer value) {
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof value == 2) {
            return __builtin_bswap16(value);
        } else {
            return __builtin_bswap64(value);
        }
    }
    return value;
}

template <typename Integer>
Integer load_little(const uint8_t *p) {
    Integer value;
    std::memcpy(&value, p, sizeof value);
    return swapped_to_little(value);
}

template <typename Integer>
void store_little(uint8_t *p, Integer value) {
    value = swapped_to_little(value);
    std::memcpy(p, &value, sizeof value);
}

enum kind : uint8_t {
    request = 1,
    challenge = 2,
    answer = 3,
    accept = 4,
    denial = 5,
    payload = 6,
    keepalive = 7,
    disconnect = 8,
};
constexpr uint8_t kind_mask = 0x0F;

constexpr int key_share_bytes = 32;
constexpr int mac_bytes = 16;
constexpr int request_bytes = ORRIM_CONNECTIONS_REQUEST_BYTES;
constexpr int challenge_bytes = 1 + 8 + 8 + mac_bytes + key_share_bytes;
constexpr int answer_bytes = 1 + 2 + 8 + 8 + 8 + mac_bytes + key_share_bytes;
constexpr int accept_bytes = 1 + 8 + 8;
constexpr int denial_bytes = 1 + 8 + 1;
constexpr int session_bytes = ORRIM_CONNECTIONS_SESSION_HEADER_BYTES;
constexpr int mac_input_bytes = 1 + ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES + 2 + 8 + 8 + 8;

static_assert(session_bytes == 1 + 8);
// No answer to an unproven source is longer than what it sent.
static_assert(challenge_bytes <= request_bytes && denial_bytes <= request_bytes);
static_assert(1 + 2 + 8 + 8 + key_share_bytes <= request_bytes);

// A cursor over a datagram being written or read; the caller checks the
// length first.
struct writer {
    uint8_t *at;
    void u8(uint8_t value) { *at++ = value; }
    void u16(uint16_t value) {
        store_little<uint16_t>(at, value);
        at += 2;
    }
    void u64(uint64_t value) {
        store_little<uint64_t>(at, value);
        at += 8;
    }
    void bytes(const uint8_t *data, int count) {
        for (int i = 0; i < count; ++i) {
            *at++ = data[i];
        }
    }
    void zeros(int count) {
        for (int i = 0; i < count; ++i) {
            *at++ = 0;
        }
    }
};

struct reader {
    const uint8_t *at;
    uint8_t u8() { return *at++; }
    uint16_t u16() {
        const auto value = load_little<uint16_t>(at);
        at += 2;
        return value;
    }
    uint64_t u64() {
        const auto value = load_little<uint64_t>(at);
        at += 8;
        return value;
    }
    const uint8_t *skip(int count) {
        const uint8_t *start = at;
        at += count;
        return start;
    }
};

}  // namespace orrim::detail::wire
