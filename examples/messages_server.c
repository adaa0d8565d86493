/*
 * messages_server.c: the server of the message-library pair, one client
 * over a real UDP socket on 127.0.0.1.
 *
 * It binds 127.0.0.1 on --port (0, the default: the kernel picks one),
 * prints "messages_server: listening on 127.0.0.1 port N" and serves the
 * first address that sends it a datagram; datagrams from any other address
 * are dropped before the library sees them. It echoes every message back
 * on the channel it came on. Every tick, in this order:
 *
 *   1. orrim_messages_update: the time, before anything is stamped with it;
 *   2. every datagram the socket holds to orrim_messages_receive_packet,
 *      which calls deliver() for each message, in order on the reliable
 *      channel, and acked() for each echo the client acknowledged. deliver()
 *      queues the echo with orrim_messages_send: a send from inside the
 *      callback waits in its queue like any other;
 *   3. orrim_messages_flush: what is due goes out, the echoes among it, and
 *      the payload acknowledges what arrived in step 2.
 *
 * The client's last reliable message is "bye". The server ticks on for
 * LINGER_SECONDS after it, so that its acknowledgement reaches the client
 * and any resend is answered, then exits: 0 when the reliable messages
 * arrived exactly once, in order and intact, with "bye" after them, every
 * echo was acknowledged exactly once, and every unreliable message that
 * arrived was intact and came once; 1 otherwise, or when --seconds pass
 * without a "bye"; 2 on bad options; 77 when no UDP socket can be had.
 *
 *   messages_server [--port N] [--seconds S]
 */
#define _POSIX_C_SOURCE 200809L

#include <orrim_messages.h>

#include "messages_pair.h"
#include "monotonic_clock.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LINGER_SECONDS 0.5

typedef struct server_t {
    int socket;
    int has_client;
    struct sockaddr_in client;
    orrim_messages_t *messages;
    double now;                                 /* s: this tick's time */
    int delivered;                              /* reliable messages, in order */
    uint64_t echo_ids[PAIR_RELIABLE_COUNT];     /* what orrim_messages_send gave each echo */
    int echo_acked[PAIR_RELIABLE_COUNT];        /* times each echo was reported acknowledged */
    int unreliable_seen[PAIR_UNRELIABLE_COUNT]; /* 1 once that one arrived */
    int bye;                                    /* 1 once "bye" came after every reliable message */
    double bye_at;                              /* s */
    int faults;                                 /* broken promises, each reported on stderr */
    uint64_t turned_away;                       /* datagrams from another address */
} server_t;

static void fault(server_t *server, const char *what, uint64_t id) {
    fprintf(stderr, "messages_server: %s (id %llu)\n", what, (unsigned long long)id);
    server->faults++;
}

/* --- The callbacks ------------------------------------------------------ */

/* The endpoint calls this once per datagram; sendto copies the bytes. UDP
 * may drop it anyway, and the library resends what is reliable. */
static void transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                     int packet_bytes) {
    const server_t *server = (const server_t *)context;
    (void)id;
    (void)sequence;
    if (server->has_client) {
        sendto(server->socket, packet_data, (size_t)packet_bytes, 0,
               (const struct sockaddr *)&server->client, sizeof server->client);
    }
}

static void echo(server_t *server, int channel, const uint8_t *data, int bytes, uint64_t *id) {
    const int result = orrim_messages_send(server->messages, channel, data, bytes, id);
    if (result != ORRIM_MESSAGES_OK) {
        fprintf(stderr, "messages_server: echo refused: %s\n", orrim_messages_error_name(result));
        server->faults++;
    }
}

/* A reliable message is next in order, so its number is the count so far,
 * and so is its id: channel 0 in the top bits, the message's number on the
 * channel below. */
static void deliver_reliable(server_t *server, uint64_t id, const uint8_t *data, int bytes) {
    int kind = 0;
    const int number = pair_read_message(data, bytes, &kind);
    if (number < 0 || id != (uint64_t)number || server->bye) {
        fault(server, "reliable message damaged, out of order or after bye", id);
    } else if (kind == PAIR_KIND_BYE && server->delivered == PAIR_RELIABLE_COUNT) {
        server->bye = 1;
        server->bye_at = server->now;
    } else if (kind == PAIR_KIND_RELIABLE && number == server->delivered) {
        echo(server, PAIR_RELIABLE_CHANNEL, data, bytes, &server->echo_ids[number]);
        server->delivered++;
    } else {
        fault(server, "reliable message out of order", id);
    }
}

static void deliver_unreliable(server_t *server, uint64_t id, const uint8_t *data, int bytes) {
    int kind = 0;
    const int number = pair_read_message(data, bytes, &kind);
    if (number < 0 || kind != PAIR_KIND_UNRELIABLE || id != ORRIM_MESSAGES_NO_ID ||
        server->unreliable_seen[number]) {
        fault(server, "unreliable message damaged or repeated", id);
        return;
    }
    server->unreliable_seen[number] = 1;
    echo(server, PAIR_UNRELIABLE_CHANNEL, data, bytes, NULL);
}

