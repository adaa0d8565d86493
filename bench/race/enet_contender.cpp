// ENet in the race: a client host in namespace a connected to a server
// host in namespace b, two channels, every message a reliable packet
// (small ones on channel 0, large ones on channel 1), flushed as soon as
// it is sent. Both hosts are serviced continuously between messages, so
// their acknowledgements and resends run on ENet's own timers. Built only
// when ENet is installed.

#include <enet/enet.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "race.h"

namespace orrim_race {

namespace {

constexpr enet_uint8 kSmallChannel = 0;
constexpr enet_uint8 kLargeChannel = 1;
constexpr size_t kChannels = 2;
// Longest wait in one service call, so that the loop sees the end of the run.
constexpr enet_uint32 kServiceMs = 2;

bool enet_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = enet_initialize() == 0; });
    return ready;
}

ENetAddress enet_address_of(const char *ip, uint16_t port) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, ip);
    address.port = port;
    return address;
}

// Milliseconds until `when_ns`, rounded down, between 0 and kServiceMs.
enet_uint32 wait_ms(int64_t when_ns) {
    const int64_t left = (when_ns - clock_now_ns()) / 1'000'000;
    return static_cast<enet_uint32>(std::clamp<int64_t>(left, 0, kServiceMs));
}

// Services the client until it is connected; null when it never is.
ENetPeer *connect_client(ENetHost *client, const run_settings &settings, run_shared &shared) {
    const ENetAddress server = enet_address_of(kAddressB, settings.port_b);
    ENetPeer *peer = enet_host_connect(client, &server, kChannels, 0);
    const int64_t give_up = clock_now_ns() + static_cast<int64_t>(kConnectS * kNsPerS);
    while (peer != nullptr && shared.running() && clock_now_ns() < give_up) {
        ENetEvent event;
        if (enet_host_service(client, &event, kServiceMs) > 0 &&
            event.type == ENET_EVENT_TYPE_CONNECT) {
            return peer;
        }
    }
    shared.report("the client never connected", true);
    return nullptr;
}

void send_message(ENetHost *client, ENetPeer *peer, std::vector<uint8_t> &buffer, message_kind kind,
                  uint32_t number, run_shared &shared) {
    message_write(buffer.data(), kind, number, clock_now_ns());
    ENetPacket *packet = enet_packet_create(buffer.data(), static_cast<size_t>(message_bytes(kind)),
                                            ENET_PACKET_FLAG_RELIABLE);
    const enet_uint8 channel = kind == message_kind::small ? kSmallChannel : kLargeChannel;
    if (packet == nullptr || enet_peer_send(peer, channel, packet) != 0) {
        if (packet != nullptr) {
            enet_packet_destroy(packet);
        }
        shared.report("enet_peer_send refused a message", false);
        return;
    }
    enet_host_flush(client);
    ++(kind == message_kind::small ? shared.small_sent : shared.large_sent);
}

}  // namespace

void enet_receive(const run_settings &settings, run_shared &shared, delivery_log &log) {
    if (!enet_ready()) {
        shared.report("enet_initialize failed", true);
        return;
    }
    const ENetAddress here = enet_address_of(kAddressB, settings.port_b);
    ENetHost *server = enet_host_create(&here, 1, kChannels, 0, 0);
    if (server == nullptr) {
        shared.report("cannot create the server host", true);
        return;
    }
    shared.receiver_ready = true;
    while (shared.running()) {
        ENetEvent event;
        if (enet_host_service(server, &event, kServiceMs) > 0 &&
            event.type == ENET_EVENT_TYPE_RECEIVE) {
            log.take(event.packet->data, static_cast<int>(event.packet->dataLength));
            enet_packet_destroy(event.packet);
        }
        if (log.complete()) {
            shared.done = true;
        }
    }
    enet_host_destroy(server);
}

void enet_send(const run_settings &settings, run_shared &shared) {
    if (!enet_ready() || !wait_for_receiver(shared)) {
        return;
    }
    ENetHost *client = enet_host_create(nullptr, 1, kChannels, 0, 0);
    if (client == nullptr) {
        shared.report("cannot create the client host", true);
        return;
    }
    ENetPeer *peer = connect_client(client, settings, shared);
    const int64_t start = start_traffic(shared);
    traffic_plan plan(settings.seconds, start);
    std::vector<uint8_t> buffer(kLargeBytes);
    while (peer != nullptr && shared.running()) {
        ENetEvent event;
        if (enet_host_service(client, &event, wait_ms(plan.next_due_ns())) > 0 &&
            event.type == ENET_EVENT_TYPE_DISCONNECT) {
            shared.report("the server disconnected", true);
            break;
        }
        message_kind kind{};
        uint32_t number = 0;
        while (plan.take_due(clock_now_ns(), &kind, &number)) {
            send_message(client, peer, buffer, kind, number, shared);
        }
        if (plan.finished()) {
            finish_sending(shared);
        }
    }
    enet_host_destroy(client);
}

}  // namespace orrim_race
