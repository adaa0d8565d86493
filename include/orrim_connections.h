/*
 * orrim_connections - connections over caller-owned datagram sockets: a
 * server for many clients on one socket, a client for one server, a
 * handshake that spoofed sources cannot abuse, sessions, keepalives,
 * timeouts and disconnects, each connection carrying an orrim_messages
 * object.
 *
 * Like the rest of orrim, the library opens no socket and reads no clock.
 * Every datagram comes in and goes out with the peer's address, which the
 * library treats as opaque bytes (a struct sockaddr_in or sockaddr_in6 as
 * the program's socket gives it, compared byte for byte), and every call
 * takes the time:
 *
 *     orrim_connections_config_t config;
 *     orrim_connections_default_config(&config);
 *     config.context = my_game;
 *     config.application_id = MY_GAME_ID;             (both sides the same)
 *     config.transmit_function = my_send_to;          (address, datagram)
 *     config.connected_function = my_connected;
 *     config.disconnected_function = my_disconnected; (with a reason)
 *     config.receive_function = my_deliver;           (one message)
 *     orrim_connections_t *server =
 *         orrim_connections_create_server(NULL, NULL, &config, now);
 *
 *     each tick, in this order:
 *       orrim_connections_update(server, now);      (timers, timeouts)
 *       for each datagram the socket holds, with its source address:
 *         orrim_connections_receive(server, address, address_bytes,
 *                                   datagram, bytes, now);
 *       the game's work:
 *         orrim_connection_send(connection, channel, data, bytes, &id);
 *       orrim_connections_flush(server, now);       (sends what is due)
 *
 *     orrim_connections_destroy(server);
 *
 * A client is the same object made by orrim_connections_create_client,
 * which orrim_connections_connect points at one server address; its tick
 * is the server's.
 *
 * The handshake. The client sends a request padded to
 * ORRIM_CONNECTIONS_REQUEST_BYTES. The server checks the protocol version
 * and the application id and answers, never with more bytes than the
 * request had, either a denial that says why (version, application, full)
 * or a challenge: a 128-bit keyed MAC (SipHash, libsodium's
 * crypto_shorthash_siphashx24) over the source address, the client's
 * random nonce, the version, the application id and the server's time,
 * under a key drawn at creation. The server keeps nothing for it. Only a
 * client that receives the challenge at that address can return it; the
 * server checks the MAC and that the challenge is no older than
 * challenge_lifetime_ms, and only then gives the address a connection
 * (or a denial: full, or refused by the program's accept_function). So a
 * datagram from a source that has not proven it receives at its address
 * allocates nothing, costs a bounded few hundred instructions, and is
 * answered with at most as many bytes as it had (docs/SECURITY.md has the
 * figures).
 *
 * Sessions. The server draws a random 64-bit session id for each
 * connection and sends it in its acceptance, which echoes the client's
 * nonce. Every datagram after the handshake carries the session id (9
 * bytes before the message object's datagram; docs/WIRE.md); one from a
 * known address with another session, or from an address with no
 * connection, is dropped and counted. A client that restarts on the same
 * address gets a new connection when its new handshake completes; the old
 * connection ends first, with ORRIM_CONNECTIONS_REASON_REPLACED.
 *
 * Liveness. A side that sent nothing to a connected peer for keepalive_ms
 * sends a keepalive. A connection that heard nothing valid from its peer
 * for timeout_ms (5 s by default, far below the message object's
 * link_lost_ms) ends with ORRIM_CONNECTIONS_REASON_TIMED_OUT; so does a
 * client's attempt that is not accepted within connect_timeout_ms, which
 * resends its request (or its answer to the challenge) every
 * connect_retry_ms. Closing a connection sends disconnect_copies
 * disconnect datagrams at once, so that one loss does not hide it.
 *
 * Connections. A connection (orrim_connection_t) exists from the
 * connected event (on a client, from orrim_connections_connect) to the
 * return of its disconnected event, which fires exactly once, with the
 * reason; after it returns the pointer is invalid. Each has a context
 * pointer of the program's, an index (0 to max_clients - 1, reused after
 * it ends: a player's slot), its address and its message object, whose
 * channels, queries and endpoint statistics are the program's to read.
 * Messages may be queued on a client's connection before it is accepted:
 * they go once it is.
 *
 * Callbacks run synchronously inside the call that causes them: the
 * connected, disconnected, receive and acked functions inside receive,
 * update, connect and orrim_connection_close, transmit_function inside any
 * call that sends. From inside any of them the program may send on any
 * connection, close any connection, connect (on a client), call every
 * query, and orrim_connections_destroy, which then takes effect when the
 * outermost call returns; a nested orrim_connections_receive,
 * orrim_connections_update or orrim_connections_flush is refused with an
 * error message and changes nothing.
 *
 * Randomness (the keys, nonces and session ids) comes from the system's
 * getrandom by default, or from random_function.
 *
 * Conventions are those of orrim.h and orrim_messages.h: yes/no results
 * are 1 or 0, time is in seconds, lengths are ints in bytes, one thread at
 * a time per object. All memory comes from the endpoint configuration's
 * allocator. The version is the core's.
 */

