// The same ping-pong of 100-byte payloads over real UDP sockets on
// 127.0.0.1, three ways in one run: bare sendto/recvfrom (the syscall
// floor), an orrim endpoint on each side, and ENet when it is installed.
// Every wait is bounded by a receive time-out; a datagram that does not
// come back in time is counted as lost and the loop goes on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <orrim.h>

#include <chrono>
#include <cstring>
#include <vector>

#ifdef ORRIM_BENCH_HAVE_ENET
#include <enet/enet.h>
#endif

#include "harness.h"
#include "ratio_reporter.h"

namespace {

constexpr int payload_bytes = 100;
constexpr int receive_buffer_bytes = 2048;

// A UDP socket bound to an ephemeral port of 127.0.0.1, whose blocking
// receives give up after 200 ms.
class loopback_socket {
public:
    loopback_socket() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0) {
            return;
        }
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        any.sin_port = 0;
        timeval timeout{};
        timeout.tv_usec = 200000;
        socklen_t length = sizeof address_;
        if (bind(fd_, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address_), &length) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~loopback_socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    loopback_socket(const loopback_socket &) = delete;
    loopback_socket &operator=(const loopback_socket &) = delete;

    bool ok() const { return fd_ >= 0; }

    void send_to(const loopback_socket &peer, const uint8_t *data, int bytes) const {
        sendto(fd_, data, static_cast<size_t>(bytes), 0,
               reinterpret_cast<const sockaddr *>(&peer.address_), sizeof peer.address_);
    }

    // The datagram's length, or -1 when none came within the time-out.
    int receive(uint8_t *buffer) const {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t bytes = recvfrom(fd_, buffer, receive_buffer_bytes, 0,
                                       reinterpret_cast<sockaddr *>(&from), &length);
        return static_cast<int>(bytes);
    }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

// The three ways of playing one ping-pong: a 100-byte payload from A to B
// and one back. ping_pong returns the datagrams that did not arrive.

class bare_loop {
public:
    bool ok() const { return a_.ok() && b_.ok(); }

    int ping_pong(const uint8_t *payload) {
        int lost = 0;
        a_.send_to(b_, payload, payload_bytes);
        lost += b_.receive(buffer_) < 0 ? 1 : 0;
        b_.send_to(a_, payload, payload_bytes);
        lost += a_.receive(buffer_) < 0 ? 1 : 0;
        return lost;
    }

private:
    loopback_socket a_;
    loopback_socket b_;
    uint8_t buffer_[receive_buffer_bytes];
};

// One side of the orrim ping-pong: its endpoint transmits through its own
// socket to the peer's, and what its socket receives goes to the endpoint.
struct socket_side {
    loopback_socket socket;
    const loopback_socket *peer = nullptr;
    orrim_endpoint_t *endpoint = nullptr;
};

void transmit_to_peer(void *context, uint64_t, uint16_t, const uint8_t *packet_data,
                      int packet_bytes) {
    const auto *side = static_cast<const socket_side *>(context);
    side->socket.send_to(*side->peer, packet_data, packet_bytes);
}

class orrim_loop {
public:
    orrim_loop() {
        a_.peer = &b_.socket;
        b_.peer = &a_.socket;
        a_.endpoint = create(&a_);
        b_.endpoint = create(&b_);
    }
    ~orrim_loop() {
        orrim_endpoint_destroy(a_.endpoint);
        orrim_endpoint_destroy(b_.endpoint);
    }
    orrim_loop(const orrim_loop &) = delete;
    orrim_loop &operator=(const orrim_loop &) = delete;

    bool ok() const {
        return a_.socket.ok() && b_.socket.ok() && a_.endpoint != nullptr && b_.endpoint != nullptr;
    }

