// A plain model of the connection layer's datagrams (docs/WIRE.md), for
// tests that write what a client or a spoofer would send and read what a
// server answered. Written from the documented layout, not with the
// library's own writer, so that each checks the other. Integers are
// little-endian; every datagram opens with its kind.
#pragma once

#include <orrim_connections.h>

#include <array>
#include <cstdint>
#include <vector>

namespace orrim_test::connections_wire {

using Bytes = std::vector<uint8_t>;

enum Kind : uint8_t {
    request = 1,
    challenge = 2,
    answer = 3,
    accept = 4,
    denial = 5,
    payload = 6,
    keepalive = 7,
    disconnect = 8,
};

constexpr int mac_bytes = 16;
constexpr int key_share_bytes = 32;
constexpr int request_bytes = ORRIM_CONNECTIONS_REQUEST_BYTES;
constexpr int challenge_bytes = 1 + 8 + 8 + mac_bytes + key_share_bytes;
constexpr int answer_bytes = 1 + 2 + 8 + 8 + 8 + mac_bytes + key_share_bytes;
constexpr int accept_bytes = 1 + 8 + 8;
constexpr int denial_bytes = 1 + 8 + 1;
constexpr int session_bytes = ORRIM_CONNECTIONS_SESSION_HEADER_BYTES;

// Where each field of an answer starts.
struct AnswerLayout {
    static constexpr int version = 1;
    static constexpr int application_id = 3;
    static constexpr int nonce = 11;
    static constexpr int stamp = 19;
    static constexpr int mac = 27;
    static constexpr int key_share = 43;
};
static_assert(AnswerLayout::key_share + key_share_bytes == answer_bytes);

// The other handshake datagrams' fields; a request's zeros pad it from the
// end of its key share to request_bytes.
struct RequestLayout {
    static constexpr int version = 1;
    static constexpr int application_id = 3;
    static constexpr int nonce = 11;
    static constexpr int key_share = 19;
};
struct ChallengeLayout {
    static constexpr int nonce = 1;
    static constexpr int stamp = 9;
    static constexpr int mac = 17;
    static constexpr int key_share = 33;
};
struct AcceptLayout {
    static constexpr int nonce = 1;
    static constexpr int session = 9;
};
static_assert(ChallengeLayout::key_share + key_share_bytes == challenge_bytes);
static_assert(AcceptLayout::session + 8 == accept_bytes);

// The first byte's flag kept for sealed datagrams; a datagram with any flag
// is dropped today.
constexpr uint8_t sealed_flag = 0x10;

inline void put(Bytes &out, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

inline uint64_t get(const Bytes &in, int offset, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value |= uint64_t{in[static_cast<size_t>(offset + i)]} << (8 * i);
    }
    return value;
}

inline Bytes request_datagram(uint64_t nonce, uint64_t application_id = 0,
                              uint16_t version = ORRIM_CONNECTIONS_PROTOCOL_VERSION) {
    Bytes out{request};
    put(out, version, 2);
    put(out, application_id, 8);
    put(out, nonce, 8);
    out.resize(request_bytes, 0);
    return out;
}

struct Challenge {
    uint64_t nonce = 0;
    uint64_t stamp = 0;
    std::array<uint8_t, mac_bytes> mac{};
};

// False when the datagram is not a whole challenge.
inline bool read_challenge(const Bytes &in, Challenge &challenge) {
    if (in.size() != challenge_bytes || in[0] != Kind::challenge) {
        return false;
    }
    challenge.nonce = get(in, 1, 8);
    challenge.stamp = get(in, 9, 8);
    for (int i = 0; i < mac_bytes; ++i) {
        challenge.mac[static_cast<size_t>(i)] = in[static_cast<size_t>(17 + i)];
    }
    return true;
}

inline Bytes answer_datagram(const Challenge &challenge, uint64_t application_id = 0,
                             uint16_t version = ORRIM_CONNECTIONS_PROTOCOL_VERSION) {
    Bytes out{answer};
    put(out, version, 2);
    put(out, application_id, 8);
    put(out, challenge.nonce, 8);
    put(out, challenge.stamp, 8);
    out.insert(out.end(), challenge.mac.begin(), challenge.mac.end());
    out.resize(answer_bytes, 0);
    return out;
}

inline Bytes denial_datagram(uint64_t nonce, uint8_t reason) {
    Bytes out{denial};
    put(out, nonce, 8);
    out.push_back(reason);
    return out;
}

inline Bytes accept_datagram(uint64_t nonce, uint64_t session) {
    Bytes out{accept};
    put(out, nonce, 8);
    put(out, session, 8);
    return out;
}

// A payload, keepalive or disconnect of `session`, with `rest` after the
// header.
inline Bytes session_datagram(uint8_t kind, uint64_t session, const Bytes &rest = {}) {
    Bytes out{kind};
    put(out, session, 8);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The session a session datagram claims, and the nonce that a challenge,
// an acceptance or a denial echoes.
inline uint64_t session_of(const Bytes &datagram) { return get(datagram, 1, 8); }
inline uint64_t nonce_of(const Bytes &datagram) { return get(datagram, 1, 8); }

}  // namespace orrim_test::connections_wire
