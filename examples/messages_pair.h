/*
 * messages_pair.h: what the two programs of the message-library pair,
 * messages_client.c and messages_server.c, agree on: the object's settings,
 * the channels, the tick, the layout of their messages and the loopback
 * socket.
 *
 * A message starts with a three-byte head: its kind, then its number among
 * the messages of that kind (high byte first). The bytes after the head
 * follow a pattern of kind, number and position, so that the receiver can
 * check a message whole without a copy of it; an echo is the same bytes.
 * The reliable messages' lengths are in a table that both sides read: one
 * the largest that fits one payload, and one of 64 KiB that the library
 * sends in slices and delivers whole, so that a message cut short or run
 * together with another is caught by its length.
 */
#ifndef ORRIM_EXAMPLES_MESSAGES_PAIR_H
#define ORRIM_EXAMPLES_MESSAGES_PAIR_H

#include <orrim_messages.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define PAIR_TICK_SECONDS 0.01
#define PAIR_DATAGRAM_BYTES 2048 /* above the largest datagram orrim builds here */

/* orrim_messages_default_config's two channels. */
#define PAIR_RELIABLE_CHANNEL 0
#define PAIR_UNRELIABLE_CHANNEL 1

/* The first byte of every message. */
#define PAIR_KIND_RELIABLE 1   /* numbered 0 to PAIR_RELIABLE_COUNT - 1 */
#define PAIR_KIND_UNRELIABLE 2 /* numbered 0 to PAIR_UNRELIABLE_COUNT - 1 */
#define PAIR_KIND_BYE 3 /* the client's last reliable message, numbered PAIR_RELIABLE_COUNT */
#define PAIR_HEAD_BYTES 3

#define PAIR_RELIABLE_COUNT 12
#define PAIR_UNRELIABLE_COUNT 12
/* The largest message of one payload with the defaults: payload_bytes
 * (1024) less the longest header (ORRIM_MESSAGES_MAX_HEADER_BYTES). */
#define PAIR_ONE_PAYLOAD (1024 - ORRIM_MESSAGES_MAX_HEADER_BYTES)
#define PAIR_SLICED (64 * 1024) /* the longest message of the pair */

static const int pair_reliable_bytes[PAIR_RELIABLE_COUNT] = {
    PAIR_HEAD_BYTES, 17, 64, 200, PAIR_ONE_PAYLOAD, 512, 900, PAIR_SLICED, 33, 128, 1000, 8};

/* Both peers must configure the same channels, payload budget and
 * max_messages_per_packet: both take every default. */
static inline orrim_messages_t *pair_create_messages(const char *name, void *context,
                                                     orrim_transmit_packet_function_t transmit,
                                                     orrim_messages_receive_function_t deliver,
                                                     orrim_messages_acked_function_t acked,
                                                     double now) {
    orrim_config_t endpoint_config;
    orrim_messages_config_t config;
    orrim_default_config(&endpoint_config);
    orrim_copy_string(endpoint_config.name, name, sizeof endpoint_config.name);
    endpoint_config.context = context;
    endpoint_config.transmit_packet_function = transmit;
    orrim_messages_default_config(&config);
    config.context = context;
    config.receive_function = deliver;
    config.acked_function = acked;
    return orrim_messages_create(&endpoint_config, &config, now);
}

/* Bytes of message `number` of `kind`; -1 for a number the kind does not
 * have. */
static inline int pair_message_bytes(int kind, int number) {
    if (kind == PAIR_KIND_RELIABLE && number >= 0 && number < PAIR_RELIABLE_COUNT) {
        return pair_reliable_bytes[number];
    }
    if (kind == PAIR_KIND_UNRELIABLE && number >= 0 && number < PAIR_UNRELIABLE_COUNT) {
        return PAIR_HEAD_BYTES + 10 * number;
    }
    if (kind == PAIR_KIND_BYE && number == PAIR_RELIABLE_COUNT) {
        return PAIR_HEAD_BYTES;
    }
    return -1;
}

static inline uint8_t pair_pattern(int kind, int number, int i) {
    return (uint8_t)(kind * 89 + number * 31 + i * 7);
}

/* Writes message `number` of `kind` into data, which has room for
 * pair_message_bytes of it. */
static inline void pair_write_message(uint8_t *data, int bytes, int kind, int number) {
    int i;
    data[0] = (uint8_t)kind;
    data[1] = (uint8_t)(number >> 8);
    data[2] = (uint8_t)number;
    for (i = PAIR_HEAD_BYTES; i < bytes; i++) {
        data[i] = pair_pattern(kind, number, i);
    }
}

/* The number of the message at data, with its kind in *kind, when it is one
 * of the pair's and intact: a known kind and number, the length that
 * number has, every byte in its place. -1 otherwise. */
static inline int pair_read_message(const uint8_t *data, int bytes, int *kind) {
    int number;
    int i;
    if (bytes < PAIR_HEAD_BYTES) {
        return -1;
    }
    *kind = data[0];
    number = data[1] << 8 | data[2];
    if (bytes != pair_message_bytes(*kind, number)) {
        return -1;
    }
    for (i = PAIR_HEAD_BYTES; i < bytes; i++) {
        if (data[i] != pair_pattern(*kind, number, i)) {
            return -1;
        }
    }
    return number;
}

/* Binds a non-blocking UDP socket to 127.0.0.1:port (port 0: the kernel
 * chooses) and stores the address it got; -1 when none can be had. The
 * socket is closed on exec, so that a server the client starts does not
 * inherit it. */
static inline int pair_open_socket(uint16_t port, struct sockaddr_in *bound) {
    socklen_t length = sizeof *bound;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    memset(bound, 0, sizeof *bound);
    bound->sin_family = AF_INET;
    bound->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound->sin_port = htons(port);
    if (bind(fd, (const struct sockaddr *)bound, sizeof *bound) != 0 ||
        getsockname(fd, (struct sockaddr *)bound, &length) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static inline int pair_same_address(const struct sockaddr_in *a, const struct sockaddr_in *b) {
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

#endif
