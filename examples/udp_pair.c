/*
 * udp_pair.c: two orrim endpoints talking over real UDP sockets.
 *
 * "alice" and "bob" each own a UDP socket on 127.0.0.1 (the kernel picks
 * the ports) and an endpoint that stands for the other side. A bounded
 * loop ticks 100 times a second on the monotonic clock. Every tick each
 * side, in this order:
 *
 *   1. tells its endpoint the time (orrim_endpoint_update);
 *   2. feeds every datagram its socket holds to orrim_endpoint_receive_packet;
 *   3. reads the acknowledged sequences, matches them to the messages they
 *      carried, and clears the list;
 *   4. sends: its next message, any message not acknowledged in time (again,
 *      under a new sequence), or else a one-byte heartbeat that carries the
 *      acknowledgements back.
 *
 * Each side has four messages for the other, one of them 3000 bytes long,
 * which travels as three fragments. The program exits 0 once every message
 * has arrived intact and every sender knows it, 1 if that has not happened
 * within three seconds, and 77 when no UDP socket can be had.
 */
#define _POSIX_C_SOURCE 200809L

#include <orrim.h>

#include "monotonic_clock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MESSAGE_COUNT 4
#define TICK_SECONDS 0.01
#define DEADLINE_SECONDS 3.0
#define RESEND_AFTER_SECONDS 0.25
#define SENT_LOG_ENTRIES 256 /* the sent-packets buffer's default size */
#define DATAGRAM_BYTES 2048  /* above the largest datagram orrim builds here */
#define LARGEST_MESSAGE 3000

/* The first payload byte says what a payload is. */
#define KIND_HEARTBEAT 0
#define KIND_MESSAGE 1

static const int message_bytes[MESSAGE_COUNT] = {20, 200, LARGEST_MESSAGE, 60};

/* What became of one outgoing message. */
typedef struct message_t {
    int sends;      /* 0 until first sent */
    int acked;      /* 1 once any send of it was acknowledged */
    double sent_at; /* s: time of its latest send */
} message_t;

/* Which message each recent sequence carried: the slot of sequence s is
 * s % SENT_LOG_ENTRIES, and an entry counts only while it still holds s.
 * An ack older than the table could not come anyway: the endpoint forgets a
 * sent packet once its own table has moved on. */
typedef struct sent_entry_t {
    int used;
    uint16_t sequence;
    int message; /* -1 for a heartbeat */
} sent_entry_t;

typedef struct side_t {
    const char *name;
    int socket;
    struct sockaddr_in address; /* our own, as bound */
    struct sockaddr_in peer;
    orrim_endpoint_t *endpoint;
    message_t messages[MESSAGE_COUNT];
    int next_message; /* the next one to send for the first time */
    sent_entry_t sent_log[SENT_LOG_ENTRIES];
    int received[MESSAGE_COUNT]; /* the peer's messages that arrived intact */
    int bad_payloads;
    int send_errors;
} side_t;

/* Byte i of message m: something the receiver can check without a copy. */
static uint8_t pattern(int message, int i) { return (uint8_t)(message * 31 + i * 7); }

/* --- The two callbacks ------------------------------------------------ */

/* orrim calls this once per datagram, fragments included. The bytes are
 * valid only during the call; sendto copies them. */
static void transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                     int packet_bytes) {
    side_t *side = (side_t *)context;
    (void)id;
    (void)sequence;
    if (sendto(side->socket, packet_data, (size_t)packet_bytes, 0,
               (const struct sockaddr *)&side->peer, sizeof side->peer) != packet_bytes) {
        side->send_errors++; /* UDP may drop it anyway; the resend covers both */
    }
}

/* orrim calls this once per new payload, reassembled when it came as
 * fragments. A message that arrives twice (we resent it before its ack came
 * back) is accepted both times and counted once. */