    int ping_pong(const uint8_t *payload) {
        int lost = 0;
        orrim_endpoint_send_packet(a_.endpoint, payload, payload_bytes);
        lost += receive(b_);
        orrim_endpoint_send_packet(b_.endpoint, payload, payload_bytes);
        lost += receive(a_);
        orrim_endpoint_clear_acks(a_.endpoint);
        orrim_endpoint_clear_acks(b_.endpoint);
        return lost;
    }

private:
    static orrim_endpoint_t *create(socket_side *side) {
        orrim_config_t config = orrim_bench::discarding_config();
        config.context = side;
        config.transmit_packet_function = transmit_to_peer;
        return orrim_endpoint_create(&config, 0.0);
    }

    int receive(const socket_side &side) {
        const int bytes = side.socket.receive(buffer_);
        if (bytes < 0) {
            return 1;
        }
        orrim_endpoint_receive_packet(side.endpoint, buffer_, bytes);
        return 0;
    }

    socket_side a_;
    socket_side b_;
    uint8_t buffer_[receive_buffer_bytes];
};

#ifdef ORRIM_BENCH_HAVE_ENET

// Two ENet hosts in this process, a client connected to a server on
// 127.0.0.1, exchanging unreliable sequenced packets on one channel.
class enet_loop {
public:
    enet_loop() {
        initialised_ = enet_initialize() == 0;
        if (!initialised_) {
            return;
        }
        ENetAddress any{};
        enet_address_set_host_ip(&any, "127.0.0.1");
        any.port = 0;
        server_ = enet_host_create(&any, 1, 1, 0, 0);
        client_ = enet_host_create(nullptr, 1, 1, 0, 0);
        if (server_ != nullptr && client_ != nullptr) {
            connect();
        }
    }
    ~enet_loop() {
        if (client_ != nullptr) {
            enet_host_destroy(client_);
        }
        if (server_ != nullptr) {
            enet_host_destroy(server_);
        }
        if (initialised_) {
            enet_deinitialize();
        }
    }
    enet_loop(const enet_loop &) = delete;
    enet_loop &operator=(const enet_loop &) = delete;

    bool ok() const { return server_peer_ != nullptr && client_connected_; }

    int ping_pong(const uint8_t *payload) {
        int lost = 0;
        send(client_, client_peer_, payload);
        lost += receive(server_);
        send(server_, server_peer_, payload);
        lost += receive(client_);
        return lost;
    }

private:
    // A bounded handshake: about two seconds at most.
    void connect() {
        ENetAddress server_address{};
        if (enet_socket_get_address(server_->socket, &server_address) != 0) {
            return;
        }
        enet_address_set_host_ip(&server_address, "127.0.0.1");
        client_peer_ = enet_host_connect(client_, &server_address, 1, 0);
        for (int attempt = 0; attempt < 1000 && !ok(); ++attempt) {
            ENetEvent event;
            if (enet_host_service(client_, &event, 1) > 0 &&
                event.type == ENET_EVENT_TYPE_CONNECT) {
                client_connected_ = true;
            }
            if (enet_host_service(server_, &event, 1) > 0 &&
                event.type == ENET_EVENT_TYPE_CONNECT) {
                server_peer_ = event.peer;
            }
        }
    }

    static void send(ENetHost *host, ENetPeer *peer, const uint8_t *data) {
        // Flags 0: unreliable and sequenced.
        enet_peer_send(peer, 0, enet_packet_create(data, payload_bytes, 0));
        enet_host_flush(host);
    }

    // Services the host until it delivers a packet; 1 when none came within
    // about 200 ms.
    static int receive(ENetHost *host) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            ENetEvent event;
            if (enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
                return 0;
            }
        }
        return 1;
    }

    bool initialised_ = false;
    bool client_connected_ = false;
    ENetHost *server_ = nullptr;
    ENetHost *client_ = nullptr;
    ENetPeer *client_peer_ = nullptr;
    ENetPeer *server_peer_ = nullptr;
};

#endif  // ORRIM_BENCH_HAVE_ENET

const std::vector<uint8_t> &socket_payload() {
    static const std::vector<uint8_t> payload(payload_bytes, 0x5A);
    return payload;
}

