/*
 * Runs two ENet hosts in one process and bounces bursts of packets between them. The constructor
 * creates both hosts and completes the handshake on the calling thread, leaving a failed step
 * visible through ok(). Since exchange() uses both peers, ok() has to be true before it is called.
 */
#include "enet_pair.h"

namespace orrim_bench {

namespace {

void send_and_flush(ENetHost *host, ENetPeer *peer, const uint8_t *data, int bytes, int count) {
    for (int i = 0; i < count; ++i) {
        // Flags 0: unreliable and sequenced.
        enet_peer_send(peer, 0, enet_packet_create(data, static_cast<size_t>(bytes), 0));
    }
    enet_host_flush(host);
}

// Services the host until it has delivered `count` packets, giving up when
// about 200 ms pass without one; returns the packets that did not come.
int receive(ENetHost *host, int count) {
    int received = 0;
    // Each service call waits up to 1 ms, so idle counts milliseconds in a row without a packet.
    // Events other than a receive count as idle too.
    for (int idle = 0; idle < 200 && received < count;) {
        ENetEvent event;
        if (enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
            ++received;
            idle = 0;
        } else {
            ++idle;
        }
    }
    return count - received;
}

}  // namespace

enet_pair::enet_pair() {
    initialised_ = enet_initialize() == 0;
    if (!initialised_) {
        return;
    }
    ENetAddress any{};
    enet_address_set_host_ip(&any, "127.0.0.1");
    // Port 0 lets the system pick a free port, which connect() reads back from the socket.
    any.port = 0;
    server_ = enet_host_create(&any, 1, 1, 0, 0);
    client_ = enet_host_create(nullptr, 1, 1, 0, 0);
    if (server_ != nullptr && client_ != nullptr) {
        connect();
    }
}

enet_pair::~enet_pair() {
    if (client_ != nullptr) {
        enet_host_destroy(client_);
    }
    if (server_ != nullptr) {
        enet_host_destroy(server_);
    }
    // ENet is shut down only if it started, and only after both hosts are gone.
    if (initialised_) {
        enet_deinitialize();
    }
}

int enet_pair::exchange(const uint8_t *payload, int bytes, int count) {
    send_and_flush(client_, client_peer_, payload, bytes, count);
    int lost = receive(server_, count);
    send_and_flush(server_, server_peer_, payload, bytes, count);
    lost += receive(client_, count);
    return lost;
}

uint64_t enet_pair::datagrams_sent() const {
    // The counters are 32 bits wide, so one is widened first to keep their sum from wrapping.
    return static_cast<uint64_t>(server_->totalSentPackets) + client_->totalSentPackets;
}

// A bounded handshake: about two seconds at most.
void enet_pair::connect() {
    ENetAddress server_address{};
    if (enet_socket_get_address(server_->socket, &server_address) != 0) {
        return;
    }
    enet_address_set_host_ip(&server_address, "127.0.0.1");
    client_peer_ = enet_host_connect(client_, &server_address, 1, 0);
    // Neither host makes progress unless it is serviced, so the two take turns until both have
    // seen their connect event. The peer from enet_host_connect exists before the link is up,
    // hence the separate client flag.
    for (int attempt = 0; attempt < 1000 && !ok(); ++attempt) {
        ENetEvent event;
        if (enet_host_service(client_, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
            client_connected_ = true;
        }
        if (enet_host_service(server_, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
            server_peer_ = event.peer;
        }
    }
}

}  // namespace orrim_bench