static int process(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                   int packet_bytes) {
    side_t *side = (side_t *)context;
    int message;
    int i;
    (void)id;
    (void)sequence;
    if (packet_bytes < 1) {
        side->bad_payloads++;
        return 1;
    }
    if (packet_data[0] == KIND_HEARTBEAT) {
        return 1;
    }
    message = packet_bytes >= 2 ? packet_data[1] : MESSAGE_COUNT;
    if (packet_data[0] != KIND_MESSAGE || message >= MESSAGE_COUNT ||
        packet_bytes != message_bytes[message]) {
        side->bad_payloads++;
        return 1;
    }
    for (i = 2; i < packet_bytes; i++) {
        if (packet_data[i] != pattern(message, i)) {
            side->bad_payloads++;
            return 1;
        }
    }
    side->received[message] = 1;
    return 1;
}

/* --- Sockets ---------------------------------------------------------- */

static int open_socket(side_t *side) {
    socklen_t length = sizeof side->address;
    side->socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (side->socket < 0) {
        return 0;
    }
    memset(&side->address, 0, sizeof side->address);
    side->address.sin_family = AF_INET;
    side->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    side->address.sin_port = 0; /* the kernel chooses */
    return bind(side->socket, (const struct sockaddr *)&side->address, sizeof side->address) == 0 &&
           getsockname(side->socket, (struct sockaddr *)&side->address, &length) == 0 &&
           fcntl(side->socket, F_SETFL, O_NONBLOCK) == 0;
}

/* Every datagram the socket holds goes to the endpoint; anything that does
 * not come from the peer's address is dropped before orrim sees it. */
static void receive_all(side_t *side) {
    uint8_t datagram[DATAGRAM_BYTES];
    for (;;) {
        struct sockaddr_in from;
        socklen_t from_length = sizeof from;
        ssize_t bytes = recvfrom(side->socket, datagram, sizeof datagram, 0,
                                 (struct sockaddr *)&from, &from_length);
        if (bytes < 0) {
            return; /* EAGAIN: nothing more this tick */
        }
        if (from.sin_port == side->peer.sin_port &&
            from.sin_addr.s_addr == side->peer.sin_addr.s_addr) {
            orrim_endpoint_receive_packet(side->endpoint, datagram, (int)bytes);
        }
    }
}

/* --- Sending and matching acknowledgements ------------------------------ */

/* Sends one payload and notes which message its sequence carries. The
 * sequence a send takes is the one orrim_endpoint_next_packet_sequence gives
 * just before it; a refused send leaves it unchanged. */
static void send_payload(side_t *side, int message, const uint8_t *payload, int bytes, double now) {
    const uint16_t sequence = orrim_endpoint_next_packet_sequence(side->endpoint);
    orrim_endpoint_send_packet(side->endpoint, payload, bytes);
    if (orrim_endpoint_next_packet_sequence(side->endpoint) == sequence) {
        return; /* refused: logged at ORRIM_LOG_LEVEL_ERROR */
    }
    side->sent_log[sequence % SENT_LOG_ENTRIES] = (sent_entry_t){1, sequence, message};
    if (message >= 0) {
        side->messages[message].sends++;
        side->messages[message].sent_at = now;
    }
}

static void send_message(side_t *side, int message, double now) {
    uint8_t payload[LARGEST_MESSAGE];
    int i;
    payload[0] = KIND_MESSAGE;
    payload[1] = (uint8_t)message;
    for (i = 2; i < message_bytes[message]; i++) {
        payload[i] = pattern(message, i);
    }
    send_payload(side, message, payload, message_bytes[message], now);
}

static void take_acks(side_t *side) {
    int num_acks = 0;
    const uint16_t *acks = orrim_endpoint_get_acks(side->endpoint, &num_acks);
    for (int i = 0; i < num_acks; i++) {
        const sent_entry_t *entry = &side->sent_log[acks[i] % SENT_LOG_ENTRIES];
        if (entry->used && entry->sequence == acks[i] && entry->message >= 0) {
            side->messages[entry->message].acked = 1;
        }
    }
    /* The list holds ack_buffer_size entries; once full, further
     * acknowledgements are dropped until it is cleared. */
    orrim_endpoint_clear_acks(side->endpoint);
}

/* One new message per tick while any are left; a message whose ack has not
 * come back in time goes again; otherwise a heartbeat, so that the peer keeps
 * hearing what we have received. */
