// Fixtures of the connection library's benchmarks and instruction counts:
// numbered peer addresses, a queue of datagrams between the calls that send
// them and those that take them, a server of idle connections that one
// client object made one after another (with each connection's keepalive
// kept for replay, and a sample of each datagram a flood would send), and a
// server ticking at 60 Hz against as many client objects.

#ifndef ORRIM_BENCH_CONNECTIONS_HARNESS_H
#define ORRIM_BENCH_CONNECTIONS_HARNESS_H

#include <orrim.h>
#include <orrim_connections.h>
#include <orrim_messages.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "harness.h"
#include "support/random.h"
#include "support/recording_allocator.h"

namespace orrim_bench {

// A 16-byte address, as a struct sockaddr_in is, with the peer's number
// in bytes 4 to 7.
constexpr int peer_address_bytes = 16;
using peer_address = std::array<uint8_t, peer_address_bytes>;
peer_address peer_address_of(uint32_t number);
uint32_t peer_number_of(const uint8_t *address);

// The server's own address, as its clients name it.
constexpr uint32_t server_number = 0;
// Forged sources are numbered from here, above every real peer.
constexpr uint32_t first_forged_number = 1000000;

// Datagrams held between the call that sends them and the calls that take
// them: one block of bytes and, per datagram, its peer and place. Its
// capacity stays, so a queue that has seen a tick's datagrams once
// allocates no more.
class datagram_queue {
public:
    struct entry {
        uint32_t peer;
        uint32_t offset;
        int bytes;
    };

    void push(uint32_t peer, const uint8_t *data, int bytes);
    void clear() {
        bytes_.clear();
        entries_.clear();
    }
    const std::vector<entry> &entries() const { return entries_; }
    const uint8_t *data(const entry &datagram) const { return bytes_.data() + datagram.offset; }

private:
    std::vector<uint8_t> bytes_;
    std::vector<entry> entries_;
};

// A seeded stand-in for getrandom (random_context: an orrim_test::Random),
// so that the keys, nonces and session ids, and with them every probe of
// the indexes and so every count, repeat from run to run.
int seeded_random(void *random_context, uint8_t *buffer, int bytes);

// What orrim_messages_create allocates for one object with these settings,
// counted through a recording allocator: what of a connection is the
// message library's.
uint64_t message_object_bytes(const orrim_config_t &endpoint_config,
                              const orrim_messages_config_t &messages_config);

// A server of `connections` idle connections (max_clients the same, or
// `max_clients` when it is above), made one after another by a single
// client object at peer addresses 1 to `connections`: each handshake runs
// in full, the client's keepalive of the session is kept, and the client
// closes without its disconnects reaching the server. The server's memory
// comes from `allocator`; the server's time stays at `now`.
class idle_server {
public:
    explicit idle_server(int connections, int max_clients = 0);
    ~idle_server();
    idle_server(const idle_server &) = delete;
    idle_server &operator=(const idle_server &) = delete;

    // The keepalive of peer `peer` (1 to connections), session header
    // alone.
    const uint8_t *keepalive_of(uint32_t peer) const {
        return keepalives.data() + (peer - 1) * ORRIM_CONNECTIONS_SESSION_HEADER_BYTES;
    }

    orrim_test::RecordingAllocator allocator;
    orrim_test::Random random{1, 1};
    orrim_config_t endpoint_config{};
    orrim_messages_config_t messages_config{};
    orrim_connections_t *server = nullptr;
    int connections = 0;
    int max_clients = 0;              // as asked
    std::vector<peer_address> peers;  // index = peer number
    std::vector<uint8_t> keepalives;
    // A client's request, as it sent it; its answer to the challenge of
    // peer 1's address; a disconnect of a session that has ended.
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
    std::vector<uint8_t> ended_session;
    // What the server sent since it was made.
    uint64_t datagrams_out = 0;
    uint64_t bytes_out = 0;
    double now = 1.0;

    // While set, the server's datagrams are kept in `to_client`.
    bool capturing = false;
    datagram_queue to_client;
};

// How a ticking server's connections are used.
struct tick_settings {
    int connections = 10000;
    float statistics_interval_ms = 100.0F;  // the connection config's
    bool clients_send = true;               // a message each way a tick, else server to client
    int message_bytes = 32;
    int warm_up_ticks = 600;  // full packet tables and RTT history
};

// A server ticking at 60 Hz against `connections` client objects at peer
// addresses 1 to `connections`, the datagrams of each side held in a queue
// until the other's tick. Every tick, in order: the clients' tick (update,
// the server's datagrams, a message on channel 0 when clients_send,
// flush), then the server's update, the clients' datagrams, a reliable
// message on channel 0 to each connection, and its flush. The server's
// transmit function appends the datagram to the clients' queue and its
// memory comes from a counting allocator; the clients use malloc.
class ticking_server {
public:
    explicit ticking_server(const tick_settings &settings);
    ~ticking_server();
    ticking_server(const ticking_server &) = delete;
    ticking_server &operator=(const ticking_server &) = delete;

    void clients_tick();
    void server_update() { orrim_connections_update(server, now); }
    void server_receive();
    void server_send();
    void server_flush() { orrim_connections_flush(server, now); }
    void next_tick() { now += 1.0 / 60.0; }
    // Whole ticks, clients and server, from the clients' tick to next_tick.
    void run_ticks(int ticks);

    // Every connection connected on both sides, and every message the
    // last tick sent delivered by now or in flight, none lost.
    bool unharmed() const;

    struct client {
        ticking_server *owner;
        uint32_t peer;
        orrim_connections_t *object;
    };

    tick_settings settings;
    orrim_test::Random random{2, 1};
    orrim_connections_t *server = nullptr;
    std::vector<std::unique_ptr<client>> clients;  // index = peer number - 1
    std::vector<peer_address> peers;               // index = peer number
    datagram_queue to_server;
    datagram_queue to_clients;
    std::vector<uint8_t> message;
    allocation_count server_allocations;
    uint64_t server_delivered = 0;
    uint64_t clients_delivered = 0;
    uint64_t server_sent = 0;
    uint64_t clients_sent = 0;
    uint64_t server_datagrams_out = 0;
    int clients_connected = 0;
    int disconnects = 0;
    double now = 1.0;
};

}  // namespace orrim_bench

#endif  // ORRIM_BENCH_CONNECTIONS_HARNESS_H