/* The bytes live only during the call; the echo is a copy. */
static void deliver(void *context, int channel, uint64_t id, const uint8_t *data, int bytes) {
    server_t *server = (server_t *)context;
    if (channel == PAIR_RELIABLE_CHANNEL) {
        deliver_reliable(server, id, data, bytes);
    } else if (channel == PAIR_UNRELIABLE_CHANNEL) {
        deliver_unreliable(server, id, data, bytes);
    } else {
        fault(server, "message on an unknown channel", id);
    }
}

static void acked(void *context, int channel, uint64_t id) {
    server_t *server = (server_t *)context;
    int i;
    if (channel != PAIR_RELIABLE_CHANNEL) {
        return; /* an unreliable echo's acknowledgement: nothing waits for it */
    }
    for (i = 0; i < server->delivered; i++) {
        if (server->echo_ids[i] == id) {
            if (++server->echo_acked[i] > 1) {
                fault(server, "echo acknowledged twice", id);
            }
            return;
        }
    }
    fault(server, "acknowledgement of no echo", id);
}

/* --- The tick ------------------------------------------------------------- */

static void receive_all(server_t *server) {
    uint8_t datagram[PAIR_DATAGRAM_BYTES];
    for (;;) {
        struct sockaddr_in from;
        socklen_t from_length = sizeof from;
        const ssize_t bytes = recvfrom(server->socket, datagram, sizeof datagram, 0,
                                       (struct sockaddr *)&from, &from_length);
        if (bytes < 0) {
            return; /* EAGAIN: nothing more this tick */
        }
        if (!server->has_client) {
            server->client = from;
            server->has_client = 1;
        }
        if (!pair_same_address(&from, &server->client)) {
            server->turned_away++;
            continue;
        }
        orrim_messages_receive_packet(server->messages, datagram, (int)bytes, server->now);
    }
}

static int passed(const server_t *server) {
    int i;
    int acked_once = 0;
    int unreliable = 0;
    for (i = 0; i < PAIR_RELIABLE_COUNT; i++) {
        acked_once += server->echo_acked[i] == 1;
    }
    for (i = 0; i < PAIR_UNRELIABLE_COUNT; i++) {
        unreliable += server->unreliable_seen[i];
    }
    printf(
        "messages_server: %d of %d reliable messages in order, %d echoes acknowledged, "
        "%d of %d unreliable messages, bye %s, %llu datagrams turned away, %d faults\n",
        server->delivered, PAIR_RELIABLE_COUNT, acked_once, unreliable, PAIR_UNRELIABLE_COUNT,
        server->bye ? "received" : "missing", (unsigned long long)server->turned_away,
        server->faults);
    return server->bye && server->faults == 0 && server->delivered == PAIR_RELIABLE_COUNT &&
           acked_once == PAIR_RELIABLE_COUNT;
}

/* --- Options and the loop ------------------------------------------------- */

static int parse_options(int argc, char **argv, int *port, double *seconds) {
    int i;
    for (i = 1; i + 1 < argc; i += 2) {
        const double value = atof(argv[i + 1]);
        if (strcmp(argv[i], "--port") == 0 && value >= 0 && value <= 65535) {
            *port = (int)value;
        } else if (strcmp(argv[i], "--seconds") == 0 && value > 0) {
            *seconds = value;
        } else {
            return 0;
        }
    }
    return i == argc;
}

int main(int argc, char **argv) {
    static server_t server; /* static: zeroed */
    struct sockaddr_in bound;
    int port = 0;
    double seconds = 30.0;
    double start;
    int tick;
    int ok;

    if (!parse_options(argc, argv, &port, &seconds)) {
        fprintf(stderr, "usage: messages_server [--port N] [--seconds S]\n");
        return 2;
    }
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR); /* before any endpoint exists */
    server.socket = pair_open_socket((uint16_t)port, &bound);
    if (server.socket < 0) {
        fprintf(stderr, "messages_server: no UDP socket on 127.0.0.1: %s\n", strerror(errno));
        return 77;
    }
    server.messages = pair_create_messages("server", &server, transmit, deliver, acked, 0.0);
    if (server.messages == NULL) {
        fprintf(stderr, "messages_server: could not create the messages object\n");
        close(server.socket);
        return 1;
    }
    /* The client that starts us reads the port from this line. */
    printf("messages_server: listening on 127.0.0.1 port %u\n", (unsigned)ntohs(bound.sin_port));
    fflush(stdout);

    start = monotonic_seconds();
    for (tick = 0; server.now < seconds; tick++) {
        orrim_messages_update(server.messages, server.now);
        receive_all(&server);
        orrim_messages_flush(server.messages, server.now);
        if (server.bye && server.now - server.bye_at >= LINGER_SECONDS) {
            break;
        }
        sleep_until(start + (tick + 1) * PAIR_TICK_SECONDS);
        server.now = monotonic_seconds() - start;
    }

    ok = passed(&server);
    orrim_messages_destroy(server.messages);
    close(server.socket);
    return ok ? 0 : 1;
}