#ifndef ORRIM_CONNECTIONS_H
#define ORRIM_CONNECTIONS_H

#include <orrim.h>
#include <orrim_messages.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Constants
 * --------------------------------------------------------------------- */

/* The longest address (any struct sockaddr fits). */
#define ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES 128

/* The version of the connection protocol, which both sides must speak. */
#define ORRIM_CONNECTIONS_PROTOCOL_VERSION 1

/* Bytes of a client's request, padded so that no answer is longer. */
#define ORRIM_CONNECTIONS_REQUEST_BYTES 80

/* Bytes a connected datagram carries before the message object's. */
#define ORRIM_CONNECTIONS_SESSION_HEADER_BYTES 9

/* The most clients a server may be configured for. */
#define ORRIM_CONNECTIONS_MAX_CLIENTS 65536

/* Why a connection ended (or an attempt failed), as the disconnected
 * function is told; orrim_connections_reason_name names them. */
#define ORRIM_CONNECTIONS_REASON_CLOSED 0           /* closed by this side */
#define ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER 1   /* the peer's disconnect arrived */
#define ORRIM_CONNECTIONS_REASON_TIMED_OUT 2        /* nothing valid within the timeout */
#define ORRIM_CONNECTIONS_REASON_DENIED 3           /* refused by the server's accept_function */
#define ORRIM_CONNECTIONS_REASON_FULL 4             /* the server has max_clients connections */
#define ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH 5 /* another protocol version */
#define ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH 6 /* another application_id */
#define ORRIM_CONNECTIONS_REASON_REPLACED 7             /* its address completed a new handshake */
#define ORRIM_CONNECTIONS_REASON_LINK_LOST 8            /* the message object gave the link up */

/* States of a connection, as orrim_connection_state tells them. */
#define ORRIM_CONNECTIONS_STATE_CONNECTING 1 /* a client's attempt, not yet accepted */
#define ORRIM_CONNECTIONS_STATE_CONNECTED 2

/* ------------------------------------------------------------------------
 * The objects
 * --------------------------------------------------------------------- */

/* A server or a client, with its connections. Opaque. */
typedef struct orrim_connections_t orrim_connections_t;

/* One connection. Opaque; see the introduction for its lifetime. */
typedef struct orrim_connection_t orrim_connection_t;

/* The settings; laid out under "Record layouts". */
typedef struct orrim_connections_config_t orrim_connections_config_t;

/* Fills *config, a record of struct_bytes bytes (the sizeof of the header
 * the program was compiled with): sets those bytes to 0, then struct_bytes
 * and the defaults of the fields they hold: application_id 0, max_clients
 * 64, timeout_ms 5000, keepalive_ms 250, connect_timeout_ms 5000,
 * connect_retry_ms 200, challenge_lifetime_ms 10000, disconnect_copies 3,
 * statistics_interval_ms 100; callbacks null. Nothing past struct_bytes is
 * written. Returns 1; 0 when config is null (ignored), or, with an
 * ORRIM_LOG_LEVEL_ERROR message and nothing written, when struct_bytes is
 * below the first version's size. Bindings from other languages call it
 * with their record's size. */
ORRIM_API int orrim_connections_default_config_sized(orrim_connections_config_t *config,
                                                     uint64_t struct_bytes);

/* orrim_connections_default_config_sized for the record of the first
 * release (1.0.0), whose size this function keeps when the record grows:
 * programs built before the macro below existed call it. A null config is
 * ignored. */
