/*
 * messages_client.c: the client of the message-library pair, over a real
 * UDP socket on 127.0.0.1.
 *
 * It sends messages_server PAIR_RELIABLE_COUNT messages on the reliable
 * channel, two of them as large as a message on it can be, and
 * PAIR_UNRELIABLE_COUNT on the unreliable one, one of each per tick; the
 * server echoes each back on its channel. Every tick, in this order:
 *
 *   1. orrim_messages_update: the time, before anything is stamped with it;
 *   2. every datagram from the server to orrim_messages_receive_packet,
 *      which calls deliver() for each echo, in order on the reliable
 *      channel, and acked() for each of our messages the server
 *      acknowledged;
 *   3. this tick's messages, orrim_messages_send: they wait in their queues;
 *   4. orrim_messages_flush: what is due goes out, resends included, and the
 *      payload acknowledges what arrived in step 2.
 *
 * Once every reliable echo is back and every reliable message was
 * acknowledged, it sends a last reliable message, "bye", and is done when
 * that one is acknowledged too. It exits 0 when every reliable echo arrived
 * exactly once, in order and intact, every reliable message was
 * acknowledged exactly once, every unreliable echo that arrived was intact
 * and came once (some may be lost: nothing resends them), and a server it
 * started exited 0; 1 otherwise, or when --seconds pass first; 2 on bad
 * options; 77 when no UDP socket can be had, here or in the server.
 *
 *   messages_client --port N [--seconds S]            a messages_server already running
 *   messages_client [--seconds S] --server COMMAND... starts the server itself
 *
 * With --server the client runs COMMAND (the server's path, behind an
 * emulator in a cross build) with "--port 0 --seconds S+2" added, reads the
 * port the kernel picked from the first line the server prints, and at the
 * end waits for the server's verdict, relays what it printed, and kills it
 * if it has not exited in time, so that no process is left behind. CTest
 * runs it that way.
 */
#define _POSIX_C_SOURCE 200809L

#include <orrim_messages.h>

#include "messages_pair.h"
#include "monotonic_clock.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>

#define SERVER_START_SECONDS 5.0 /* for the server's first line */
#define SERVER_EXIT_SECONDS 2.0  /* the server's linger after "bye", and room */
#define MAX_SERVER_WORDS 16

typedef struct client_t {
    int socket;
    struct sockaddr_in server;
    orrim_messages_t *messages;
    double now;                                     /* s: this tick's time */
    uint64_t reliable_ids[PAIR_RELIABLE_COUNT + 1]; /* from orrim_messages_send; "bye" last */
    int reliable_acked[PAIR_RELIABLE_COUNT + 1];    /* times each was reported acknowledged */
    int reliable_sent;                              /* "bye" included */
    int unreliable_sent;
    int echoes;                                   /* reliable echoes, in order */
    int unreliable_echoes[PAIR_UNRELIABLE_COUNT]; /* 1 once that echo arrived */
    uint64_t unreliable_acked;
    int faults; /* broken promises, each reported on stderr */
} client_t;

/* A server this client started. */
typedef struct child_t {
    pid_t pid;  /* 0: none started */
    int output; /* the read end of its standard output */
    int status; /* its exit status; -1 while it runs */
} child_t;

static void fault(client_t *client, const char *what, uint64_t id) {
    fprintf(stderr, "messages_client: %s (id %llu)\n", what, (unsigned long long)id);
    client->faults++;
}

/* --- The callbacks ------------------------------------------------------ */

/* The endpoint calls this once per datagram; sendto copies the bytes. UDP
 * may drop it anyway, and the library resends what is reliable. */
static void transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                     int packet_bytes) {
    const client_t *client = (const client_t *)context;
    (void)id;
    (void)sequence;
    sendto(client->socket, packet_data, (size_t)packet_bytes, 0,
           (const struct sockaddr *)&client->server, sizeof client->server);
}

/* The echo of our message n is the server's n-th message on the channel,
 * so its id is n too: channel 0 in the top bits, the number below. */
static void deliver_reliable(client_t *client, uint64_t id, const uint8_t *data, int bytes) {
    int kind = 0;
    const int number = pair_read_message(data, bytes, &kind);
    if (number < 0 || kind != PAIR_KIND_RELIABLE) {
        fault(client, "reliable echo damaged", id);
    } else if (number != client->echoes || id != (uint64_t)number) {
        fault(client, "reliable echo out of order or repeated", id);
    } else {
        client->echoes++;
    }
}

