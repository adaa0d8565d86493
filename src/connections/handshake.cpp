// The handshake. The server answers a request with a challenge it keeps
// no state for (a MAC over the source address, the client's nonce, the
// protocol and application and its own time), and makes a connection only
// for a source that returns a valid, fresh challenge: one that receives
// at its address. The client matches every answer to its nonce.

#include <cstring>

#include <sodium.h>

#include "connections/connections.h"
#include "connections/wire.h"

namespace orrim::detail {

namespace {

// What a request or an answer carries and the challenge's MAC covers. In a request the stamp is
// not on the wire: the server fills it from its own clock. In an answer it is read back from the
// client.
struct handshake_fields {
    uint16_t version;
    uint64_t application_id;
    uint64_t nonce;
    uint64_t stamp;
};

// The bits of the double, not a rounded count, so stamp_time gets back exactly the time the server
// put in. The client only carries the value and returns it unchanged.
uint64_t time_stamp(double time) {
    uint64_t stamp = 0;
    static_assert(sizeof stamp == sizeof time);
    std::memcpy(&stamp, &time, sizeof stamp);
    return stamp;
}

double stamp_time(uint64_t stamp) {
    double time = 0.0;
    std::memcpy(&time, &stamp, sizeof time);
    return time;
}

// Run once to make a challenge and again to check its answer, so both must feed the same fields in
// the same order. The address length goes first because addresses vary in length: without it,
// bytes could pass between the address and the fields and give the same input. A 6-byte address
// makes 1 + 6 + 2 + 8 + 8 + 8 = 33 bytes of input.
void challenge_mac(const orrim_connections_t *connections, const uint8_t *address,
                   int address_bytes, const handshake_fields &fields,
                   uint8_t mac[wire::mac_bytes]) {
    uint8_t input[wire::mac_input_bytes];
    wire::writer out{input};
    out.u8(static_cast<uint8_t>(address_bytes));
    out.bytes(address, address_bytes);
    out.u16(fields.version);
    out.u64(fields.application_id);
    out.u64(fields.nonce);
    out.u64(fields.stamp);
    crypto_shorthash_siphashx24(mac, input, static_cast<unsigned long long>(out.at - input),
                                connections->keys.challenge);
}

// Sent to a source that has not proven itself: counted, so that the ratio
// of bytes out to bytes in can be read.
void answer_unverified(orrim_connections_t *connections, const uint8_t *address, int address_bytes,
                       const uint8_t *datagram, int bytes) {
    connections->counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT] +=
        static_cast<uint64_t>(bytes);
    transmit(connections, address, address_bytes, datagram, bytes);
}

// The nonce goes back so that the client can match the denial to its attempt. `verified` only
// decides whether the bytes count as sent to an unproven source.
void send_denial(orrim_connections_t *connections, const uint8_t *address, int address_bytes,
                 uint64_t nonce, int reason, bool verified) {
    uint8_t datagram[wire::denial_bytes];
    wire::writer out{datagram};
    out.u8(wire::denial);
    out.u64(nonce);
    out.u8(static_cast<uint8_t>(reason));
    ++connections->counters[ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT];
    if (verified) {
        transmit(connections, address, address_bytes, datagram, wire::denial_bytes);
    } else {
        answer_unverified(connections, address, address_bytes, datagram, wire::denial_bytes);
    }
}

// Built wholly from the record, so a repeat for a lost acceptance names the same session as the
// first.
void send_accept(orrim_connection_t *connection) {
    uint8_t datagram[wire::accept_bytes];
    wire::writer out{datagram};
    out.u8(wire::accept);
    out.u64(connection->nonce);
    out.u64(connection->session);
    transmit(connection->owner, connection->address, connection->address_bytes, datagram,
             wire::accept_bytes);
}

// -1 means no mismatch; the caller takes a reason of zero or more as grounds for a denial. The
// version is compared first, so a source wrong in both hears of the version.
int mismatch_reason(const orrim_connections_t *connections, const handshake_fields &fields) {
    if (fields.version != ORRIM_CONNECTIONS_PROTOCOL_VERSION) {
        return ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH;
    }
    if (fields.application_id != connections->config.application_id) {
        return ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH;
    }
    return -1;
}

bool refused_as(orrim_connections_t *connections, int counter) {
    ++connections->counters[counter];
    return false;
}

// Both ends count as fresh: with a lifetime of 10000 ms, an age of exactly 10 s passes. A stamp
// ahead of the object's time gives a negative age and fails.
bool fresh(const orrim_connections_t *connections, uint64_t stamp) {
    const double age = connections->time - stamp_time(stamp);
    return age >= 0.0 && age <= connections->config.challenge_lifetime_ms * seconds_per_ms;
}

// A client's answer that names the connection its address already has: the
// acceptance was lost, and goes again.
bool repeats_its_connection(const orrim_connection_t *existing, uint64_t nonce) {
    return existing != nullptr && existing->nonce == nonce;
}

// An answer to a challenge no newer than the one that made the connection
// its address has: a late copy the network kept (or a replay), never a
// restart, which asks for a new challenge. It must not end the newer one.
bool older_than_its_connection(const orrim_connection_t *existing, uint64_t stamp) {
    // Equal stamps count as older. If the connection was made with stamp 12.0, answers stamped
    // 11.5 or 12.0 are refused and one stamped 12.3 may replace it.
    return existing != nullptr && !(stamp_time(stamp) > stamp_time(existing->challenge.stamp));
}

// What a request and an answer begin with, from a source not yet proven:
// too short is malformed; else its bytes are counted in and the version,
// application id and nonce read.
bool read_unproven(orrim_connections_t *connections, int least, int bytes, wire::reader &in,
                   handshake_fields &fields) {
    // The length is checked before anything is read through `in`. `least` is the datagram's full
    // length with its zero padding, so a request cut down to its fields is refused.
    if (bytes < least) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_MALFORMED);
    }
    connections->counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN] +=
        static_cast<uint64_t>(bytes);
    // The order in which send_client_step writes them, after the kind byte the callers have
    // skipped.
    fields.version = in.u16();
    fields.application_id = in.u64();
    fields.nonce = in.u64();
    return true;
}