ORRIM_API void orrim_connections_default_config(orrim_connections_config_t *config);

/* What programs call: the sized function with the size of the record they
 * were compiled with, so that a newer library never writes past it. */
#define orrim_connections_default_config(config) \
    ((void)orrim_connections_default_config_sized((config), sizeof *(config)))

/* Creates a server at `time` (s). endpoint_config and messages_config
 * (either may be null, for their defaults) are the settings of every
 * connection's message object, copied; the library sets their contexts
 * and callbacks, and statistics_interval_ms from *config. The record,
 * its connection table (max_clients records of a few hundred bytes and
 * an address index) and a datagram buffer are allocated here; each
 * connection's message object when it is accepted.
 *
 * Returns null, with one ORRIM_LOG_LEVEL_ERROR message naming the field
 * and nothing left allocated, when config is null, struct_bytes is below
 * the first version's size, there is no transmit_function, a setting is
 * outside its range (max_clients outside 1 to
 * ORRIM_CONNECTIONS_MAX_CLIENTS; timeout_ms, keepalive_ms,
 * connect_timeout_ms, connect_retry_ms or challenge_lifetime_ms not above
 * 0; keepalive_ms not below timeout_ms; timeout_ms above half the message
 * object's link_lost_ms, when that is not 0; disconnect_copies outside 1 to
 * 16; statistics_interval_ms negative), the message library refuses the
 * endpoint or message settings (its own message), the random source fails
 * or an allocation fails. */
ORRIM_API orrim_connections_t *orrim_connections_create_server(
    const orrim_config_t *endpoint_config, const orrim_messages_config_t *messages_config,
    const orrim_connections_config_t *config, double time);

/* Creates a client at `time` (s): as a server of one connection, which
 * orrim_connections_connect starts. max_clients is not read. */
ORRIM_API orrim_connections_t *orrim_connections_create_client(
    const orrim_config_t *endpoint_config, const orrim_messages_config_t *messages_config,
    const orrim_connections_config_t *config, double time);

/* Destroys the object: each connected connection sends its disconnect
 * datagrams, then every connection and message object is freed. No
 * callback fires but transmit_function. Called from inside a callback, it
 * takes effect when the outermost call returns. A null object is ignored. */
ORRIM_API void orrim_connections_destroy(orrim_connections_t *connections);

/* A client: starts a connection to the server at `address` at `time` (s):
 * draws a nonce, makes the connection's message object and sends the first
 * request. Returns the connection (state CONNECTING; the connected or the
 * disconnected event follows), or null with an error message when the
 * object is a server, a connection exists already (close it first), the
 * address is empty or longer than ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES, the
 * random source failed or an allocation failed. */
ORRIM_API orrim_connection_t *orrim_connections_connect(orrim_connections_t *connections,
                                                        const uint8_t *address, int address_bytes,
                                                        double time);

/* Takes one datagram that arrived from `address` at `time` (s). Returns 1
 * when it was taken (a handshake step answered or completed, or a datagram
 * of a connection's session), 0 when it was dropped and counted: malformed,
 * from an address with no connection, of another session, a challenge
 * answer that is stale or whose MAC does not verify, a handshake datagram
 * that does not match the client's attempt. The bytes are only read. The
 * message object's own verdict on a payload does not change the result.
 * Refused with an error message and 0 when called from inside a callback. */
ORRIM_API int orrim_connections_receive(orrim_connections_t *connections, const uint8_t *address,
                                        int address_bytes, const uint8_t *data, int bytes,
                                        double time);

/* The start of a tick: gives each connection's message object the time
 * (orrim_messages_update), and ends the connections whose peer fell silent
 * for timeout_ms, whose link was lost, or, on a client, whose attempt ran
 * past connect_timeout_ms. Refused when called from inside a callback. */
ORRIM_API void orrim_connections_update(orrim_connections_t *connections, double time);

/* The end of a tick: flushes each connected connection's message object,
 * sends a keepalive on those that sent nothing for keepalive_ms, and, on a
 * client still connecting, resends its request or challenge answer once
 * connect_retry_ms passed. Refused when called from inside a callback. */
ORRIM_API void orrim_connections_flush(orrim_connections_t *connections, double time);

