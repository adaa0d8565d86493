/*
 * chat_client.c: a client of chat_server, through the connection library,
 * over a UDP socket of its own.
 *
 * It connects to HOST:PORT and queues its name at once: a message queued
 * on a connection before the server accepts it goes once it does. Then it
 * sends each line it reads from standard input, or the --say lines once
 * the room holds --once-here members (itself included), and prints every
 * line the server sends. Every tick, in this order:
 *
 *   1. orrim_connections_update: the time; an attempt that the server does
 *      not answer, or a server fallen silent, ends here;
 *   2. every datagram the socket holds to orrim_connections_receive: the
 *      handshake's steps, then the room's lines through receive();
 *   3. what was typed, orrim_connection_send;
 *   4. orrim_connections_flush: what is due goes out, the handshake's
 *      resends among it.
 *
 * At the end of its input (or after --seconds, or on SIGINT or SIGTERM)
 * it waits for its lines to be acknowledged, closes the connection, which
 * tells the server at once, and exits 0. It exits 0 too when the server
 * closes the room; 3 when the server does not admit it (full, denied, or
 * another version or application), printing why; 1 when the server does
 * not answer or falls silent; 2 on bad options; 77 when it can have no
 * socket.
 *
 *   chat_client HOST:PORT [--name NAME] [--say TEXT]... [--once-here N] [--seconds S]
 */
#define _POSIX_C_SOURCE 200809L

#include <orrim_connections.h>

#include "chat.h"
#include "monotonic_clock.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>

#define MAX_SAY 8
#define LEAVE_WAIT_SECONDS 2.0 /* for the last lines' acknowledgements */
#define EXIT_NOT_ADMITTED 3

typedef struct client_t {
    int socket;
    orrim_connection_t *connection; /* null once it ended */
    int here;                       /* members in the room, as the server last said */
    int was_connected;
    int reason; /* why it ended; -1 while it lasts */
    char input[CHAT_MAX_TEXT_BYTES + 1];
    size_t input_bytes;
} client_t;

typedef struct options_t {
    char host[CHAT_ADDRESS_TEXT_BYTES];
    const char *port;
    const char *name;
    const char *say[MAX_SAY];
    int say_count;
    int once_here;
    double seconds; /* 0: until the input ends */
} options_t;

/* --- The callbacks -------------------------------------------------------- */

static void transmit(void *context, const uint8_t *address, int address_bytes, const uint8_t *data,
                     int bytes) {
    const client_t *client = (const client_t *)context;
    chat_send_to(client->socket, address, address_bytes, data, bytes);
}

static void connected(void *context, orrim_connection_t *connection) {
    client_t *client = (client_t *)context;
    char address[CHAT_ADDRESS_TEXT_BYTES];
    int address_bytes = 0;
    const uint8_t *bytes = orrim_connection_address(connection, &address_bytes);
    client->was_connected = 1;
    printf("chat_client: connected to %s\n", chat_address_text(bytes, address_bytes, address));
}

/* The end of the connection, or of the attempt, with the reason. */
static void disconnected(void *context, orrim_connection_t *connection, int reason) {
    client_t *client = (client_t *)context;
    (void)connection;
    client->connection = NULL;
    client->reason = reason;
    printf("chat_client: %s: %s\n",
           client->was_connected || reason == ORRIM_CONNECTIONS_REASON_CLOSED ? "disconnected"
                                                                              : "not admitted",
           orrim_connections_reason_name(reason));
}

static void receive(void *context, orrim_connection_t *connection, int channel, uint64_t id,
                    const uint8_t *data, int bytes) {
    client_t *client = (client_t *)context;
    (void)connection;
    (void)channel;
    (void)id;
    if (bytes < CHAT_COUNT_BYTES) {
        return;
    }
    client->here = data[0] << 8 | data[1];
    fwrite(data + CHAT_COUNT_BYTES, 1, (size_t)(bytes - CHAT_COUNT_BYTES), stdout);
    fputc('\n', stdout);
}

/* --- Input ------------------------------------------------------------------ */

static void say(client_t *client, int kind, const char *text, size_t length) {
    uint8_t message[CHAT_MAX_TEXT_BYTES + 1];
    if (length > CHAT_MAX_TEXT_BYTES) {
        length = CHAT_MAX_TEXT_BYTES;
    }
    message[0] = (uint8_t)kind;
    memcpy(message + 1, text, length);
    orrim_connection_send(client->connection, CHAT_CHANNEL, message, 1 + (int)length, NULL);
}

/* Sends the complete lines standard input holds; 0 at its end. */
static int read_input(client_t *client) {
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    size_t start = 0;
    size_t i;
    ssize_t got;
    if (poll(&ready, 1, 0) <= 0) {
        return 1;
    }
    got = read(STDIN_FILENO, client->input + client->input_bytes,
               sizeof client->input - 1 - client->input_bytes);
    if (got <= 0) {
        if (client->input_bytes > 0) {
            say(client, CHAT_LINE, client->input, client->input_bytes);
        }
        return 0;
    }
    client->input_bytes += (size_t)got;
    for (i = 0; i < client->input_bytes; i++) {
        if (client->input[i] == '\n') {
            say(client, CHAT_LINE, client->input + start, i - start);
            start = i + 1;
        }
    }
    if (start == 0 && client->input_bytes == sizeof client->input - 1) {
        say(client, CHAT_LINE, client->input, client->input_bytes); /* too long: cut */
        start = client->input_bytes;
    }
    memmove(client->input, client->input + start, client->input_bytes - start);
    client->input_bytes -= start;
    return 1;
}