orrim_connection_t *connection_at(orrim_connections_t *connections, const uint8_t *address,
                                  int address_bytes) {
    return orrim_connections_find(connections, address, address_bytes);
}

}  // namespace

// Returns true when the request got a reply, be it a challenge or a denial. No record is taken and
// nothing about the source is kept but counters; what the answer will need travels in the
// challenge.
bool server_take_request(orrim_connections_t *connections, const uint8_t *address,
                         int address_bytes, const uint8_t *data, int bytes) {
    wire::reader in{data + 1};
    handshake_fields fields{};
    if (!read_unproven(connections, wire::request_bytes, bytes, in, fields)) {
        return false;
    }
    int reason = mismatch_reason(connections, fields);
    if (reason < 0 && connections->live_count == connections->capacity) {
        reason = ORRIM_CONNECTIONS_REASON_FULL;
    }
    if (reason >= 0) {
        send_denial(connections, address, address_bytes, fields.nonce, reason, false);
        return true;
    }
    // Set before challenge_mac runs, since the MAC covers the stamp.
    fields.stamp = time_stamp(connections->time);
    uint8_t datagram[wire::challenge_bytes];
    wire::writer out{datagram};
    out.u8(wire::challenge);
    out.u64(fields.nonce);
    out.u64(fields.stamp);
    // The MAC is written straight into the datagram at the writer's position, which the writer
    // does not notice, so the position is moved on by hand.
    challenge_mac(connections, address, address_bytes, fields, out.at);
    out.at += wire::mac_bytes;
    out.zeros(wire::key_share_bytes);
    ++connections->counters[ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT];
    answer_unverified(connections, address, address_bytes, datagram, wire::challenge_bytes);
    return true;
}

// Version and application id are not compared again here: the MAC covers them, and challenges go
// only to requests where they matched, so an answer with other values fails the MAC check. Returns
// false when the answer is refused or no connection could be made, true when an acceptance or a
// denial went out.
bool server_take_answer(orrim_connections_t *connections, const uint8_t *address, int address_bytes,
                        const uint8_t *data, int bytes) {
    wire::reader in{data + 1};
    handshake_fields fields{};
    if (!read_unproven(connections, wire::answer_bytes, bytes, in, fields)) {
        return false;
    }
    fields.stamp = in.u64();
    const uint8_t *mac = in.skip(wire::mac_bytes);
    uint8_t expected[wire::mac_bytes];
    challenge_mac(connections, address, address_bytes, fields, expected);
    // Compares 16 bytes in constant time, so the time taken does not tell how many of them
    // matched. The stamp is trusted only after this, as until then it is just what the sender
    // wrote.
    if (crypto_verify_16(mac, expected) != 0) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID);
    }
    if (!fresh(connections, fields.stamp)) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE);
    }
    // From here on the source has proven that it receives at its address.
    orrim_connection_t *existing = connection_at(connections, address, address_bytes);
    // Must come before the age comparison: a repeated answer carries the very stamp its connection
    // was made with, which counts as older there, and the client would never get its lost
    // acceptance.
    if (repeats_its_connection(existing, fields.nonce)) {
        send_accept(existing);
        return true;
    }
    if (older_than_its_connection(existing, fields.stamp)) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE);
    }
    // Ended before the capacity check, so that the record it gives back can serve the newcomer:
    // with a capacity of 1, the replacement would otherwise be denied as full.
    if (existing != nullptr) {
        end_connection(existing, ORRIM_CONNECTIONS_REASON_REPLACED, false);
    }
    // Checked again because a challenge reserves no place. With one place left, two sources can
    // both be challenged, and the second to answer finds it gone.
    if (connections->live_count == connections->capacity) {
        send_denial(connections, address, address_bytes, fields.nonce,
                    ORRIM_CONNECTIONS_REASON_FULL, true);
        return true;
    }
    // Without an accept function, whoever has come this far is let in; with one, a return of 0
    // denies.
    const orrim_connections_accept_function_t accept = connections->config.accept_function;
    if (accept != nullptr && accept(connections->config.context, address, address_bytes) == 0) {
        send_denial(connections, address, address_bytes, fields.nonce,
                    ORRIM_CONNECTIONS_REASON_DENIED, true);
        return true;
    }
    uint8_t session[8];
    // Drawn before a record is taken, so a failure here leaves nothing to undo.
    if (!draw_random(connections, session, 8)) {
        return false;
    }
    orrim_connection_t *connection = take_record(connections, address, address_bytes, fields.nonce);
    if (connection == nullptr) {
        return false;
    }
    connection->session = wire::reader{session}.u64();
    // Kept for older_than_its_connection, which measures later answers from this address against
    // it.
    connection->challenge.stamp = fields.stamp;
    send_accept(connection);
    connection_became_connected(connection, connection->session);
    return true;
}