static void send_this_tick(side_t *side, double now) {
    static const uint8_t heartbeat[1] = {KIND_HEARTBEAT};
    int sent = 0;
    int m;
    if (side->next_message < MESSAGE_COUNT) {
        send_message(side, side->next_message++, now);
        sent = 1;
    }
    for (m = 0; m < side->next_message; m++) {
        message_t *message = &side->messages[m];
        if (!message->acked && now - message->sent_at >= RESEND_AFTER_SECONDS) {
            send_message(side, m, now);
            sent = 1;
        }
    }
    if (!sent) {
        send_payload(side, -1, heartbeat, (int)sizeof heartbeat, now);
    }
}

static int side_is_done(const side_t *side) {
    int m;
    for (m = 0; m < MESSAGE_COUNT; m++) {
        if (!side->messages[m].acked || !side->received[m]) {
            return 0;
        }
    }
    return 1;
}

/* --- Set-up and the loop ------------------------------------------------ */

static orrim_endpoint_t *create_endpoint(side_t *side, double now) {
    orrim_config_t config;
    orrim_default_config(&config);
    orrim_copy_string(config.name, side->name, sizeof config.name);
    config.context = side;
    config.transmit_packet_function = transmit;
    config.process_packet_function = process;
    return orrim_endpoint_create(&config, now);
}

static void report(const side_t *side) {
    const uint64_t *counters = orrim_endpoint_counters(side->endpoint);
    int m;
    int sends = 0;
    for (m = 0; m < MESSAGE_COUNT; m++) {
        sends += side->messages[m].sends;
    }
    printf(
        "%s: %d messages in %d sends, %llu packets sent, %llu acknowledged, "
        "%llu fragments sent, rtt %.1f ms\n",
        side->name, MESSAGE_COUNT, sends, (unsigned long long)counters[ORRIM_COUNTER_PACKETS_SENT],
        (unsigned long long)counters[ORRIM_COUNTER_PACKETS_ACKED],
        (unsigned long long)counters[ORRIM_COUNTER_FRAGMENTS_SENT],
        (double)orrim_endpoint_rtt(side->endpoint));
}

int main(void) {
    static side_t alice, bob; /* static: zeroed, and kept off the stack */
    double start;
    double now = 0.0;
    int tick;
    int done = 0;

    orrim_log_level(ORRIM_LOG_LEVEL_ERROR); /* before any endpoint exists */
    alice.name = "alice";
    bob.name = "bob";
    if (!open_socket(&alice) || !open_socket(&bob)) {
        fprintf(stderr, "udp_pair: no UDP socket on 127.0.0.1: %s\n", strerror(errno));
        return 77;
    }
    alice.peer = bob.address;
    bob.peer = alice.address;

    start = monotonic_seconds();
    alice.endpoint = create_endpoint(&alice, now);
    bob.endpoint = create_endpoint(&bob, now);
    if (alice.endpoint == NULL || bob.endpoint == NULL) {
        fprintf(stderr, "udp_pair: could not create the endpoints\n");
        return 1;
    }

    for (tick = 0; !done && now < DEADLINE_SECONDS; tick++) {
        side_t *sides[2];
        int i;
        sides[0] = &alice;
        sides[1] = &bob;
        now = monotonic_seconds() - start;
        for (i = 0; i < 2; i++) {
            orrim_endpoint_update(sides[i]->endpoint, now);
            receive_all(sides[i]);
            take_acks(sides[i]);
        }
        done = side_is_done(&alice) && side_is_done(&bob);
        for (i = 0; i < 2 && !done; i++) {
            send_this_tick(sides[i], now);
        }
        sleep_until(start + (tick + 1) * TICK_SECONDS);
    }

    report(&alice);
    report(&bob);
    done = done && alice.bad_payloads == 0 && bob.bad_payloads == 0;
    printf("udp_pair: %s after %.2f s\n",
           done ? "every message delivered and acknowledged" : "FAILED", now);
    orrim_endpoint_destroy(alice.endpoint);
    orrim_endpoint_destroy(bob.endpoint);
    close(alice.socket);
    close(bob.socket);
    return done ? 0 : 1;
}