/* --- Options and the loop ------------------------------------------------- */

/* HOST:PORT, the host in brackets for an IPv6 address. */
static int split_address(const char *text, options_t *o) {
    const char *colon = strrchr(text, ':');
    size_t length;
    if (colon == NULL || colon == text || colon[1] == '\0') {
        return 0;
    }
    length = (size_t)(colon - text);
    if (text[0] == '[' && colon[-1] == ']') {
        text++;
        length -= 2;
    }
    if (length >= sizeof o->host) {
        return 0;
    }
    memcpy(o->host, text, length);
    o->host[length] = '\0';
    o->port = colon + 1;
    return 1;
}

static int parse_options(int argc, char **argv, options_t *o) {
    int i;
    if (argc < 2 || !split_address(argv[1], o)) {
        return 0;
    }
    for (i = 2; i + 1 < argc; i += 2) {
        const double value = atof(argv[i + 1]);
        if (strcmp(argv[i], "--name") == 0 && argv[i + 1][0] != '\0') {
            o->name = argv[i + 1];
        } else if (strcmp(argv[i], "--say") == 0 && o->say_count < MAX_SAY) {
            o->say[o->say_count++] = argv[i + 1];
        } else if (strcmp(argv[i], "--once-here") == 0 && value >= 1) {
            o->once_here = (int)value;
        } else if (strcmp(argv[i], "--seconds") == 0 && value > 0) {
            o->seconds = value;
        } else {
            return 0;
        }
    }
    return i == argc;
}

/* 1 once it is time to leave: on a signal, after --seconds, or at the end
 * of the input (the --say lines once said, when no --seconds was given).
 * Without --say lines it sends what standard input holds. */
static int time_to_leave(client_t *client, const options_t *o, int said, double now) {
    if (chat_stop || (o->seconds > 0.0 && now >= o->seconds)) {
        return 1;
    }
    if (o->say_count > 0) {
        return said && o->seconds == 0.0;
    }
    return !read_input(client);
}

/* Its lines are acknowledged: nothing waits in the channel's queue. */
static int lines_delivered(const client_t *client) {
    return orrim_messages_channel_queue_depth(orrim_connection_messages(client->connection),
                                              CHAT_CHANNEL) == 0;
}

int main(int argc, char **argv) {
    static client_t client; /* static: zeroed */
    options_t options;
    orrim_connections_config_t config;
    orrim_connections_t *connections;
    struct sockaddr_storage server;
    socklen_t server_length = sizeof server;
    double start;
    double now = 0.0;
    double leaving_since = -1.0; /* s: when the input ended */
    int said = 0;
    long tick;
    int i;

    memset(&options, 0, sizeof options);
    options.name = "guest";
    options.once_here = 1;
    if (!parse_options(argc, argv, &options)) {
        fprintf(stderr,
                "usage: chat_client HOST:PORT [--name NAME] [--say TEXT]... [--once-here N] "
                "[--seconds S]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
    client.socket = chat_open_socket(options.host, options.port, 0, &server, &server_length);
    if (client.socket < 0) {
        fprintf(stderr, "chat_client: no UDP socket for %s port %s: %s\n", options.host,
                options.port, strerror(errno));
        return 77;
    }
    client.reason = -1;
    chat_config(&config, &client);
    config.transmit_function = transmit;
    config.connected_function = connected;
    config.disconnected_function = disconnected;
    config.receive_function = receive;
    connections = orrim_connections_create_client(NULL, NULL, &config, now);
    client.connection = connections == NULL
                            ? NULL
                            : orrim_connections_connect(connections, (const uint8_t *)&server,
                                                        (int)server_length, now);
    if (client.connection == NULL) {
        fprintf(stderr, "chat_client: could not start the connection\n");
        orrim_connections_destroy(connections);
        close(client.socket);
        return 1;
    }
    say(&client, CHAT_HELLO, options.name, strlen(options.name));

    chat_catch_signals();
    start = monotonic_seconds();
    for (tick = 0; client.connection != NULL; tick++) {
        orrim_connections_update(connections, now);
        chat_drain(client.socket, connections, now);
        if (client.connection == NULL) {
            break;
        }
        if (options.say_count > 0 && !said && client.here >= options.once_here) {
            for (i = 0; i < options.say_count; i++) {
                say(&client, CHAT_LINE, options.say[i], strlen(options.say[i]));
            }
            said = 1;
        }
        if (leaving_since < 0.0 && time_to_leave(&client, &options, said, now)) {
            leaving_since = now;
        }
        if (leaving_since >= 0.0 &&
            (lines_delivered(&client) || now - leaving_since > LEAVE_WAIT_SECONDS)) {
            orrim_connection_close(client.connection); /* disconnected() says so */
            break;
        }
        orrim_connections_flush(connections, now);
        sleep_until(start + (double)(tick + 1) * CHAT_TICK_SECONDS);
        now = monotonic_seconds() - start;
    }

    orrim_connections_destroy(connections);
    close(client.socket);
    if (client.reason == ORRIM_CONNECTIONS_REASON_CLOSED ||
        client.reason == ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER) {
        return 0;
    }
    return client.was_connected || client.reason == ORRIM_CONNECTIONS_REASON_TIMED_OUT
               ? 1
               : EXIT_NOT_ADMITTED;
}
