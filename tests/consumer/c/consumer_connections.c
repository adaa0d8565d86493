/* Built outside the tree against an installed orrim, with the flags that
 * pkg-config gives for orrim-connections: a client connects to a server
 * over an in-process queue of datagrams and one message goes over. */

#include <orrim_connections.h>

#include <stdio.h>
#include <string.h>

/* Runs a client and a server through simulated time in one thread, with their datagrams passing
   through a global queue. Both objects share one config and so the same callbacks, which count
   into globals. Each tick updates both objects, hands over the datagrams that were waiting when it
   began, and flushes both. The exit status depends on the two counts left at the end. */
#define QUEUE 64
#define LONGEST 1200

struct datagram {
    int to_server;
    int bytes;
    uint8_t data[LONGEST];
};

static struct datagram queue[QUEUE];
static int queued;
static int connected;
static int delivered;
static const uint8_t server_address[1] = {'S'};
static const uint8_t client_address[1] = {'C'};

static void transmit(void *context, const uint8_t *address, int address_bytes, const uint8_t *data,
                     int bytes) {
    (void)context;
    /* A datagram that finds the queue full or is longer than a slot is dropped without a word,
       much as a network would lose it. */
    if (queued < QUEUE && bytes <= LONGEST && address_bytes == 1) {
        /* The destination address alone gives the direction: 'S' goes to the server, any other
           byte to the client. */
        queue[queued].to_server = address[0] == 'S';
        queue[queued].bytes = bytes;
        memcpy(queue[queued].data, data, (size_t)bytes);
        ++queued;
    }
}

static void on_connected(void *context, orrim_connection_t *connection) {
    (void)context;
    (void)connection;
    ++connected;
}

static void receive(void *context, orrim_connection_t *connection, int channel, uint64_t id,
                    const uint8_t *data, int bytes) {
    (void)context;
    (void)connection;
    (void)id;
    if (channel == 0 && bytes == 5 && memcmp(data, "hello", 5) == 0) {
        ++delivered;
    }
}

int main(void) {
    orrim_connections_config_t config;
    orrim_connections_t *server;
    orrim_connections_t *client;
    orrim_connection_t *connection;
    int tick;

    orrim_connections_default_config(&config);
    config.transmit_function = transmit;
    config.connected_function = on_connected;
    config.receive_function = receive;
    server = orrim_connections_create_server(NULL, NULL, &config, 0.0);
    client = orrim_connections_create_client(NULL, NULL, &config, 0.0);
    if (server == NULL || client == NULL) {
        printf("could not create the objects\n");
        return 1;
    }
    connection = orrim_connections_connect(client, server_address, 1, 0.0);
    /* The message is handed over before any datagram has been delivered, so an OK here means only
       that it was accepted for sending. */
    if (connection == NULL || orrim_connection_send(connection, 0, (const uint8_t *)"hello", 5,
                                                    NULL) != ORRIM_MESSAGES_OK) {
        printf("could not connect\n");
        return 1;
    }
    for (tick = 1; tick <= 50; ++tick) {
        double now = tick * 0.01;
        int count = queued;
        int i;
        orrim_connections_update(server, now);
        orrim_connections_update(client, now);
        queued = 0;
        for (i = 0; i < count; ++i) {
            /* Copied out first, because queued is already 0 and a transmit made during receive
               writes into the array again from slot 0. */
            struct datagram datagram = queue[i];
            if (datagram.to_server) {
                orrim_connections_receive(server, client_address, 1, datagram.data, datagram.bytes,
                                          now);
            } else {
                orrim_connections_receive(client, server_address, 1, datagram.data, datagram.bytes,
                                          now);
            }
        }
        orrim_connections_flush(server, now);
        orrim_connections_flush(client, now);
    }
    orrim_connections_destroy(client);
    orrim_connections_destroy(server);
    /* on_connected serves both objects, so one connection counts twice, once at each end. */
    if (connected != 2 || delivered != 1) {
        printf("connected %d, delivered %d\n", connected, delivered);
        return 1;
    }
    printf("connected both sides, one message delivered\n");
    return 0;
}