template <typename Loop>
void sockets_ping_pong(benchmark::State &state) {
    Loop loop;
    if (!loop.ok()) {
        state.SkipWithError("could not set up the loop on 127.0.0.1");
        return;
    }
    const uint8_t *payload = socket_payload().data();
    int64_t lost = 0;
    for (auto _ : state) {
        lost += loop.ping_pong(payload);
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK_TEMPLATE(sockets_ping_pong, bare_loop)->Name("sockets/bare/100")->UseRealTime();
BENCHMARK_TEMPLATE(sockets_ping_pong, orrim_loop)->Name("sockets/orrim/100")->UseRealTime();
#ifdef ORRIM_BENCH_HAVE_ENET
BENCHMARK_TEMPLATE(sockets_ping_pong, enet_loop)->Name("sockets/enet/100")->UseRealTime();
#endif

// The loops above run one after the other, so a change of machine load
// between them shows in their ratio. Here each iteration plays a block of
// ping-pongs of every kind in turn, the order rotating, and the ratios come
// from times taken side by side.
class block_timer {
public:
    template <typename Loop>
    void run(Loop *loop, const uint8_t *payload, int64_t *lost) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < block_ping_pongs; ++i) {
            *lost += loop->ping_pong(payload);
        }
        nanoseconds_ +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        packets_ += 2 * block_ping_pongs;
    }

    double per_packet() const { return packets_ > 0 ? nanoseconds_ / packets_ : 0.0; }

    static constexpr int block_ping_pongs = 32;

private:
    double nanoseconds_ = 0.0;
    double packets_ = 0.0;
};

void sockets_interleaved(benchmark::State &state) {
    bare_loop bare;
    orrim_loop orrim;
#ifdef ORRIM_BENCH_HAVE_ENET
    enet_loop enet;
    const bool have_enet = enet.ok();
#endif
    if (!bare.ok() || !orrim.ok()) {
        state.SkipWithError("could not set up the loops on 127.0.0.1");
        return;
    }
    const uint8_t *payload = socket_payload().data();
    block_timer bare_time;
    block_timer orrim_time;
    block_timer enet_time;
    int64_t lost = 0;
    int turn = 0;
    for (auto _ : state) {
        for (int step = 0; step < 3; ++step) {
            switch ((turn + step) % 3) {
                case 0:
                    bare_time.run(&bare, payload, &lost);
                    break;
                case 1:
                    orrim_time.run(&orrim, payload, &lost);
                    break;
                default:
#ifdef ORRIM_BENCH_HAVE_ENET
                    if (have_enet) {
                        enet_time.run(&enet, payload, &lost);
                    }
#endif
                    break;
            }
        }
        ++turn;
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["bare_ns_per_packet"] = bare_time.per_packet();
    state.counters["orrim_ns_per_packet"] = orrim_time.per_packet();
    if (bare_time.per_packet() > 0.0) {
        state.counters["orrim_x_bare"] = orrim_time.per_packet() / bare_time.per_packet();
        if (enet_time.per_packet() > 0.0) {
            state.counters["enet_ns_per_packet"] = enet_time.per_packet();
            state.counters["enet_x_bare"] = enet_time.per_packet() / bare_time.per_packet();
        }
    }
}
BENCHMARK(sockets_interleaved)->Name("sockets/interleaved/100")->UseRealTime();

[[maybe_unused]] const bool compared = [] {
    for (const char *subject : {"sockets/orrim/100/real_time", "sockets/enet/100/real_time"}) {
        orrim_bench::register_comparison({subject, "sockets/bare/100/real_time", "x_bare"});
    }
    for (const char *subject : {"sockets/bare/100/real_time", "sockets/orrim/100/real_time",
                                "sockets/enet/100/real_time"}) {
        orrim_bench::register_per_item({subject, "ns_per_packet", 2});
    }
    return true;
}();

}  // namespace
