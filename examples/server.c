/*
 * server.c: one UDP socket serving many peers, one orrim endpoint each.
 *
 * orrim's endpoint stands for one peer and never sees an address; a server
 * keeps a table that maps each client's address to its endpoint. Here an
 * endpoint is created on the first datagram from a new address, up to
 * --max-peers of them (datagrams from further addresses are dropped and
 * counted), and destroyed once its peer has been silent for --silence
 * seconds. Every tick, in this order:
 *
 *   1. update every endpoint: each must know this tick's time before any
 *      datagram is dispatched to it, since one drain of the shared socket
 *      feeds them all;
 *   2. drain the socket and hand each datagram to the endpoint of the
 *      address it came from;
 *   3. take every endpoint's acknowledgements and clear its list;
 *   4. send each peer its payload for this tick, so that its header
 *      acknowledges everything received in step 2;
 *   5. remove the peers that have been silent too long.
 *
 * Once a second it prints each peer's figures. With --demo-clients N it
 * also runs N clients in the same process, each on its own socket, against
 * the server for --seconds, then waits for the server to remove them: it
 * exits 0 when every client it could serve was served (its payloads
 * acknowledged), the ones beyond --max-peers were turned away and counted,
 * and every peer was removed after its silence; 1 otherwise; 77 when no
 * UDP socket can be had.
 *
 *   server [--port N] [--max-peers N] [--silence S] [--seconds S] [--demo-clients N]
 */
#define _POSIX_C_SOURCE 200809L

#include <orrim.h>

#include "monotonic_clock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define TICK_SECONDS (1.0 / 60.0)
#define DATAGRAM_BYTES 2048 /* above the largest datagram orrim builds here */
#define PAYLOAD_BYTES 48    /* a small state update, one datagram */
#define MAX_DEMO_CLIENTS 256

/* One client as the server knows it. */
typedef struct peer_t {
    int used;
    struct sockaddr_in address;
    orrim_endpoint_t *endpoint;
    double last_heard; /* s: when its latest datagram came */
    uint64_t payloads; /* its payloads processed */
    uint64_t acks;     /* our payloads it acknowledged */
    int socket;        /* the server's, for the transmit callback */
} peer_t;

typedef struct server_t {
    int socket;
    peer_t *peers;
    int max_peers;
    double silence_seconds;
    uint64_t turned_away; /* datagrams from addresses beyond max_peers */
    uint64_t created;
    uint64_t removed;
} server_t;

/* A demo client: its own socket and endpoint, the server as its peer. */
typedef struct client_t {
    int socket;
    struct sockaddr_in server;
    orrim_endpoint_t *endpoint;
    uint64_t acks;
} client_t;

