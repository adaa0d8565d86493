/* Built outside the tree against an installed orrim, with the flags that
 * pkg-config gives for orrim-messages: one reliable message goes over and
 * its notification comes back. */

#include <orrim_messages.h>

#include <stdio.h>
#include <string.h>

/* Two message objects are joined directly: transmit passes each datagram to the peer within the
   call that produced it, at a fixed time of 0.01. a queues a message and takes its turn of update
   and flush, which brings the message to b; b's turn then sends back what makes a's acked callback
   run. Each callback finds its side through the context pointer and counts there. */
struct side {
    orrim_messages_t *messages;
    struct side *peer;
    int delivered;
    int acked;
};

static void transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                     int bytes) {
    struct side *self = (struct side *)context;
    (void)id;
    (void)sequence;
    orrim_messages_receive_packet(self->peer->messages, data, bytes, 0.01);
}

static void receive(void *context, int channel, uint64_t id, const uint8_t *data, int bytes) {
    struct side *self = (struct side *)context;
    (void)id;
    if (channel == 0 && bytes == 5 && memcmp(data, "hello", 5) == 0) {
        ++self->delivered;
    }
}

static void acked(void *context, int channel, uint64_t id) {
    struct side *self = (struct side *)context;
    (void)channel;
    (void)id;
    ++self->acked;
}

static orrim_messages_t *open_side(struct side *self, struct side *peer) {
    orrim_config_t endpoint_config;
    orrim_messages_config_t config;
    orrim_default_config(&endpoint_config);
    endpoint_config.context = self;
    endpoint_config.transmit_packet_function = transmit;
    orrim_messages_default_config(&config);
    config.context = self;
    config.receive_function = receive;
    config.acked_function = acked;
    self->peer = peer;
    self->delivered = 0;
    self->acked = 0;
    return orrim_messages_create(&endpoint_config, &config, 0.0);
}

int main(void) {
    struct side a, b;
    /* Starts at 1 so that the later check for 0 proves that send wrote the id of the first
       message. */
    uint64_t id = 1;
    int ok;

    a.messages = open_side(&a, &b);
    b.messages = open_side(&b, &a);
    if (a.messages == NULL || b.messages == NULL) {
        fprintf(stderr, "messages creation failed\n");
        return 1;
    }
    ok = orrim_messages_send(a.messages, 0, (const uint8_t *)"hello", 5, &id) == ORRIM_MESSAGES_OK;
    /* a takes its turn before b, since b can acknowledge only what has already reached it. Both
       turns use the time that transmit passes on. */
    orrim_messages_update(a.messages, 0.01);
    orrim_messages_flush(a.messages, 0.01);
    orrim_messages_update(b.messages, 0.01);
    orrim_messages_flush(b.messages, 0.01);
    ok = ok && id == 0 && b.delivered == 1 && a.acked == 1;
    printf("orrim_messages %s from C: %s\n", ORRIM_VERSION_STRING, ok ? "ok" : "FAILED");
    orrim_messages_destroy(a.messages);
    orrim_messages_destroy(b.messages);
    return ok ? 0 : 1;
}