static void deliver_unreliable(client_t *client, uint64_t id, const uint8_t *data, int bytes) {
    int kind = 0;
    const int number = pair_read_message(data, bytes, &kind);
    if (number < 0 || kind != PAIR_KIND_UNRELIABLE || id != ORRIM_MESSAGES_NO_ID) {
        fault(client, "unreliable echo damaged", id);
    } else if (client->unreliable_echoes[number]++ > 0) {
        fault(client, "unreliable echo repeated", id);
    }
}

/* The bytes live only during the call. */
static void deliver(void *context, int channel, uint64_t id, const uint8_t *data, int bytes) {
    client_t *client = (client_t *)context;
    if (channel == PAIR_RELIABLE_CHANNEL) {
        deliver_reliable(client, id, data, bytes);
    } else if (channel == PAIR_UNRELIABLE_CHANNEL) {
        deliver_unreliable(client, id, data, bytes);
    } else {
        fault(client, "message on an unknown channel", id);
    }
}

static void acked(void *context, int channel, uint64_t id) {
    client_t *client = (client_t *)context;
    int i;
    if (channel == PAIR_UNRELIABLE_CHANNEL) {
        client->unreliable_acked++; /* arrived, as far as the ack says */
        return;
    }
    for (i = 0; i < client->reliable_sent; i++) {
        if (client->reliable_ids[i] == id) {
            if (++client->reliable_acked[i] > 1) {
                fault(client, "message acknowledged twice", id);
            }
            return;
        }
    }
    fault(client, "acknowledgement of no message sent", id);
}

/* --- The tick ------------------------------------------------------------- */

/* Anything that does not come from the server's address is dropped before
 * the library sees it. */
static void receive_all(client_t *client) {
    uint8_t datagram[PAIR_DATAGRAM_BYTES];
    for (;;) {
        struct sockaddr_in from;
        socklen_t from_length = sizeof from;
        const ssize_t bytes = recvfrom(client->socket, datagram, sizeof datagram, 0,
                                       (struct sockaddr *)&from, &from_length);
        if (bytes < 0) {
            return; /* EAGAIN: nothing more this tick */
        }
        if (pair_same_address(&from, &client->server)) {
            orrim_messages_receive_packet(client->messages, datagram, (int)bytes, client->now);
        }
    }
}

/* Queues message `number` of `kind`; the library copies it. */
static int send_message(client_t *client, int channel, int kind, int number, uint64_t *id) {
    static uint8_t data[PAIR_SLICED];
    const int bytes = pair_message_bytes(kind, number);
    int result;
    if (bytes < 0 || bytes > (int)sizeof data) {
        fault(client, "no room for a message", (uint64_t)number);
        return 0;
    }
    pair_write_message(data, bytes, kind, number);
    result = orrim_messages_send(client->messages, channel, data, bytes, id);
    if (result != ORRIM_MESSAGES_OK) {
        fprintf(stderr, "messages_client: send refused: %s\n", orrim_messages_error_name(result));
        client->faults++;
        return 0;
    }
    return 1;
}

static int all_answered(const client_t *client) {
    int i;
    if (client->echoes < PAIR_RELIABLE_COUNT) {
        return 0;
    }
    for (i = 0; i < PAIR_RELIABLE_COUNT; i++) {
        if (client->reliable_acked[i] != 1) {
            return 0;
        }
    }
    return 1;
}

static int bye_acknowledged(const client_t *client) {
    return client->reliable_sent > PAIR_RELIABLE_COUNT &&
           client->reliable_acked[PAIR_RELIABLE_COUNT] == 1;
}

/* One reliable and one unreliable message per tick while any are left;
 * then, once everything is answered, "bye". */
static void send_this_tick(client_t *client) {
    const int next = client->reliable_sent;
    if (next < PAIR_RELIABLE_COUNT) {
        client->reliable_sent += send_message(client, PAIR_RELIABLE_CHANNEL, PAIR_KIND_RELIABLE,
                                              next, &client->reliable_ids[next]);
    } else if (next == PAIR_RELIABLE_COUNT && all_answered(client)) {
        client->reliable_sent += send_message(client, PAIR_RELIABLE_CHANNEL, PAIR_KIND_BYE, next,
                                              &client->reliable_ids[next]);
    }
    if (client->unreliable_sent < PAIR_UNRELIABLE_COUNT) {
        client->unreliable_sent += send_message(
            client, PAIR_UNRELIABLE_CHANNEL, PAIR_KIND_UNRELIABLE, client->unreliable_sent, NULL);
    }
}