static int same_address(const struct sockaddr_in *a, const struct sockaddr_in *b) {
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

/* Binds a non-blocking UDP socket to address:port (port 0: the kernel
 * chooses) and stores the address it got; -1 when none can be had. */
static int open_socket(uint32_t address, uint16_t port, struct sockaddr_in *bound) {
    socklen_t length = sizeof *bound;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    memset(bound, 0, sizeof *bound);
    bound->sin_family = AF_INET;
    bound->sin_addr.s_addr = htonl(address);
    bound->sin_port = htons(port);
    if (bind(fd, (const struct sockaddr *)bound, sizeof *bound) != 0 ||
        getsockname(fd, (struct sockaddr *)bound, &length) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* --- The callbacks: one pair serves every endpoint, told apart by context */

static void transmit_to_peer(void *context, uint64_t id, uint16_t sequence,
                             const uint8_t *packet_data, int packet_bytes) {
    const peer_t *peer = (const peer_t *)context;
    (void)id;
    (void)sequence;
    sendto(peer->socket, packet_data, (size_t)packet_bytes, 0,
           (const struct sockaddr *)&peer->address, sizeof peer->address);
}

static int process_from_peer(void *context, uint64_t id, uint16_t sequence,
                             const uint8_t *packet_data, int packet_bytes) {
    peer_t *peer = (peer_t *)context;
    (void)id;
    (void)sequence;
    (void)packet_data;
    (void)packet_bytes;
    peer->payloads++;
    return 1;
}

static void transmit_to_server(void *context, uint64_t id, uint16_t sequence,
                               const uint8_t *packet_data, int packet_bytes) {
    const client_t *client = (const client_t *)context;
    (void)id;
    (void)sequence;
    sendto(client->socket, packet_data, (size_t)packet_bytes, 0,
           (const struct sockaddr *)&client->server, sizeof client->server);
}

static int accept_payload(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                          int packet_bytes) {
    (void)context;
    (void)id;
    (void)sequence;
    (void)packet_data;
    (void)packet_bytes;
    return 1;
}

static orrim_endpoint_t *create_endpoint(const char *name, void *context,
                                         orrim_transmit_packet_function_t transmit,
                                         orrim_process_packet_function_t process, double now) {
    orrim_config_t config;
    orrim_default_config(&config);
    orrim_copy_string(config.name, name, sizeof config.name);
    config.context = context;
    config.transmit_packet_function = transmit;
    config.process_packet_function = process;
    return orrim_endpoint_create(&config, now);
}

/* --- The peer table ---------------------------------------------------- */

static peer_t *find_peer(server_t *server, const struct sockaddr_in *from) {
    int i;
    for (i = 0; i < server->max_peers; i++) {
        if (server->peers[i].used && same_address(&server->peers[i].address, from)) {
            return &server->peers[i];
        }
    }
    return NULL;
}

/* A new address takes a free slot and an endpoint; NULL when the table is
 * full or the endpoint cannot be created. */
static peer_t *add_peer(server_t *server, const struct sockaddr_in *from, double now) {
    char name[64];
    int i;
    for (i = 0; i < server->max_peers; i++) {
        peer_t *peer = &server->peers[i];
        if (peer->used) {
            continue;
        }
        memset(peer, 0, sizeof *peer);
        peer->address = *from;
        peer->socket = server->socket;
        snprintf(name, sizeof name, "peer %s:%u", inet_ntoa(from->sin_addr),
                 (unsigned)ntohs(from->sin_port));
        peer->endpoint = create_endpoint(name, peer, transmit_to_peer, process_from_peer, now);
        if (peer->endpoint == NULL) {
            return NULL;
        }
        peer->used = 1;
        server->created++;
        return peer;
    }
    return NULL;
}

static void remove_peer(server_t *server, peer_t *peer) {
    orrim_endpoint_destroy(peer->endpoint);
    peer->endpoint = NULL;
    peer->used = 0;
    server->removed++;
}

/* --- The server's tick, in the order the comment at the top explains --- */

static void drain_and_dispatch(server_t *server, double now) {
    uint8_t datagram[DATAGRAM_BYTES];
    for (;;) {
        struct sockaddr_in from;
        socklen_t from_length = sizeof from;
        peer_t *peer;
        const ssize_t bytes = recvfrom(server->socket, datagram, sizeof datagram, 0,
                                       (struct sockaddr *)&from, &from_length);
        if (bytes < 0) {
            return; /* EAGAIN: nothing more this tick */
        }
        peer = find_peer(server, &from);
        if (peer == NULL) {
            peer = add_peer(server, &from, now);
        }
        if (peer == NULL) {
            server->turned_away++;
            continue;
        }
        peer->last_heard = now;
        orrim_endpoint_receive_packet(peer->endpoint, datagram, (int)bytes);
    }
}

static uint64_t take_acks(orrim_endpoint_t *endpoint) {
    int num_acks = 0;
    orrim_endpoint_get_acks(endpoint, &num_acks);
    /* A real server matches each sequence to what it sent (udp_pair.c does);
     * this one only counts them. */
    orrim_endpoint_clear_acks(endpoint);
    return (uint64_t)num_acks;
}

static void send_state(orrim_endpoint_t *endpoint, uint64_t tick) {
    uint8_t payload[PAYLOAD_BYTES];
    memset(payload, 0, sizeof payload);
    memcpy(payload, &tick, sizeof tick);
    orrim_endpoint_send_packet(endpoint, payload, (int)sizeof payload);
}

static void server_tick(server_t *server, double now, uint64_t tick) {
    int i;
    for (i = 0; i < server->max_peers; i++) {
        if (server->peers[i].used) {
            orrim_endpoint_update(server->peers[i].endpoint, now);
        }
    }
    drain_and_dispatch(server, now);
    for (i = 0; i < server->max_peers; i++) {
        peer_t *peer = &server->peers[i];
        if (peer->used) {
            peer->acks += take_acks(peer->endpoint);
            send_state(peer->endpoint, tick);
        }
    }
    for (i = 0; i < server->max_peers; i++) {
        peer_t *peer = &server->peers[i];
        if (peer->used && now - peer->last_heard > server->silence_seconds) {
            remove_peer(server, peer);
        }
    }
}

static void print_peers(const server_t *server, double now) {
    int i;
    for (i = 0; i < server->max_peers; i++) {
        const peer_t *peer = &server->peers[i];
        const uint64_t *counters;
        if (!peer->used) {
            continue;
        }
        counters = orrim_endpoint_counters(peer->endpoint);
        printf("%6.1fs %s:%u rtt %5.1f ms loss %4.1f%% sent %llu received %llu acked %llu\n", now,
               inet_ntoa(peer->address.sin_addr), (unsigned)ntohs(peer->address.sin_port),
               (double)orrim_endpoint_rtt(peer->endpoint),
               (double)orrim_endpoint_packet_loss(peer->endpoint),
               (unsigned long long)counters[ORRIM_COUNTER_PACKETS_SENT],
               (unsigned long long)counters[ORRIM_COUNTER_PACKETS_RECEIVED],
               (unsigned long long)counters[ORRIM_COUNTER_PACKETS_ACKED]);
    }
    printf("%6.1fs peers %llu created, %llu removed, %llu datagrams turned away\n", now,
           (unsigned long long)server->created, (unsigned long long)server->removed,
           (unsigned long long)server->turned_away);
    fflush(stdout);
}

/* --- Demo clients -------------------------------------------------------- */

static void client_tick(client_t *client, double now, uint64_t tick) {
    uint8_t datagram[DATAGRAM_BYTES];
    ssize_t bytes;
    orrim_endpoint_update(client->endpoint, now);
    while ((bytes = recv(client->socket, datagram, sizeof datagram, 0)) >= 0) {
        orrim_endpoint_receive_packet(client->endpoint, datagram, (int)bytes);
    }
    client->acks += take_acks(client->endpoint);
    send_state(client->endpoint, tick);
}

static int open_clients(client_t *clients, int count, const struct sockaddr_in *server) {
    int i;
    for (i = 0; i < count; i++) {
        struct sockaddr_in bound;
        clients[i].socket = open_socket(INADDR_LOOPBACK, 0, &bound);
        if (clients[i].socket < 0) {
            return 0;
        }
        clients[i].server = *server;
        clients[i].server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        clients[i].endpoint =
            create_endpoint("client", &clients[i], transmit_to_server, accept_payload, 0.0);
        if (clients[i].endpoint == NULL) {
            return 0;
        }
    }
    return 1;
}

/* The demo's verdict: the first max_peers clients to speak were served, the
 * rest turned away, and every peer removed once silent. */
static int demo_passed(const server_t *server, const client_t *clients, int count) {
    const int expected = count < server->max_peers ? count : server->max_peers;
    int served = 0;
    int i;
    for (i = 0; i < count; i++) {
        served += clients[i].acks > 0;
    }
    printf(
        "demo: %d of %d clients served (at most %d peers), %llu datagrams turned away, "
        "%llu peers created, %llu removed\n",
        served, count, server->max_peers, (unsigned long long)server->turned_away,
        (unsigned long long)server->created, (unsigned long long)server->removed);
    return served == expected && server->created == (uint64_t)expected &&
           server->removed == server->created &&
           (count <= server->max_peers) == (server->turned_away == 0);
}

/* --- Options and the loop ---------------------------------------------- */

typedef struct options_t {
    int port;
    int max_peers;
    double silence_seconds;
    double seconds;
    int demo_clients;
} options_t;

static int parse_options(int argc, char **argv, options_t *o) {
    int i;
    for (i = 1; i + 1 < argc; i += 2) {
        const double value = atof(argv[i + 1]);
        if (strcmp(argv[i], "--port") == 0 && value >= 0 && value <= 65535) {
            o->port = (int)value;
        } else if (strcmp(argv[i], "--max-peers") == 0 && value >= 1 && value <= 100000) {
            o->max_peers = (int)value;
        } else if (strcmp(argv[i], "--silence") == 0 && value > 0) {
            o->silence_seconds = value;
        } else if (strcmp(argv[i], "--seconds") == 0 && value > 0) {
            o->seconds = value;
        } else if (strcmp(argv[i], "--demo-clients") == 0 && value >= 0 &&
                   value <= MAX_DEMO_CLIENTS) {
            o->demo_clients = (int)value;
        } else {
            return 0;
        }
    }
    return i == argc;
}

int main(int argc, char **argv) {
    static client_t clients[MAX_DEMO_CLIENTS];
    options_t options = {0, 64, 2.0, 30.0, 0};
    server_t server;
    struct sockaddr_in bound;
    double start;
    double now = 0.0;
    double next_print = 1.0;
    uint64_t tick;
    int status = 0;
    int i;

    if (!parse_options(argc, argv, &options)) {
        fprintf(stderr,
                "usage: server [--port N] [--max-peers N] [--silence S] [--seconds S] "
                "[--demo-clients N]\n");
        return 2;
    }
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
    memset(&server, 0, sizeof server);
    server.max_peers = options.max_peers;
    server.silence_seconds = options.silence_seconds;
    server.peers = (peer_t *)calloc((size_t)options.max_peers, sizeof(peer_t));
    server.socket = open_socket(options.demo_clients > 0 ? INADDR_LOOPBACK : INADDR_ANY,
                                (uint16_t)options.port, &bound);
    if (server.peers == NULL || server.socket < 0 ||
        !open_clients(clients, options.demo_clients, &bound)) {
        fprintf(stderr, "server: no UDP socket: %s\n", strerror(errno));
        return 77;
    }
    printf("server: UDP port %u, up to %d peers, removed after %.1f s of silence\n",
           (unsigned)ntohs(bound.sin_port), options.max_peers, options.silence_seconds);

    /* The demo's clients talk for `seconds`; then the server ticks on until
     * it has removed them all, or for twice their silence at the most. */
    start = monotonic_seconds();
    for (tick = 0;; tick++) {
        const int clients_talk = now < options.seconds;
        if (!clients_talk && (options.demo_clients == 0 || (server.created == server.removed) ||
                              now > options.seconds + 2 * options.silence_seconds)) {
            break;
        }
        for (i = 0; i < options.demo_clients && clients_talk; i++) {
            client_tick(&clients[i], now, tick);
        }
        server_tick(&server, now, tick);
        if (now >= next_print) {
            print_peers(&server, now);
            next_print += 1.0;
        }
        sleep_until(start + (double)(tick + 1) * TICK_SECONDS);
        now = monotonic_seconds() - start;
    }

    if (options.demo_clients > 0) {
        status = demo_passed(&server, clients, options.demo_clients) ? 0 : 1;
    }
    for (i = 0; i < options.demo_clients; i++) {
        orrim_endpoint_destroy(clients[i].endpoint);
        close(clients[i].socket);
    }
    for (i = 0; i < server.max_peers; i++) {
        if (server.peers[i].used) {
            remove_peer(&server, &server.peers[i]);
        }
    }
    free(server.peers);
    close(server.socket);
    return status;
}
