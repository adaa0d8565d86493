// orrim's message library in the race: one object a side over a connected
// UDP socket, channel 0 reliable for the small messages and channel 1
// reliable for the large ones, ticking at settings.tick_hz. The sender
// queues each message when it is due, between ticks; a tick is update,
// every datagram the socket holds, flush, so a message waits for the next
// flush on the way out and for the receiver's next tick on the way in.

#include <orrim.h>
#include <orrim_messages.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "race.h"

namespace orrim_race {

namespace {

constexpr int kSmallChannel = 0;
constexpr int kLargeChannel = 1;
// Room for two large messages queued and unacknowledged at once.
constexpr int kLargeQueueBytes = 4 * kLargeBytes;
// A burst of a large message's datagrams must not overflow the socket.
constexpr int kSocketBufferBytes = 4 << 20;
constexpr int kDatagramBytes = 65536;

struct orrim_side {
    int socket = -1;
    orrim_messages_t *messages = nullptr;
    delivery_log *log = nullptr;
    run_shared *shared = nullptr;
    std::vector<uint8_t> datagram = std::vector<uint8_t>(kDatagramBytes);
    std::vector<uint8_t> message = std::vector<uint8_t>(kLargeBytes);

    ~orrim_side() {
        orrim_messages_destroy(messages);
        if (socket >= 0) {
            close(socket);
        }
    }
};

// A nonblocking UDP socket bound to local:local_port and connected to the peer.
int udp_open(const char *local, uint16_t local_port, const char *peer, uint16_t peer_port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    const int buffer = kSocketBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    const sockaddr_in here = address_of(local, local_port);
    const sockaddr_in there = address_of(peer, peer_port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&here), sizeof here) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&there), sizeof there) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void transmit(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
    const auto *side = static_cast<const orrim_side *>(context);
    // A refusal (the peer's port not yet open) is a datagram lost.
    (void)send(side->socket, data, static_cast<size_t>(bytes), 0);
}

void deliver(void *context, int, uint64_t, const uint8_t *data, int bytes) {
    auto *side = static_cast<orrim_side *>(context);
    if (side->log != nullptr) {
        side->log->take(data, bytes);
    }
}

double seconds_of(int64_t ns) { return static_cast<double>(ns) * 1e-9; }

bool side_open(orrim_side &side, const run_settings &settings, bool sender) {
    side.socket = sender ? udp_open(kAddressA, settings.port_a, kAddressB, settings.port_b)
                         : udp_open(kAddressB, settings.port_b, kAddressA, settings.port_a);
    if (side.socket < 0) {
        side.shared->report(std::string("cannot open the UDP socket: ") + strerror(errno), true);
        return false;
    }
    orrim_config_t endpoint_config;
    orrim_default_config(&endpoint_config);
    endpoint_config.context = &side;
    endpoint_config.transmit_packet_function = transmit;
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    config.context = &side;
    config.receive_function = deliver;
    config.redundant_copies = settings.who->redundant_copies;
    config.num_channels = 2;
    config.channels[kSmallChannel].kind = ORRIM_MESSAGES_RELIABLE_ORDERED;
    config.channels[kLargeChannel].kind = ORRIM_MESSAGES_RELIABLE_ORDERED;
    config.channels[kLargeChannel].max_queued_bytes = kLargeQueueBytes;
    side.messages = orrim_messages_create(&endpoint_config, &config, seconds_of(clock_now_ns()));
    if (side.messages == nullptr) {
        side.shared->report("orrim_messages_create refused the configuration", true);
        return false;
    }
    return true;
}

// update, every datagram the socket holds, flush.
void side_tick(orrim_side &side, int64_t now_ns) {
    const double now = seconds_of(now_ns);
    orrim_messages_update(side.messages, now);
    for (;;) {
        const ssize_t bytes = recv(side.socket, side.datagram.data(), side.datagram.size(), 0);
        if (bytes < 0 && errno == ECONNREFUSED) {
            continue;
        }
        if (bytes < 0) {
            break;
        }
        orrim_messages_receive_packet(side.messages, side.datagram.data(), static_cast<int>(bytes),
                                      now);
    }
    orrim_messages_flush(side.messages, now);
    if (orrim_messages_link_lost(side.messages) != 0) {
        side.shared->report("the link was given up", true);
    }
}

void side_queue(orrim_side &side, message_kind kind, uint32_t number) {
    run_shared &shared = *side.shared;
    if (kind == message_kind::large && shared.large_refused) {
        return;
    }
    message_write(side.message.data(), kind, number, clock_now_ns());
    const int channel = kind == message_kind::small ? kSmallChannel : kLargeChannel;
    const int result = orrim_messages_send(side.messages, channel, side.message.data(),
                                           message_bytes(kind), nullptr);
    if (result == ORRIM_MESSAGES_OK) {
        ++(kind == message_kind::small ? shared.small_sent : shared.large_sent);
    } else if (kind == message_kind::large && result == ORRIM_MESSAGES_ERROR_TOO_LARGE) {
        shared.large_refused = true;
    } else {
        shared.report(std::string("a send was refused: ") + orrim_messages_error_name(result),
                      false);
    }
}

// Ticks until the run ends; a sender's plan queues its messages when due.
void side_run(orrim_side &side, int tick_hz, int64_t start_ns, traffic_plan *plan) {
    const int64_t period = kNsPerS / tick_hz;
    int64_t next_tick = start_ns;
    while (side.shared->running()) {
        const int64_t due = plan != nullptr ? plan->next_due_ns() : INT64_MAX;
        clock_sleep_until_ns(std::min(next_tick, due));
        const int64_t now = clock_now_ns();
        message_kind kind{};
        uint32_t number = 0;
        while (plan != nullptr && plan->take_due(now, &kind, &number)) {
            side_queue(side, kind, number);
        }
        if (plan != nullptr && plan->finished()) {
            finish_sending(*side.shared);
        }
        if (now >= next_tick) {
            side_tick(side, now);
            next_tick += period;
            if (next_tick <= now) {
                next_tick = now + period;
            }
        }
        if (side.log != nullptr && side.log->complete()) {
            side.shared->done = true;
        }
    }
}

}  // namespace

void orrim_receive(const run_settings &settings, run_shared &shared, delivery_log &log) {
    orrim_side side;
    side.shared = &shared;
    side.log = &log;
    if (!side_open(side, settings, false)) {
        return;
    }
    shared.receiver_ready = true;
    side_run(side, settings.tick_hz, clock_now_ns(), nullptr);
}

void orrim_send(const run_settings &settings, run_shared &shared) {
    orrim_side side;
    side.shared = &shared;
    if (!wait_for_receiver(shared) || !side_open(side, settings, true)) {
        return;
    }
    const int most = orrim_messages_channel_max_message_bytes(side.messages, kLargeChannel);
    if (most < kLargeBytes) {
        shared.large_refused = true;
        shared.report(
            "64 KiB refused, the large channel takes at most " + std::to_string(most) + " bytes",
            false);
    }
    const int64_t start = start_traffic(shared);
    traffic_plan plan(settings.seconds, start);
    side_run(side, settings.tick_hz, start, &plan);
}

}  // namespace orrim_race
