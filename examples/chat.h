/*
 * chat.h: what chat_server.c and chat_client.c agree on: the application
 * id, the tick, the layout of their messages, and the pieces of socket
 * work both do (opening the socket, draining it into the connection
 * object, naming an address, stopping on a signal).
 *
 * Every message goes on channel 0, orrim_messages_default_config's reliable
 * ordered one. A client's message is one byte of kind, then text:
 * CHAT_HELLO with the name it chose (its first message), CHAT_LINE with a
 * line it said. A server's message is the number of members in the room,
 * two bytes, high byte first, then one line of text to print.
 */
#ifndef ORRIM_EXAMPLES_CHAT_H
#define ORRIM_EXAMPLES_CHAT_H

#include <orrim_connections.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define CHAT_APPLICATION_ID 0x6f7272696d636874ull /* "orrimcht": both sides */
#define CHAT_TICK_SECONDS 0.01
#define CHAT_DATAGRAM_BYTES 2048 /* above the largest datagram orrim builds here */
#define CHAT_CHANNEL 0
#define CHAT_HELLO 'H'
#define CHAT_LINE 'L'
#define CHAT_MAX_NAME_BYTES 24
#define CHAT_MAX_TEXT_BYTES 400    /* of a line, cut beyond */
#define CHAT_MAX_MESSAGE_BYTES 512 /* a server's message: count, name and line */
#define CHAT_ADDRESS_TEXT_BYTES 80 /* "[v6 address]:port" */
#define CHAT_COUNT_BYTES 2         /* a server's message starts with the room count */

static volatile sig_atomic_t chat_stop; /* set by SIGINT or SIGTERM */

static void chat_on_signal(int signal_number) {
    (void)signal_number;
    chat_stop = 1;
}

static void chat_catch_signals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = chat_on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}

/* The settings of both sides: the defaults, with the chat's id. */
static void chat_config(orrim_connections_config_t *config, void *context) {
    orrim_connections_default_config(config);
    config->context = context;
    config->application_id = CHAT_APPLICATION_ID;
}

/* Resolves host and port (numeric or a name) into *address; with passive
 * set, also opens a non-blocking UDP socket bound there (port 0: the kernel
 * picks one, and *address says which), else one of the address's family,
 * unbound. The socket, or -1. */
static int chat_open_socket(const char *host, const char *port, int passive,
                            struct sockaddr_storage *address, socklen_t *length) {
    struct addrinfo hints;
    struct addrinfo *found = NULL;
    int fd;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    if (getaddrinfo(host, port, &hints, &found) != 0) {
        return -1;
    }
    fd = socket(found->ai_family, SOCK_DGRAM, 0);
    memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    freeaddrinfo(found);
    if (fd < 0) {
        return -1;
    }
    if ((passive && (bind(fd, (const struct sockaddr *)address, *length) != 0 ||
                     getsockname(fd, (struct sockaddr *)address, length) != 0)) ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* "host:port", "[host]:port" for IPv6, of an address the socket gave. */
static const char *chat_address_text(const uint8_t *address, int bytes, char *text) {
    char host[64];
    char port[8];
    struct sockaddr_storage copy; /* aligned, whatever the bytes were */
    memset(&copy, 0, sizeof copy);
    memcpy(&copy, address, (size_t)bytes < sizeof copy ? (size_t)bytes : sizeof copy);
    if (getnameinfo((const struct sockaddr *)&copy, (socklen_t)bytes, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    snprintf(text, CHAT_ADDRESS_TEXT_BYTES, copy.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host,
             port);
    return text;
}

/* The middle of the tick: every datagram the socket holds, with the
 * address it came from, to the connection object. Whatever is no
 * connection's is dropped and counted there. */
static void chat_drain(int socket_fd, orrim_connections_t *connections, double now) {
    uint8_t datagram[CHAT_DATAGRAM_BYTES];
    for (;;) {
        struct sockaddr_storage from;
        socklen_t from_length = sizeof from;
        const ssize_t bytes = recvfrom(socket_fd, datagram, sizeof datagram, 0,
                                       (struct sockaddr *)&from, &from_length);
        if (bytes < 0) {
            return; /* EAGAIN: nothing more this tick */
        }
        if (bytes > 0) {
            orrim_connections_receive(connections, (const uint8_t *)&from, (int)from_length,
                                      datagram, (int)bytes, now);
        }
    }
}

/* Sends one datagram where the library says; sendto copies the bytes. */
static void chat_send_to(int socket_fd, const uint8_t *address, int address_bytes,
                         const uint8_t *data, int bytes) {
    struct sockaddr_storage to;
    memcpy(&to, address, (size_t)address_bytes < sizeof to ? (size_t)address_bytes : sizeof to);
    sendto(socket_fd, data, (size_t)bytes, 0, (const struct sockaddr *)&to,
           (socklen_t)address_bytes);
}

#endif
