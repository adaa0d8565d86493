// Two ENet hosts in this process, a client connected to a server on
// 127.0.0.1, exchanging unreliable sequenced packets on one channel: the
// ENet baseline of the loopback socket benchmarks. Built only when ENet is
// installed (ORRIM_BENCH_HAVE_ENET).

#ifndef ORRIM_BENCH_ENET_PAIR_H
#define ORRIM_BENCH_ENET_PAIR_H

#include <enet/enet.h>

#include <cstdint>

namespace orrim_bench {

class enet_pair {
public:
    enet_pair();
    ~enet_pair();
    enet_pair(const enet_pair &) = delete;
    enet_pair &operator=(const enet_pair &) = delete;

    bool ok() const { return server_peer_ != nullptr && client_connected_; }

    // The client sends `count` packets of `bytes` and flushes, the server
    // services until it has them, then the same back. Returns the packets
    // that did not arrive.
    int exchange(const uint8_t *payload, int bytes, int count);

    // UDP datagrams both hosts have sent so far, as ENet counts them.
    uint64_t datagrams_sent() const;

private:
    void connect();

    bool initialised_ = false;
    bool client_connected_ = false;
    ENetHost *server_ = nullptr;
    ENetHost *client_ = nullptr;
    ENetPeer *client_peer_ = nullptr;
    ENetPeer *server_peer_ = nullptr;
};

}  // namespace orrim_bench

#endif  // ORRIM_BENCH_ENET_PAIR_H
