/*
 * hello.c: the smallest complete use of orrim.
 *
 * Two endpoints, "alice" and "bob", live in one process. Instead of a
 * socket, each endpoint's transmit callback drops its datagrams in a small
 * in-memory mailbox, and the main loop hands them to the other endpoint.
 * A real program does the same with sendto() and recvfrom().
 *
 * Each side sends four payloads, one of them large enough to be cut into
 * fragments; then both print what was acknowledged and their statistics.
 */
#include <orrim.h>

#include <stdio.h>
#include <string.h>

/* A mailbox of datagrams waiting for one endpoint: our stand-in for a UDP
 * socket. orrim never copies a datagram for you after the transmit callback
 * returns, so we copy it here. */
#define MAILBOX_SLOTS 32
#define DATAGRAM_BYTES 2048

typedef struct mailbox_t {
    int count;
    int bytes[MAILBOX_SLOTS];
    uint8_t data[MAILBOX_SLOTS][DATAGRAM_BYTES];
} mailbox_t;

/* What each side keeps: its endpoint, where its datagrams go, and how many
 * payloads it was handed. */
typedef struct side_t {
    const char *name;
    orrim_endpoint_t *endpoint;
    mailbox_t *outbox; /* the peer's inbox */
    int payloads_received;
    int acks_received;
} side_t;

/* Called by orrim once per datagram to send: here, copy it into the
 * peer's mailbox. `context` is the pointer we put in the configuration. */
static void transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                     int packet_bytes) {
    side_t *side = (side_t *)context;
    mailbox_t *box = side->outbox;
    (void)id;
    (void)sequence;
    if (box->count < MAILBOX_SLOTS && packet_bytes <= DATAGRAM_BYTES) {
        memcpy(box->data[box->count], packet_data, (size_t)packet_bytes);
        box->bytes[box->count] = packet_bytes;
        box->count++;
    }
}

/* Called by orrim once per payload that arrived: whole, in one piece, even
 * if it travelled as fragments. Return 1 to accept it. */
static int process(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                   int packet_bytes) {
    side_t *side = (side_t *)context;
    (void)id;
    printf("%s received packet %u: %d bytes, starting \"%.5s\"\n", side->name, (unsigned)sequence,
           packet_bytes, (const char *)packet_data);
    side->payloads_received++;
    return 1;
}

static orrim_endpoint_t *create_endpoint(side_t *side, double time) {
    orrim_config_t config;
    orrim_default_config(&config); /* start from the defaults, then change what you need */
    orrim_copy_string(config.name, side->name, sizeof config.name);
    config.context = side;
    config.transmit_packet_function = transmit;
    config.process_packet_function = process;
    return orrim_endpoint_create(&config, time);
}

/* Feed every waiting datagram to the endpoint it was sent to: the
 * recvfrom() loop of a real program. */
static void deliver(mailbox_t *box, side_t *to) {
    int i;
    for (i = 0; i < box->count; i++) {
        orrim_endpoint_receive_packet(to->endpoint, box->data[i], box->bytes[i]);
    }
    box->count = 0;
}

/* Which of our packets got through: orrim lists their sequence numbers.
 * Clear the list once read, or it fills up. */
static void print_acks(side_t *side) {
    int num_acks = 0;
    int i;
    uint16_t *acks = orrim_endpoint_get_acks(side->endpoint, &num_acks);
    printf("%s: %d of its packets acknowledged:", side->name, num_acks);
    for (i = 0; i < num_acks; i++) {
        printf(" %u", (unsigned)acks[i]);
    }
    printf("\n");
    side->acks_received += num_acks;
    orrim_endpoint_clear_acks(side->endpoint);
}