/* Closes the connection from this side: sends disconnect_copies
 * disconnects (when connected), fires the disconnected event with
 * ORRIM_CONNECTIONS_REASON_CLOSED inside this call, and frees the
 * connection. A null connection is ignored. */
ORRIM_API void orrim_connection_close(orrim_connection_t *connection);

/* Queues a message on the connection's message object: the result and the
 * id of orrim_messages_send. */
ORRIM_API int orrim_connection_send(orrim_connection_t *connection, int channel,
                                    const uint8_t *data, int bytes, uint64_t *id);

/* ------------------------------------------------------------------------
 * Queries
 * --------------------------------------------------------------------- */

/* The connection's message object (its channels, counters, queries) and
 * that object's endpoint (statistics). Do not destroy, flush, update or
 * give datagrams to them: the connection does. Valid as long as the
 * connection. */
ORRIM_API orrim_messages_t *orrim_connection_messages(orrim_connection_t *connection);
ORRIM_API orrim_endpoint_t *orrim_connection_endpoint(orrim_connection_t *connection);

/* The program's pointer for the connection; null until it sets one. */
ORRIM_API void orrim_connection_set_context(orrim_connection_t *connection, void *context);
ORRIM_API void *orrim_connection_context(orrim_connection_t *connection);

/* The peer's address and its length in *address_bytes; the bytes live as
 * long as the connection. */
ORRIM_API const uint8_t *orrim_connection_address(orrim_connection_t *connection,
                                                  int *address_bytes);

/* The connection's index: 0 to max_clients - 1 on a server (0 on a
 * client), unique among the object's connections, reused after one ends. */
ORRIM_API int orrim_connection_index(orrim_connection_t *connection);

/* ORRIM_CONNECTIONS_STATE_CONNECTING or ORRIM_CONNECTIONS_STATE_CONNECTED. */
ORRIM_API int orrim_connection_state(orrim_connection_t *connection);

/* The object the connection belongs to. */
ORRIM_API orrim_connections_t *orrim_connection_owner(orrim_connection_t *connection);

/* The connection with that index, or null when none has it (or the index
 * is out of range). */
ORRIM_API orrim_connection_t *orrim_connections_get(orrim_connections_t *connections, int index);

/* The connection of that address (a client's while connecting too), or
 * null. Found through a hash keyed with a secret drawn at creation, so
 * that chosen addresses cannot make it slow. */
ORRIM_API orrim_connection_t *orrim_connections_find(orrim_connections_t *connections,
                                                     const uint8_t *address, int address_bytes);

/* Connections the object holds (connected ones, and on a client one that
 * is connecting). */
ORRIM_API int orrim_connections_count(orrim_connections_t *connections);

/* Indexes of the array that orrim_connections_counters returns. */
enum {
    ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED = 0,   /* every datagram given to receive */
    ORRIM_CONNECTIONS_COUNTER_MALFORMED = 1,            /* too short, unknown kind, flags */
    ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT = 2,      /* server: requests answered */
    ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT = 3,         /* server: full, mismatch, refused */
    ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID = 4,      /* challenge answers whose MAC fails */
    ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE = 5,        /* challenge answers past their lifetime */
    ORRIM_CONNECTIONS_COUNTER_CONNECTED = 6,            /* connections made */
    ORRIM_CONNECTIONS_COUNTER_DISCONNECTED = 7,         /* connections ended, any reason */
    ORRIM_CONNECTIONS_COUNTER_TIMED_OUT = 8,            /* of them, by a timeout */
    ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS = 9,      /* session datagrams of no connection */
    ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION = 10,       /* session datagrams of another session */
    ORRIM_CONNECTIONS_COUNTER_UNEXPECTED = 11,          /* handshake datagrams out of turn */
    ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY = 12,       /* connections refused for want of memory */
    ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN = 13, /* server: bytes from unproven sources */
    ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT = 14, /* server: bytes sent back to them */
    ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT = 15
};
#define ORRIM_CONNECTIONS_COUNTER_COUNT 16

/* The ORRIM_CONNECTIONS_COUNTER_COUNT counters; the pointer lives as long
 * as the object. */
ORRIM_API const uint64_t *orrim_connections_counters(orrim_connections_t *connections);

/* "closed", "closed by peer", "timed out", "denied", "full", "version
 * mismatch", "application mismatch", "replaced", "link lost"; "unknown
 * reason" for any other value. The string is static. */
