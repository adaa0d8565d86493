/* Compiled as strict C99: the message library's header must be plain C.
 * Fills a configuration, creates an object, queues and refuses messages. */

#include <orrim_messages.h>

#include <stdio.h>

#include "support/c_check.h"

/* Creates one message object from default settings with a counting transmit callback, sends one
   message that is accepted and one that is refused, then updates and flushes, and reads depth,
   limits and counters back through the C interface. The callback only adds to `transmitted`, so
   main can tell which call put a datagram out, and main returns 1 when `failures` is not zero. */
static int transmitted = 0;

static void count_transmit(void *context, uint64_t id, uint16_t sequence,
                           const uint8_t *packet_data, int packet_bytes) {
    (void)context;
    (void)id;
    (void)sequence;
    (void)packet_data;
    (void)packet_bytes;
    ++transmitted;
}

int main(void) {
    orrim_config_t endpoint_config;
    orrim_messages_config_t config;
    orrim_messages_t *messages;
    uint8_t message[8] = {0};
    /* 99 is a value the first send must replace: the check for id 0 would otherwise pass without a
       write. */
    uint64_t id = 99;
    orrim_default_config(&endpoint_config);
    endpoint_config.transmit_packet_function = count_transmit;
    orrim_messages_default_config(&config);
    CHECK(config.struct_bytes == sizeof config);
    CHECK(config.num_channels >= 2);
    messages = orrim_messages_create(&endpoint_config, &config, 0.0);
    CHECK(messages != NULL);
    if (messages == NULL) {
        return 1;
    }
    CHECK(orrim_messages_send(messages, 0, message, 8, &id) == ORRIM_MESSAGES_OK);
    CHECK(id == 0);
    /* Channels count from 0, so num_channels is the first index that does not exist. */
    CHECK(orrim_messages_send(messages, config.num_channels, message, 8, &id) ==
          ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL);
    CHECK(orrim_messages_channel_queue_depth(messages, 0) == 1);
    orrim_messages_update(messages, 0.01);
    /* An update alone sends nothing; the queued message leaves as one datagram only at the flush. */
    CHECK(transmitted == 0);
    orrim_messages_flush(messages, 0.01);
    CHECK(transmitted == 1);
    CHECK(orrim_messages_channel_max_message_bytes(messages, 0) > 0);
    CHECK(orrim_messages_channel_max_message_bytes(messages, config.num_channels) == -1);
    CHECK(orrim_messages_error_name(ORRIM_MESSAGES_ERROR_TOO_LARGE)[0] == 'O');
    CHECK(orrim_messages_channel_counters(messages, 0)[ORRIM_MESSAGES_COUNTER_SENT] == 1);
    CHECK(orrim_endpoint_counters(orrim_messages_endpoint(messages))[ORRIM_COUNTER_PACKETS_SENT] ==
          1);
    orrim_messages_destroy(messages);
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("orrim_messages.h as C99: ok\n");
    return 0;
}
