// The connections object and the contracts its source files share. The
// object owns a table of max_clients connection records (a client's has
// one), a dense list of the records in use for the tick's loops, an index
// from address to record (address_index.cpp), on a server one from session
// id to record, and one datagram buffer that every send is built in.

#pragma once

#include <orrim.h>
#include <orrim_connections.h>
#include <orrim_messages.h>

#include <cstdint>

#include "connections/address_index.h"

namespace orrim::detail {

enum class record_state : uint8_t {
    free,
    requesting,  // client: the request goes until a challenge comes
    answering,   // client: the challenge's answer goes until accepted
    connected,
};

// What a client keeps of the server's challenge, to send it back.
struct challenge_token {
    uint64_t stamp;
    uint8_t mac[16];
};

// SipHash keys, drawn at creation: one authenticates challenges, the other
// spreads addresses over the index.
struct object_keys {
    uint8_t challenge[16];
    uint8_t index[16];
};

constexpr double seconds_per_ms = 0.001;

}  // namespace orrim::detail

struct orrim_connection_t {
    orrim_connections_t *owner;
    orrim_messages_t *messages;
    void *context;
    uint64_t session;
    uint64_t nonce;       // the client's, of the handshake that made it
    double received;      // s: the last valid datagram from the peer
    double sent;          // s: the last datagram to the peer
    double started;       // s: client, the attempt began
    double retried;       // s: client, its handshake step last went
    uint32_t generation;  // counts the lives of the record
    int index;
    int live_position;  // in the object's list of records in use
    orrim::detail::record_state state;
    // The challenge of the handshake: a client's to answer; on a server,
    // its stamp, which only a newer answer from the address may replace.
    orrim::detail::challenge_token challenge;
    uint64_t address_hash;
    int address_bytes;
    uint8_t address[ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES];
};

struct orrim_connections_t {
    orrim_connections_config_t config;
    orrim_config_t endpoint_config;
    orrim_messages_config_t messages_config;
    bool is_server;
    bool destroy_pending;
    int depth;  // calls into the object in progress
    double time;
    void *allocator_context;
    orrim_allocate_function_t allocate_function;
    orrim_free_function_t free_function;
    orrim::detail::object_keys keys;
    orrim_connection_t *records;  // max_clients of them
    int capacity;
    int *live;  // indexes of the records in use, dense
    int live_count;
    int *free_indexes;  // a stack of the records not in use
    int free_count;
    orrim::detail::address_index index;
    // Server: the connected records by session id. The ids are the
    // server's own random draws, so they spread over the table as a keyed
    // hash would, and a session datagram is found without hashing.
    orrim::detail::address_index sessions;
    uint8_t *buffer;  // one datagram being built
    int buffer_bytes;
    uint64_t counters[ORRIM_CONNECTIONS_COUNTER_COUNT];
};

namespace orrim::detail {

// The object's blocks, through the configured allocator.
void *object_allocate(orrim_connections_t *connections, uint64_t bytes);
void object_free(orrim_connections_t *connections, void *block);
// Random bytes from the configured source; false (with a message) when it
// failed.
bool draw_random(orrim_connections_t *connections, uint8_t *buffer, int bytes);

// Calls into the object: entering counts the depth, leaving the outermost
// call carries out a pending destroy. A tick call made from inside a
// callback is refused, with a message.
bool tick_call_refused(orrim_connections_t *connections, const char *call);
void object_enter(orrim_connections_t *connections);
void object_leave(orrim_connections_t *connections);

// Records. A record taken is in the live list and, once its address is
// set, in the address index; ending it fires the disconnected event, sends
// the disconnects first when asked, and returns it to the free stack.
orrim_connection_t *take_record(orrim_connections_t *connections, const uint8_t *address,
                                int address_bytes, uint64_t nonce);
bool give_record_messages(orrim_connections_t *connections, orrim_connection_t *connection);
void end_connection(orrim_connection_t *connection, int reason, bool disconnect_peer);
// Whether the record is in the live list: false once its end began.
bool record_live(const orrim_connection_t *connection);
void connection_became_connected(orrim_connection_t *connection, uint64_t session);

// Sending: the handshake datagrams are built in the object's buffer and go
// through the transmit function; a session datagram counts as a send to
// the peer for the keepalive timer.
void transmit(orrim_connections_t *connections, const uint8_t *address, int address_bytes,
              const uint8_t *data, int bytes);
void send_session_datagram(orrim_connection_t *connection, uint8_t kind);
void send_client_step(orrim_connection_t *connection);
// A datagram of a session (payload, keepalive, disconnect): false, counted,
// unless it is of the session of its address's connection.
orrim_connection_t *session_connection(orrim_connections_t *connections, uint64_t session,
                                       const uint8_t *address, int address_bytes);
bool take_session_datagram(orrim_connections_t *connections, const uint8_t *address,
                           int address_bytes, const uint8_t *data, int bytes);

// The handshake, by side (handshake.cpp).
bool server_take_request(orrim_connections_t *connections, const uint8_t *address,
                         int address_bytes, const uint8_t *data, int bytes);
bool server_take_answer(orrim_connections_t *connections, const uint8_t *address, int address_bytes,
                        const uint8_t *data, int bytes);
bool client_take_challenge(orrim_connection_t *connection, const uint8_t *data, int bytes);
bool client_take_accept(orrim_connection_t *connection, const uint8_t *data, int bytes);
bool client_take_denial(orrim_connection_t *connection, const uint8_t *data, int bytes);

// Configuration (config.cpp).
bool connections_config_size_valid(uint64_t struct_bytes);
bool connections_config_valid(const orrim_connections_config_t &config, bool is_server,
                              const orrim_messages_config_t &messages_config);
orrim_connections_config_t resolved_connections_config(const orrim_connections_config_t &config);

}  // namespace orrim::detail