ORRIM_API const char *orrim_connections_reason_name(int reason);

/* ------------------------------------------------------------------------
 * Building blocks: the callbacks
 * --------------------------------------------------------------------- */

/* Sends one datagram to `address` (address_bytes long, as the program gave
 * it). Data and address are valid only during the call. */
typedef void (*orrim_connections_transmit_function_t)(void *context, const uint8_t *address,
                                                      int address_bytes, const uint8_t *data,
                                                      int bytes);

/* A connection was made: on a server when a client's handshake completed,
 * on a client when the server accepted it. */
typedef void (*orrim_connections_connected_function_t)(void *context,
                                                       orrim_connection_t *connection);

/* A connection ended, or a client's attempt failed, with one of the
 * ORRIM_CONNECTIONS_REASON_ values. The connection may still be queried
 * during the call, not after. It is already out of orrim_connections_count
 * and orrim_connections_find, so that the call may connect again (a
 * client) or a new handshake may take its address. */
typedef void (*orrim_connections_disconnected_function_t)(void *context,
                                                          orrim_connection_t *connection,
                                                          int reason);

/* One message delivered on a connection, as orrim_messages_receive_function_t
 * delivers it. */
typedef void (*orrim_connections_receive_function_t)(void *context, orrim_connection_t *connection,
                                                     int channel, uint64_t id, const uint8_t *data,
                                                     int bytes);

/* A message sent on a connection was acknowledged, as
 * orrim_messages_acked_function_t reports it. */
typedef void (*orrim_connections_acked_function_t)(void *context, orrim_connection_t *connection,
                                                   int channel, uint64_t id);

/* A server: whether to admit the client at `address`, whose handshake
 * proved it receives there; 0 denies it (ORRIM_CONNECTIONS_REASON_DENIED
 * on the client). */
typedef int (*orrim_connections_accept_function_t)(void *context, const uint8_t *address,
                                                   int address_bytes);

/* Fills `bytes` bytes at `buffer` with random bytes; 1 on success, 0 on
 * failure. They must be unpredictable to anyone else: the handshake's and
 * the sessions' safety rests on them. */
typedef int (*orrim_connections_random_function_t)(void *random_context, uint8_t *buffer,
                                                   int bytes);

/* ------------------------------------------------------------------------
 * Record layouts
 * --------------------------------------------------------------------- */

/* The settings. Fill them with orrim_connections_default_config, change
 * what you need and pass them to create, which copies them. Both sides use
 * the same application_id (and message settings, see orrim_messages.h).
 * Growth: as orrim_messages_config_t's, by struct_bytes: the library reads
 * and writes only the first struct_bytes bytes. */
struct orrim_connections_config_t {
    uint64_t struct_bytes;        /* set by orrim_connections_default_config; do not change */
    void *context;                /* first argument of every callback but random_function */
    uint64_t application_id;      /* the program's own id; a peer's must match; 0 */
    int max_clients;              /* server: connections at most, 1 to 65536; 64 */
    float timeout_ms;             /* ms: a peer silent this long is gone; 5000 */
    float keepalive_ms;           /* ms: send a keepalive after this long without a send; 250 */
    float connect_timeout_ms;     /* ms: a client's attempt gives up; 5000 */
    float connect_retry_ms;       /* ms: a client resends its handshake step; 200 */
    float challenge_lifetime_ms;  /* ms: a server takes a challenge back this long; 10000 */
    int disconnect_copies;        /* disconnect datagrams sent on close, 1 to 16; 3 */
    float statistics_interval_ms; /* ms: the message objects' statistics_interval_ms; 100 */
    orrim_connections_transmit_function_t transmit_function;         /* required */
    orrim_connections_connected_function_t connected_function;       /* optional */
    orrim_connections_disconnected_function_t disconnected_function; /* optional */
    orrim_connections_receive_function_t receive_function;           /* null: messages discarded */
    orrim_connections_acked_function_t acked_function;               /* optional */
    orrim_connections_accept_function_t accept_function;             /* server; null: admit all */
    orrim_connections_random_function_t random_function;             /* null: getrandom */
    void *random_context; /* first argument of random_function */
};

#ifdef __cplusplus
}
#endif

#endif /* ORRIM_CONNECTIONS_H */