/* --- The server as a child process ---------------------------------------- */

/* Reads one line from fd within `seconds`; 0 on end of file, error or time
 * out. */
static int read_line(int fd, char *line, size_t size, double seconds) {
    const double deadline = monotonic_seconds() + seconds;
    size_t length = 0;
    while (length + 1 < size) {
        struct pollfd ready = {fd, POLLIN, 0};
        const int wait_ms = (int)((deadline - monotonic_seconds()) * 1000.0);
        if (wait_ms <= 0 || poll(&ready, 1, wait_ms) <= 0 || read(fd, line + length, 1) != 1) {
            return 0;
        }
        if (line[length] == '\n') {
            break;
        }
        length++;
    }
    line[length] = '\0';
    return 1;
}

/* Runs command with "--port 0 --seconds S" added, its standard output into a
 * pipe, and reads the port it bound from its first line. 0 when it could not
 * be started or named no port; child->pid is set whenever it was forked. */
static int start_server(char **command, int words, double seconds, child_t *child, uint16_t *port) {
    char *args[MAX_SERVER_WORDS + 5];
    char port_option[] = "--port", any_port[] = "0", seconds_option[] = "--seconds";
    char seconds_text[32];
    char line[128];
    unsigned bound = 0;
    int fds[2];
    int i;
    for (i = 0; i < words; i++) {
        args[i] = command[i];
    }
    snprintf(seconds_text, sizeof seconds_text, "%.1f", seconds);
    args[words] = port_option;
    args[words + 1] = any_port;
    args[words + 2] = seconds_option;
    args[words + 3] = seconds_text;
    args[words + 4] = NULL;
    if (pipe(fds) != 0) {
        return 0;
    }
    fflush(stdout); /* nothing buffered may be written twice */
    child->pid = fork();
    if (child->pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvp(args[0], args);
        fprintf(stderr, "messages_client: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    child->output = fds[0];
    if (child->pid < 0) {
        child->pid = 0;
        return 0;
    }
    if (!read_line(child->output, line, sizeof line, SERVER_START_SECONDS) ||
        sscanf(line, "messages_server: listening on 127.0.0.1 port %u", &bound) != 1 ||
        bound == 0 || bound > 65535) {
        return 0;
    }
    printf("%s\n", line);
    *port = (uint16_t)bound;
    return 1;
}

/* 1 once the server has exited, with its status in child->status (128 plus
 * the signal when one ended it). */
static int server_exited(child_t *child) {
    int status = 0;
    if (child->status < 0 && waitpid(child->pid, &status, WNOHANG) == child->pid) {
        child->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return child->status >= 0;
}

/* Gives the server `seconds` to exit, then kills it; relays what it printed. */
static void stop_server(child_t *child, double seconds) {
    const double deadline = monotonic_seconds() + seconds;
    char text[4096];
    ssize_t bytes;
    while (!server_exited(child) && monotonic_seconds() < deadline) {
        sleep_until(monotonic_seconds() + PAIR_TICK_SECONDS);
    }
    if (!server_exited(child)) {
        fprintf(stderr, "messages_client: the server did not exit; killing it\n");
        kill(child->pid, SIGKILL);
        while (!server_exited(child)) {
            sleep_until(monotonic_seconds() + PAIR_TICK_SECONDS);
        }
    }
    while ((bytes = read(child->output, text, sizeof text)) > 0) {
        fwrite(text, 1, (size_t)bytes, stdout);
    }
    close(child->output);
}

/* --- Options and the loop ------------------------------------------------- */

typedef struct options_t {
    int port;
    double seconds;
    char **server_command; /* null: --port */
    int server_words;
} options_t;

/* --server takes the rest of the command line. */
static int parse_options(int argc, char **argv, options_t *o) {
    int i;
    for (i = 1; i < argc; i += 2) {
        double value;
        if (strcmp(argv[i], "--server") == 0) {
            o->server_command = argv + i + 1;
            o->server_words = argc - i - 1;
            return o->port == 0 && o->server_words >= 1 && o->server_words <= MAX_SERVER_WORDS;
        }
        if (i + 1 == argc) {
            return 0;
        }
        value = atof(argv[i + 1]);
        if (strcmp(argv[i], "--port") == 0 && value >= 1 && value <= 65535) {
            o->port = (int)value;
        } else if (strcmp(argv[i], "--seconds") == 0 && value > 0) {
            o->seconds = value;
        } else {
            return 0;
        }
    }
    return o->port != 0;
}

static int report(client_t *client, const child_t *child) {
    orrim_messages_stats_t stats;
    int acked_once = 0;
    int unreliable = 0;
    int i;
    int ok;
    for (i = 0; i < PAIR_RELIABLE_COUNT; i++) {
        acked_once += client->reliable_acked[i] == 1;
    }
    for (i = 0; i < PAIR_UNRELIABLE_COUNT; i++) {
        unreliable += client->unreliable_echoes[i] > 0;
    }
    orrim_messages_get_stats(client->messages, &stats);
    printf(
        "messages_client: %d of %d reliable echoes in order, %d of %d messages acknowledged, "
        "bye %s, %d of %d unreliable echoes, %llu resends, rtt %.1f ms, %d faults\n",
        client->echoes, PAIR_RELIABLE_COUNT, acked_once, PAIR_RELIABLE_COUNT,
        bye_acknowledged(client) ? "acknowledged" : "unanswered", unreliable, PAIR_UNRELIABLE_COUNT,
        (unsigned long long)orrim_messages_channel_counters(
            client->messages, PAIR_RELIABLE_CHANNEL)[ORRIM_MESSAGES_COUNTER_RESENT],
        (double)stats.rtt_ms, client->faults);
    ok = bye_acknowledged(client) && client->faults == 0 && client->echoes == PAIR_RELIABLE_COUNT &&
         acked_once == PAIR_RELIABLE_COUNT && (child->pid == 0 || child->status == 0);
    printf("messages_client: %s after %.2f s\n",
           ok ? "every reliable message delivered once, in order, and acknowledged" : "FAILED",
           client->now);
    return ok;
}

int main(int argc, char **argv) {
    static client_t client; /* static: zeroed */
    options_t options = {0, 5.0, NULL, 0};
    child_t child = {0, -1, -1};
    struct sockaddr_in bound;
    uint16_t port;
    double start;
    int tick;
    int ok;

    if (!parse_options(argc, argv, &options)) {
        fprintf(stderr,
                "usage: messages_client --port N [--seconds S]\n"
                "       messages_client [--seconds S] --server COMMAND...\n");
        return 2;
    }
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR); /* before any endpoint exists */
    client.socket = pair_open_socket(0, &bound);
    if (client.socket < 0) {
        fprintf(stderr, "messages_client: no UDP socket on 127.0.0.1: %s\n", strerror(errno));
        return 77;
    }
    port = (uint16_t)options.port;
    if (options.server_command != NULL &&
        !start_server(options.server_command, options.server_words,
                      options.seconds + SERVER_EXIT_SECONDS, &child, &port)) {
        fprintf(stderr, "messages_client: the server named no port\n");
        if (child.pid > 0) {
            stop_server(&child, SERVER_EXIT_SECONDS);
        }
        close(client.socket);
        return child.status == 77 ? 77 : 1;
    }
    client.server = bound;
    client.server.sin_port = htons(port);
    client.messages = pair_create_messages("client", &client, transmit, deliver, acked, 0.0);
    if (client.messages == NULL) {
        fprintf(stderr, "messages_client: could not create the messages object\n");
        if (child.pid > 0) {
            stop_server(&child, 0.0);
        }
        close(client.socket);
        return 1;
    }

    /* Done, the client ticks on until a server it started has exited, so
     * that the server hears every acknowledgement it waits for. */
    start = monotonic_seconds();
    for (tick = 0; client.now < options.seconds; tick++) {
        orrim_messages_update(client.messages, client.now);
        receive_all(&client);
        send_this_tick(&client);
        orrim_messages_flush(client.messages, client.now);
        if (child.pid > 0 ? server_exited(&child) : bye_acknowledged(&client)) {
            break;
        }
        sleep_until(start + (tick + 1) * PAIR_TICK_SECONDS);
        client.now = monotonic_seconds() - start;
    }

    if (child.pid > 0) {
        stop_server(&child, SERVER_EXIT_SECONDS);
    }
    ok = report(&client, &child);
    orrim_messages_destroy(client.messages);
    close(client.socket);
    return ok ? 0 : 1;
}
