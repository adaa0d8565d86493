/* Built outside the tree against an installed orrim, with the flags that
 * pkg-config gives: one payload goes over and its acknowledgement comes
 * back. */

#include <orrim.h>

#include <stdio.h>
#include <string.h>

/* Two endpoints, each held by a side, call straight into each other: transmit hands a datagram to
   the peer's endpoint inside the send call, so there is no queue or socket between them. The
   packet from a goes first, and b's own packet then carries the acknowledgement back. main turns
   the processed counts and a's ack list into the exit status. */
struct side {
    orrim_endpoint_t *endpoint;
    struct side *peer;
    int processed;
};

static void transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                     int bytes) {
    struct side *self = (struct side *)context;
    (void)id;
    (void)sequence;
    orrim_endpoint_receive_packet(self->peer->endpoint, data, bytes);
}

static int process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data, int bytes) {
    struct side *self = (struct side *)context;
    (void)id;
    (void)sequence;
    if (bytes == 5 && memcmp(data, "hello", 5) == 0) {
        ++self->processed;
    }
    return 1;
}

static orrim_endpoint_t *open_side(struct side *self, struct side *peer) {
    orrim_config_t config;
    orrim_default_config(&config);
    config.context = self;
    config.transmit_packet_function = transmit;
    config.process_packet_function = process;
    /* Only the peer's address is kept, as its endpoint may not exist yet. transmit reads
       peer->endpoint at send time, so both sides must be open before the first send. */
    self->peer = peer;
    self->processed = 0;
    return orrim_endpoint_create(&config, 0.0);
}

int main(void) {
    struct side a, b;
    int num_acks = 0;
    const uint16_t *acks;
    int ok;

    a.endpoint = open_side(&a, &b);
    b.endpoint = open_side(&b, &a);
    if (a.endpoint == NULL || b.endpoint == NULL) {
        fprintf(stderr, "endpoint creation failed\n");
        return 1;
    }
    orrim_endpoint_send_packet(a.endpoint, (const uint8_t *)"hello", 5);
    orrim_endpoint_send_packet(b.endpoint, (const uint8_t *)"hello", 5);
    acks = orrim_endpoint_get_acks(a.endpoint, &num_acks);
    ok = b.processed == 1 && a.processed == 1 && num_acks == 1 && acks[0] == 0;
    printf("orrim %s from C: %s\n", ORRIM_VERSION_STRING, ok ? "ok" : "FAILED");
    orrim_endpoint_destroy(a.endpoint);
    orrim_endpoint_destroy(b.endpoint);
    return ok ? 0 : 1;
}