static void print_statistics(side_t *side) {
    float sent_kbps, received_kbps, acked_kbps;
    const uint64_t *counters = orrim_endpoint_counters(side->endpoint);
    orrim_endpoint_bandwidth(side->endpoint, &sent_kbps, &received_kbps, &acked_kbps);
    printf(
        "%s: rtt %.1f ms, packet loss %.1f%%, bandwidth sent %.1f / received %.1f / acked "
        "%.1f kbps\n",
        side->name, (double)orrim_endpoint_rtt(side->endpoint),
        (double)orrim_endpoint_packet_loss(side->endpoint), (double)sent_kbps,
        (double)received_kbps, (double)acked_kbps);
    printf(
        "%s: packets sent %llu, received %llu, acked %llu; fragments sent %llu, received "
        "%llu\n",
        side->name, (unsigned long long)counters[ORRIM_COUNTER_PACKETS_SENT],
        (unsigned long long)counters[ORRIM_COUNTER_PACKETS_RECEIVED],
        (unsigned long long)counters[ORRIM_COUNTER_PACKETS_ACKED],
        (unsigned long long)counters[ORRIM_COUNTER_FRAGMENTS_SENT],
        (unsigned long long)counters[ORRIM_COUNTER_FRAGMENTS_RECEIVED]);
}

int main(void) {
    static mailbox_t to_alice, to_bob; /* static: too big for some stacks */
    side_t alice = {"alice", NULL, &to_bob, 0, 0};
    side_t bob = {"bob", NULL, &to_alice, 0, 0};
    uint8_t big[3000]; /* above the default fragment_threshold of 1024: sent as 3 fragments */
    const char *words[4] = {"hello", "world", NULL, "bye!!"}; /* tick 2 sends big */
    double time = 0.0; /* seconds; orrim never reads a clock, you tell it the time */
    int tick;
    int ok;

    memset(big, 'x', sizeof big);
    memcpy(big, "large", 5);
    alice.endpoint = create_endpoint(&alice, time);
    bob.endpoint = create_endpoint(&bob, time);
    if (alice.endpoint == NULL || bob.endpoint == NULL) {
        fprintf(stderr, "could not create the endpoints\n");
        return 1;
    }

    /* A game loop of four ticks, 1/60 s apart. Each tick: tell the
     * endpoints the time, send, then deliver what the other side sent. */
    for (tick = 0; tick < 4; tick++) {
        time += 1.0 / 60.0;
        orrim_endpoint_update(alice.endpoint, time);
        orrim_endpoint_update(bob.endpoint, time);
        if (tick == 2) {
            orrim_endpoint_send_packet(alice.endpoint, big, (int)sizeof big);
            orrim_endpoint_send_packet(bob.endpoint, big, (int)sizeof big);
        } else {
            /* 6 bytes: the word and its terminating NUL */
            orrim_endpoint_send_packet(alice.endpoint, (const uint8_t *)words[tick], 6);
            orrim_endpoint_send_packet(bob.endpoint, (const uint8_t *)words[tick], 6);
        }
        deliver(&to_bob, &bob);
        deliver(&to_alice, &alice);
    }

    /* Acknowledgements ride on the headers of the packets going the other
     * way, so a side learns that its packet arrived only when the peer's
     * next packet does: here packets 0 to 2 are acknowledged, and packet 3
     * would be by whatever the peer sends next. Nothing is ever resent;
     * what to do about a packet that is never acknowledged is up to you. */
    print_acks(&alice);
    print_acks(&bob);

    /* The statistics are recomputed by orrim_endpoint_update. Packet loss
     * and bandwidth look at an older part of the history (the default
     * tables hold 256 packets), so after four packets they still read 0. */
    orrim_endpoint_update(alice.endpoint, time);
    orrim_endpoint_update(bob.endpoint, time);
    print_statistics(&alice);
    print_statistics(&bob);

    ok = alice.payloads_received == 4 && bob.payloads_received == 4 && alice.acks_received == 3 &&
         bob.acks_received == 3;
    orrim_endpoint_destroy(alice.endpoint);
    orrim_endpoint_destroy(bob.endpoint);
    return ok ? 0 : 1;
}
