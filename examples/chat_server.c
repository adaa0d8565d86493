/*
 * chat_server.c: a chat room on one UDP socket, through the connection
 * library. Each client that connects gets a slot, the connection's index;
 * once it sends its name it is in the room, and every line it says goes to
 * every other member. Joins and leaves are announced, a leave with the
 * reason the library gave (closed by peer, timed out, replaced...). The
 * library turns away the clients beyond --max-clients: they hear "full".
 *
 * Every tick, in this order:
 *
 *   1. orrim_connections_update: the time, and the connections whose
 *      client fell silent end (the disconnected event announces them);
 *   2. every datagram the socket holds to orrim_connections_receive, with
 *      its source address: handshakes are answered there, and a member's
 *      messages arrive through receive(), which relays them with
 *      orrim_connection_send, allowed from inside the callback;
 *   3. orrim_connections_flush: what was queued goes out.
 *
 * It prints "chat_server: listening on HOST port N" first, then a line
 * per event, and at the end how many joined, left and were turned away.
 * It runs for --seconds (0, the default: until SIGINT or SIGTERM), then
 * destroys the object, which tells every client; exits 0, 2 on bad
 * options, 77 when it can have no socket.
 *
 *   chat_server [--host ADDRESS] [--port N] [--max-clients N] [--seconds S]
 */
#define _POSIX_C_SOURCE 200809L

#include <orrim_connections.h>

#include "chat.h"
#include "monotonic_clock.h"

#include <errno.h>
#include <stdlib.h>

/* The program's record of a connection, in the slot of its index; the
 * connection's context points at it. */
typedef struct member_t {
    int named; /* 1 once its name came: a member of the room */
    int slot;
    char name[CHAT_MAX_NAME_BYTES + 1];
} member_t;

typedef struct server_t {
    int socket;
    orrim_connections_t *connections;
    member_t *members; /* max_clients of them */
    int max_clients;
    int here; /* named members */
    uint64_t joined;
    uint64_t left;
} server_t;

/* --- The room ------------------------------------------------------------ */

/* Sends one line to one connection, with the room's count before it. A
 * refusal (a queue full of lines a slow client has not taken) loses the
 * line for that client alone. */
static void send_line(const server_t *server, orrim_connection_t *connection, const char *text) {
    uint8_t message[CHAT_MAX_MESSAGE_BYTES];
    size_t length = strlen(text);
    if (length > sizeof message - CHAT_COUNT_BYTES) {
        length = sizeof message - CHAT_COUNT_BYTES;
    }
    message[0] = (uint8_t)(server->here >> 8);
    message[1] = (uint8_t)server->here;
    memcpy(message + CHAT_COUNT_BYTES, text, length);
    orrim_connection_send(connection, CHAT_CHANNEL, message, CHAT_COUNT_BYTES + (int)length, NULL);
}

/* Sends one line to every member but `except`: the slots are the
 * connections' indexes, so orrim_connections_get walks them. */
static void tell_room(const server_t *server, const orrim_connection_t *except, const char *text) {
    int slot;
    for (slot = 0; slot < server->max_clients; slot++) {
        orrim_connection_t *connection = orrim_connections_get(server->connections, slot);
        if (connection != NULL && connection != except && server->members[slot].named) {
            send_line(server, connection, text);
        }
    }
}

/* Printable bytes of the text, up to `room` of them, into out. */
static void copy_printable(char *out, const uint8_t *text, int bytes, int room) {
    int i;
    int n = 0;
    for (i = 0; i < bytes && n < room; i++) {
        out[n++] = text[i] >= 0x20 && text[i] < 0x7f ? (char)text[i] : '?';
    }
    out[n] = '\0';
}

static void join(server_t *server, orrim_connection_t *connection, member_t *member,
                 const uint8_t *name, int bytes) {
    char text[CHAT_MAX_MESSAGE_BYTES];
    size_t length;
    int slot;
    copy_printable(member->name, name, bytes, CHAT_MAX_NAME_BYTES);
    member->named = 1;
    server->here++;
    server->joined++;
    printf("chat_server: %s joined in slot %d, %d here\n", member->name, member->slot,
           server->here);
    snprintf(text, sizeof text, "* %s joined", member->name);
    tell_room(server, connection, text);
    /* The newcomer hears who is here already. */
    length = (size_t)snprintf(text, sizeof text, "* welcome %s, slot %d; here:", member->name,
                              member->slot);
    for (slot = 0; slot < server->max_clients; slot++) {
        const member_t *other = &server->members[slot];
        if (other->named && other != member && length + CHAT_MAX_NAME_BYTES + 2 < sizeof text) {
            length += (size_t)snprintf(text + length, sizeof text - length, " %s", other->name);
        }
    }
    send_line(server, connection, server->here == 1 ? strcat(text, " nobody else") : text);
}

/* --- The callbacks -------------------------------------------------------- */

static void transmit(void *context, const uint8_t *address, int address_bytes, const uint8_t *data,
                     int bytes) {
    const server_t *server = (const server_t *)context;
    chat_send_to(server->socket, address, address_bytes, data, bytes);
}

/* A client proved its address and has a slot: its index. */
static void connected(void *context, orrim_connection_t *connection) {
    server_t *server = (server_t *)context;
    char address[CHAT_ADDRESS_TEXT_BYTES];
    int address_bytes = 0;
    const uint8_t *bytes = orrim_connection_address(connection, &address_bytes);
    member_t *member = &server->members[orrim_connection_index(connection)];
    memset(member, 0, sizeof *member);
    member->slot = orrim_connection_index(connection);
    orrim_connection_set_context(connection, member);
    printf("chat_server: slot %d connected from %s\n", member->slot,
           chat_address_text(bytes, address_bytes, address));
}

