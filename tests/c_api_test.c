/* Compiled as strict C99: the public header must be plain C. Fills a
 * configuration, creates an endpoint and uses a sequence buffer; asks the
 * version and logs through a log function written in C. */

#include <orrim.h>

#include <stdio.h>
#include <string.h>

#include "support/c_check.h"

/* Discards each packet. Nothing reaches a peer, so the endpoint that uses it can never receive an
   acknowledgement. */
static void ignore_transmit(void *context, uint64_t id, uint16_t sequence,
                            const uint8_t *packet_data, int packet_bytes) {
    (void)context;
    (void)id;
    (void)sequence;
    (void)packet_data;
    (void)packet_bytes;
}

/* Incremented only through the context pointer given to record_log, so a correct count also shows
   that the context was passed through. */
static int logged_calls = 0;
static int logged_level = 0;
static char logged_text[64];

/* A log function as any foreign caller can write it: no variable arguments. */
static void record_log(void *context, int level, const char *text) {
    ++*(int *)context;
    logged_level = level;
    /* Copies at most 63 characters. The last byte keeps its zero from static initialization, so
       even a cut-off text stays terminated. */
    strncpy(logged_text, text, sizeof logged_text - 1);
}

static void check_version(void) {
    char expected[32];
    CHECK(orrim_version_number() == ORRIM_VERSION_NUMBER);
    /* Two decimal digits each for minor and patch: a version 1.2.3 would give 10203. */
    CHECK(orrim_version_number() ==
          ORRIM_VERSION_MAJOR * 10000 + ORRIM_VERSION_MINOR * 100 + ORRIM_VERSION_PATCH);
    CHECK(strcmp(orrim_version_string(), ORRIM_VERSION_STRING) == 0);
    /* Builds the text from the three numbers, so the string macro cannot drift away from them
       unnoticed. */
    sprintf(expected, "%d.%d.%d", ORRIM_VERSION_MAJOR, ORRIM_VERSION_MINOR, ORRIM_VERSION_PATCH);
    CHECK(strcmp(orrim_version_string(), expected) == 0);
}

/* Sends one message at the enabled level and one more detailed one, and expects only the first to
   arrive. */
static void check_log_function(void) {
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
    orrim_set_log_function(record_log, &logged_calls);
    /* The callback takes finished text, so the number and the escaped percent sign must already be
       formatted: it should receive "[c] 5%" and a newline. */
    orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[c] %d%%\n", 5);
    orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "[c] filtered\n");
    /* Logging is taken down before the results are checked, so the later checks run without this
       callback. */
    orrim_set_log_function(NULL, NULL);
    orrim_log_level(ORRIM_LOG_LEVEL_NONE);
    CHECK(logged_calls == 1);
    CHECK(logged_level == ORRIM_LOG_LEVEL_ERROR);
    CHECK(strcmp(logged_text, "[c] 5%\n") == 0);
}

/* Stores an int under sequence 3 and reads it back through a separate lookup. The three null
   arguments leave out the allocator context and functions. */
static void check_sequence_buffer(void) {
    orrim_sequence_buffer_t *buffer =
        orrim_sequence_buffer_create(256, (int)sizeof(int), NULL, NULL, NULL);
    int *entry;
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    CHECK(buffer != NULL);
    entry = (int *)orrim_sequence_buffer_insert(buffer, 3);
    CHECK(entry != NULL);
    *entry = 42;
    CHECK(orrim_sequence_buffer_exists(buffer, 3) == 1);
    CHECK(*(int *)orrim_sequence_buffer_find(buffer, 3) == 42);
    orrim_sequence_buffer_generate_ack_bits(buffer, &ack, &ack_bits);
    /* Bit 0 stands for the ack sequence itself. Only 3 was inserted, so the ack is 3 and no other
       bit is set. */
    CHECK(ack == 3 && ack_bits == 1u);
    /* Sequences wrap at 16 bits, so 0 counts as newer than 65535. */
    CHECK(orrim_sequence_greater_than(0, 65535) == 1);
    orrim_sequence_buffer_destroy(buffer);
}

static void check_endpoint(void) {
    orrim_config_t config;
    orrim_endpoint_t *endpoint;
    /* Starts at -1 so that the zero checked below must have been written by the call. */
    int num_acks = -1;
    uint8_t payload[100];
    orrim_default_config(&config);
    CHECK(strcmp(config.name, "endpoint") == 0);
    CHECK(config.max_packet_size == 16384);
    /* Set after the defaults are filled in, which would otherwise overwrite it. */
    config.transmit_packet_function = ignore_transmit;
    config.id = 7;
    endpoint = orrim_endpoint_create(&config, 1.0);
    CHECK(endpoint != NULL);
    if (endpoint == NULL) {
        return;
    }
    memset(payload, 0, sizeof payload);
    orrim_endpoint_send_packet(endpoint, payload, (int)sizeof payload);
    /* The first packet took sequence 0, so the next one is 1. */
    CHECK(orrim_endpoint_next_packet_sequence(endpoint) == 1);
    CHECK(orrim_endpoint_counters(endpoint)[ORRIM_COUNTER_PACKETS_SENT] == 1);
    orrim_endpoint_get_acks(endpoint, &num_acks);
    CHECK(num_acks == 0);
    /* Time moves forward from the 1.0 given at creation. One unacknowledged packet must not yet
       count as loss, either here or after the tables_changed call. */
    orrim_endpoint_update(endpoint, 2.0);
    CHECK(orrim_endpoint_packet_loss(endpoint) == 0.0f);
    orrim_endpoint_tables_changed(endpoint);
    orrim_endpoint_update(endpoint, 3.0);
    CHECK(orrim_endpoint_packet_loss(endpoint) == 0.0f);
    orrim_endpoint_destroy(endpoint);
}

int main(void) {
    uint8_t bytes[8];
    uint8_t *cursor = bytes;
    CHECK(orrim_init() == ORRIM_OK);
    orrim_write_uint16(&cursor, 258);
    /* The write moved the cursor two bytes on, so it goes back to the start before the read. */
    cursor = bytes;
    CHECK(orrim_read_uint16(&cursor) == 258);
    check_version();
    check_log_function();
    check_sequence_buffer();
    check_endpoint();
    orrim_term();
    /* The exit status carries the result: 1 if any check failed, otherwise 0. */
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    return 0;
}
