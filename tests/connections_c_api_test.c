/* Compiled as strict C99: the connection library's header must be plain C.
 * A server and a client on a queue of datagrams: the client connects,
 * sends a message, is found, and closes. */

#include <orrim_connections.h>

#include <stdio.h>
#include <string.h>

#include "support/c_check.h"

/* Limits the datagrams waiting between two deliveries. It also sizes the copy that deliver works
   from, so a full queue always fits there. */
#define QUEUE_LENGTH 64
#define DATAGRAM_BYTES 1500

/* A datagram in flight. Only its direction is stored, because with one server and one client that
   is enough to work out both addresses. */
struct datagram {
    int to_server;
    int bytes;
    uint8_t data[DATAGRAM_BYTES];
};

static struct datagram queue[QUEUE_LENGTH];
/* Count of waiting datagrams and also the index of the next free slot. */
static int queued = 0;
/* The event counters are shared: server and client are given the same callbacks, so one connection
   that both sides see raises the count by two. */
static int connected_events = 0;
static int disconnected_events = 0;
static int last_reason = -1;
static uint8_t delivered[16];
static int delivered_bytes = 0;

/* Both objects send through here; the client, whose context is not null,
 * sends to the server. */
static void enqueue(void *context, const uint8_t *address, int address_bytes, const uint8_t *data,
                    int bytes) {
    (void)address;
    (void)address_bytes;
    /* Drops the datagram silently, as a network may, instead of writing past the queue or the
       slot. */
    if (queued == QUEUE_LENGTH || bytes > DATAGRAM_BYTES) {
        return;
    }
    queue[queued].to_server = context != NULL;
    queue[queued].bytes = bytes;
    /* The bytes are copied into the slot, so a later delivery does not depend on the sender's
       buffer. */
    memcpy(queue[queued].data, data, (size_t)bytes);
    ++queued;
}

static void on_connected(void *context, orrim_connection_t *connection) {
    (void)context;
    (void)connection;
    ++connected_events;
}

static void on_disconnected(void *context, orrim_connection_t *connection, int reason) {
    (void)context;
    (void)connection;
    ++disconnected_events;
    last_reason = reason;
}

static void on_receive(void *context, orrim_connection_t *connection, int channel, uint64_t id,
                       const uint8_t *data, int bytes) {
    (void)context;
    (void)connection;
    (void)channel;
    (void)id;
    /* A message longer than 16 bytes is ignored and leaves the previous contents and length as
       they were. */
    if (bytes <= (int)sizeof delivered) {
        memcpy(delivered, data, (size_t)bytes);
        delivered_bytes = bytes;
    }
}

/* Delivers what was queued, once, at `time`. */
static void deliver(orrim_connections_t *server, orrim_connections_t *client,
                    const uint8_t *server_address, const uint8_t *client_address, double time) {
    /* Static because 64 slots of 1500 bytes come to about 96 KB, a lot to put on the stack. */
    static struct datagram now[QUEUE_LENGTH];
    int count = queued;
    int i;
    memcpy(now, queue, sizeof(struct datagram) * (size_t)count);
    /* The queue is emptied before any receive call, since receiving may send replies through
       enqueue. Those go into the fresh queue and wait for the next delivery instead of being
       handled in this loop. */
    queued = 0;
    for (i = 0; i < count; ++i) {
        if (now[i].to_server) {
            /* The address passed is the sender's, so a datagram for the server arrives with the
               client's address. */
            orrim_connections_receive(server, client_address, 16, now[i].data, now[i].bytes, time);
        } else {
            orrim_connections_receive(client, server_address, 16, now[i].data, now[i].bytes, time);
        }
    }
}