/* Fires once per connection, whatever ended it; the connection may still
 * be queried here, and is gone after. */
static void disconnected(void *context, orrim_connection_t *connection, int reason) {
    server_t *server = (server_t *)context;
    member_t *member = (member_t *)orrim_connection_context(connection);
    char text[CHAT_MAX_MESSAGE_BYTES];
    const char *why = orrim_connections_reason_name(reason);
    if (!member->named) {
        printf("chat_server: slot %d left before naming itself: %s\n", member->slot, why);
        return;
    }
    member->named = 0;
    server->here--;
    server->left++;
    printf("chat_server: %s left slot %d: %s, %d here\n", member->name, member->slot, why,
           server->here);
    snprintf(text, sizeof text, "* %s left (%s)", member->name, why);
    tell_room(server, connection, text);
}

static void receive(void *context, orrim_connection_t *connection, int channel, uint64_t id,
                    const uint8_t *data, int bytes) {
    server_t *server = (server_t *)context;
    member_t *member = (member_t *)orrim_connection_context(connection);
    char line[CHAT_MAX_TEXT_BYTES + 1];
    char text[CHAT_MAX_MESSAGE_BYTES];
    (void)channel;
    (void)id;
    if (bytes < 1) {
        return;
    }
    if (!member->named && data[0] == CHAT_HELLO) {
        join(server, connection, member, data + 1, bytes - 1);
    } else if (member->named && data[0] == CHAT_LINE) {
        copy_printable(line, data + 1, bytes - 1, CHAT_MAX_TEXT_BYTES);
        snprintf(text, sizeof text, "<%s> %s", member->name, line);
        printf("chat_server: %s\n", text);
        tell_room(server, connection, text);
    }
}

/* --- Options and the loop ------------------------------------------------- */

typedef struct options_t {
    const char *host;
    const char *port;
    int max_clients;
    double seconds;
} options_t;

static int parse_options(int argc, char **argv, options_t *o) {
    int i;
    for (i = 1; i + 1 < argc; i += 2) {
        const double value = atof(argv[i + 1]);
        if (strcmp(argv[i], "--host") == 0) {
            o->host = argv[i + 1];
        } else if (strcmp(argv[i], "--port") == 0 && value >= 0 && value <= 65535) {
            o->port = argv[i + 1];
        } else if (strcmp(argv[i], "--max-clients") == 0 && value >= 1 &&
                   value <= ORRIM_CONNECTIONS_MAX_CLIENTS) {
            o->max_clients = (int)value;
        } else if (strcmp(argv[i], "--seconds") == 0 && value >= 0) {
            o->seconds = value;
        } else {
            return 0;
        }
    }
    return i == argc;
}

int main(int argc, char **argv) {
    options_t options = {"0.0.0.0", "0", 16, 0.0};
    orrim_connections_config_t config;
    server_t server;
    struct sockaddr_storage bound;
    socklen_t bound_length = sizeof bound;
    char address[CHAT_ADDRESS_TEXT_BYTES];
    double start;
    double now = 0.0;
    long tick;
    const uint64_t *counters;

    if (!parse_options(argc, argv, &options)) {
        fprintf(stderr,
                "usage: chat_server [--host ADDRESS] [--port N] [--max-clients N] "
                "[--seconds S]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0); /* a line per event, as it happens */
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
    memset(&server, 0, sizeof server);
    server.max_clients = options.max_clients;
    server.members = (member_t *)calloc((size_t)options.max_clients, sizeof(member_t));
    server.socket = chat_open_socket(options.host, options.port, 1, &bound, &bound_length);
    if (server.members == NULL || server.socket < 0) {
        fprintf(stderr, "chat_server: no UDP socket on %s port %s: %s\n", options.host,
                options.port, strerror(errno));
        free(server.members);
        return 77;
    }
    chat_config(&config, &server);
    config.max_clients = options.max_clients;
    config.transmit_function = transmit;
    config.connected_function = connected;
    config.disconnected_function = disconnected;
    config.receive_function = receive;
    server.connections = orrim_connections_create_server(NULL, NULL, &config, now);
    if (server.connections == NULL) {
        fprintf(stderr, "chat_server: could not create the server\n");
        free(server.members);
        close(server.socket);
        return 1;
    }
    chat_address_text((const uint8_t *)&bound, (int)bound_length, address);
    printf("chat_server: listening on %s port %s, up to %d clients\n", options.host,
           strrchr(address, ':') + 1, options.max_clients);

    chat_catch_signals();
    start = monotonic_seconds();
    for (tick = 0; !chat_stop && (options.seconds == 0.0 || now < options.seconds); tick++) {
        orrim_connections_update(server.connections, now);
        chat_drain(server.socket, server.connections, now);
        orrim_connections_flush(server.connections, now);
        sleep_until(start + (double)(tick + 1) * CHAT_TICK_SECONDS);
        now = monotonic_seconds() - start;
    }

    counters = orrim_connections_counters(server.connections);
    printf("chat_server: stopped after %.1f s: %llu joined, %llu left, %llu turned away\n", now,
           (unsigned long long)server.joined, (unsigned long long)server.left,
           (unsigned long long)counters[ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT]);
    orrim_connections_destroy(server.connections); /* every client hears it */
    free(server.members);
    close(server.socket);
    return 0;
}