// Sends the datagram of the current state, for a first try and a repeat alike. The nonce and the
// challenge stay the same between repeats, which is how the server recognizes a repeated answer.
void send_client_step(orrim_connection_t *connection) {
    orrim_connections_t *connections = connection->owner;
    // Serves both datagrams, so an answer must not be longer than a request.
    uint8_t datagram[wire::request_bytes];
    wire::writer out{datagram};
    int bytes = 0;
    if (connection->state == record_state::requesting) {
        out.u8(wire::request);
        out.u16(ORRIM_CONNECTIONS_PROTOCOL_VERSION);
        out.u64(connections->config.application_id);
        out.u64(connection->nonce);
        // 19 bytes are written so far: kind 1, version 2, application id 8, nonce 8. The rest is
        // padding up to the length the server insists on.
        out.zeros(wire::request_bytes - 19);
        bytes = wire::request_bytes;
    } else {
        out.u8(wire::answer);
        out.u16(ORRIM_CONNECTIONS_PROTOCOL_VERSION);
        out.u64(connections->config.application_id);
        out.u64(connection->nonce);
        out.u64(connection->challenge.stamp);
        out.bytes(connection->challenge.mac, wire::mac_bytes);
        out.zeros(wire::key_share_bytes);
        bytes = wire::answer_bytes;
    }
    connection->retried = connections->time;
    connection->sent = connections->time;
    transmit(connections, connection->address, connection->address_bytes, datagram, bytes);
}

bool client_take_challenge(orrim_connection_t *connection, const uint8_t *data, int bytes) {
    orrim_connections_t *connections = connection->owner;
    if (bytes < wire::challenge_bytes) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_MALFORMED);
    }
    wire::reader in{data + 1};
    // Only the first challenge is taken: a second one, from a repeated request, finds the state
    // already at answering and is counted as unexpected. The nonce must be read here, as the stamp
    // follows it.
    if (connection->state != record_state::requesting || in.u64() != connection->nonce) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_UNEXPECTED);
    }
    connection->challenge.stamp = in.u64();
    std::memcpy(connection->challenge.mac, in.skip(wire::mac_bytes), wire::mac_bytes);
    // Changed before the send, because send_client_step picks the datagram by state and would
    // repeat the request otherwise.
    connection->state = record_state::answering;
    send_client_step(connection);
    return true;
}

bool client_take_accept(orrim_connection_t *connection, const uint8_t *data, int bytes) {
    orrim_connections_t *connections = connection->owner;
    if (bytes < wire::accept_bytes) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_MALFORMED);
    }
    wire::reader in{data + 1};
    // A second acceptance, sent for a repeated answer, arrives when the state is already connected
    // and is dropped here, so the connection does not start twice.
    if (connection->state != record_state::answering || in.u64() != connection->nonce) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_UNEXPECTED);
    }
    connection_became_connected(connection, in.u64());
    return true;
}

bool client_take_denial(orrim_connection_t *connection, const uint8_t *data, int bytes) {
    orrim_connections_t *connections = connection->owner;
    if (bytes < wire::denial_bytes) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_MALFORMED);
    }
    wire::reader in{data + 1};
    // A denial can meet either step, since the server may refuse the request or the answer. Once
    // connected, a late one must not end the connection.
    const bool attempting = connection->state == record_state::requesting ||
                            connection->state == record_state::answering;
    if (!attempting || in.u64() != connection->nonce) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_UNEXPECTED);
    }
    const int reason = in.u8();
    // The byte comes from the network and is handed on as the reason for the end, so it must lie
    // in the range of reasons a server sends. A new denial reason has to fall between these two.
    if (reason < ORRIM_CONNECTIONS_REASON_DENIED ||
        reason > ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH) {
        return refused_as(connections, ORRIM_CONNECTIONS_COUNTER_MALFORMED);
    }
    // No disconnect goes to the peer, which has just turned this attempt down.
    end_connection(connection, reason, false);
    return true;
}

}  // namespace orrim::detail