int main(void) {
    orrim_connections_config_t config;
    orrim_connections_t *server;
    orrim_connections_t *client;
    orrim_connection_t *connection;
    orrim_connection_t *on_server;
    /* The bytes not listed are zero. The two addresses differ only in their fifth byte. */
    uint8_t server_address[16] = {2, 0, 0, 0, 1};
    uint8_t client_address[16] = {2, 0, 0, 0, 2};
    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    const uint8_t *address;
    int address_bytes = 0;
    double time = 0.0;
    int tick;

    orrim_connections_default_config(&config);
    CHECK(config.struct_bytes == sizeof config);
    CHECK(config.max_clients == 64);
    CHECK(config.disconnect_copies == 3);
    config.transmit_function = enqueue;
    config.connected_function = on_connected;
    config.disconnected_function = on_disconnected;
    config.receive_function = on_receive;
    config.application_id = 42;
    /* One configuration serves both objects, with only the context changed between the two
       creations. enqueue relies on it: a null context marks the server as sender, so its datagrams
       go to the client. */
    config.context = NULL; /* the server */
    server = orrim_connections_create_server(NULL, NULL, &config, time);
    config.context = &config; /* the client */
    client = orrim_connections_create_client(NULL, NULL, &config, time);
    CHECK(server != NULL && client != NULL);
    /* Everything below uses both objects, so the program stops here if either is missing. */
    if (server == NULL || client == NULL) {
        return 1;
    }

    connection = orrim_connections_connect(client, server_address, 16, time);
    CHECK(connection != NULL);
    CHECK(orrim_connection_state(connection) == ORRIM_CONNECTIONS_STATE_CONNECTING);
    CHECK(orrim_connection_owner(connection) == client);
    /* The request goes out from inside the connect call, before any update or flush. */
    CHECK(queued == 1 && queue[0].bytes == ORRIM_CONNECTIONS_REQUEST_BYTES);
    /* A message is accepted while the connection is still being set up. It is expected to arrive
       once the handshake in the loop below is done. */
    CHECK(orrim_connection_send(connection, 0, hello, 5, NULL) == ORRIM_MESSAGES_OK);
    /* Each tick updates, delivers what is queued, then flushes, so what a flush sends arrives one
       tick later. Ten ticks cover 0.1 of time, which must be enough for both the handshake and the
       message. */
    for (tick = 0; tick < 10; ++tick) {
        time += 0.01;
        orrim_connections_update(server, time);
        orrim_connections_update(client, time);
        deliver(server, client, server_address, client_address, time);
        orrim_connections_flush(server, time);
        orrim_connections_flush(client, time);
    }
    /* One event on the server and one on the client. */
    CHECK(connected_events == 2);
    CHECK(orrim_connection_state(connection) == ORRIM_CONNECTIONS_STATE_CONNECTED);
    CHECK(delivered_bytes == 5 && memcmp(delivered, hello, 5) == 0);
    /* The server knows its side of the connection by the client's address, and the lookup must
       give the same object as index 0 below. */
    on_server = orrim_connections_find(server, client_address, 16);
    CHECK(on_server != NULL);
    if (on_server == NULL) {
        return 1;
    }
    CHECK(orrim_connections_get(server, 0) == on_server);
    CHECK(orrim_connection_index(on_server) == 0);
    address = orrim_connection_address(on_server, &address_bytes);
    CHECK(address_bytes == 16 && memcmp(address, client_address, 16) == 0);
    /* Any pointer will do here; the check is only that the same one comes back. */
    orrim_connection_set_context(on_server, &config);
    CHECK(orrim_connection_context(on_server) == &config);
    CHECK(orrim_connection_messages(on_server) != NULL);
    CHECK(orrim_connection_endpoint(on_server) != NULL);
    CHECK(orrim_connections_count(server) == 1);
    CHECK(orrim_connections_counters(server)[ORRIM_CONNECTIONS_COUNTER_CONNECTED] == 1);
    /* Exactly one challenge, so the handshake finished without the server having to send another. */
    CHECK(orrim_connections_counters(server)[ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT] == 1);

    orrim_connection_close(connection);
    /* The closing side gets its event within the close call, before anything is delivered. */
    CHECK(disconnected_events == 1 && last_reason == ORRIM_CONNECTIONS_REASON_CLOSED);
    /* This delivery carries the news to the server, which reports the same ending with the reason
       for a close by the peer and no longer counts the connection. */
    deliver(server, client, server_address, client_address, time);
    CHECK(disconnected_events == 2 && last_reason == ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER);
    CHECK(orrim_connections_count(server) == 0);
    /* Only the name lookup is tested; no connection is replaced in this run. */
    CHECK(strcmp(orrim_connections_reason_name(ORRIM_CONNECTIONS_REASON_REPLACED), "replaced") ==
          0);

    orrim_connections_destroy(client);
    orrim_connections_destroy(server);
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("orrim_connections.h as C99: ok\n");
    return 0;
}
