// Fixtures shared by the benchmarks and the instruction counter: a counting
// allocator, trivial packet callbacks, two endpoints wired back to back, and
// endpoints whose tables are full.

#ifndef ORRIM_BENCH_HARNESS_H
#define ORRIM_BENCH_HARNESS_H

#include <orrim.h>
#include <orrim_messages.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orrim_bench {

// Counts what an owner asks of its allocator. `bytes` is what was requested;
// `usable_bytes` is what malloc actually handed out for it.
struct allocation_count {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t bytes = 0;
    uint64_t usable_bytes = 0;
};

void *counting_allocate(void *allocator_context, uint64_t bytes);
void counting_free(void *allocator_context, void *pointer);

// Transmit callback that drops the datagram.
void discard_datagram(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                      int packet_bytes);

// Process callback that accepts every payload.
int accept_payload(void *context, uint64_t id, uint16_t sequence, const uint8_t *packet_data,
                   int packet_bytes);

// The default configuration with the two callbacks above.
orrim_config_t discarding_config();

// Two endpoints whose transmit callbacks feed each other's receive directly,
// so a datagram is received inside the call that sends it.
class endpoint_pair {
public:
    endpoint_pair();
    ~endpoint_pair();
    endpoint_pair(const endpoint_pair &) = delete;
    endpoint_pair &operator=(const endpoint_pair &) = delete;

    // A sends, B receives and processes; B sends, A receives and takes the
    // acknowledgements; both lists are emptied. Returns the acks A took.
    int round_trip(const uint8_t *payload, int payload_bytes) {
        orrim_endpoint_send_packet(a, payload, payload_bytes);
        orrim_endpoint_send_packet(b, payload, payload_bytes);
        int num_acks = 0;
        orrim_endpoint_get_acks(a, &num_acks);
        orrim_endpoint_clear_acks(a);
        orrim_endpoint_clear_acks(b);
        return num_acks;
    }

    // Enough round trips that both sides' tables are full and every header
    // acknowledges 32 packets: the steady state of a busy link.
    void warm_up(const uint8_t *payload, int payload_bytes);

    orrim_endpoint_t *a = nullptr;
    orrim_endpoint_t *b = nullptr;

private:
    // Each side's callbacks get the address of its peer's slot as context.
    orrim_endpoint_t *peer_of_a_ = nullptr;
    orrim_endpoint_t *peer_of_b_ = nullptr;
};

// Two message objects whose transmit callbacks feed each other's receive
// directly, one reliable-ordered channel each, 32 messages per payload.
class messages_pair {
public:
    messages_pair();
    ~messages_pair();
    messages_pair(const messages_pair &) = delete;
    messages_pair &operator=(const messages_pair &) = delete;

    // A queues `count` messages and ticks, B takes them; B does the same
    // back, and A takes them and the acknowledgements of its own. Time moves
    // on by 1 ms a tick, so nothing is resent. Returns the messages
    // delivered on both sides.
    long round_trip(const uint8_t *message, int bytes, int count);

    orrim_messages_t *a = nullptr;
    orrim_messages_t *b = nullptr;
    long delivered = 0;

    // What a side's transmit callback hands its datagrams to, and when.
    struct wire {
        orrim_messages_t *peer;
        const double *now;
    };

private:
    double now_ = 0.0;
    wire wire_of_a_{nullptr, &now_};
    wire wire_of_b_{nullptr, &now_};
};

// One endpoint of a server, and what the server's side of the link knows
// of its peer: the sequence the peer sends next. Between two updates a
// tick's traffic first brings in the peer's datagram, which acknowledges
// the endpoint's newest packet and the 32 before it, then sends one
// payload into a transmit callback that drops it. So each window moves on
// by one and one RTT sample lands (a tick long, since the acknowledged
// packet went out in the previous tick), as on a busy server.
struct served_endpoint {
    orrim_endpoint_t *endpoint = nullptr;
    uint16_t peer_sequence = 0;
};

// The payload bytes each way of a served endpoint's tick.
constexpr int served_payload_bytes = 100;

// A new endpoint of the discarding configuration.
served_endpoint serve_endpoint();

// One tick's traffic, without the update.
void run_tick_traffic(served_endpoint *served);

// Ticks at 60 Hz from `now` (an update, then the tick's traffic) until
// both packet tables are full and the RTT history has been filled twice
// over by samples; returns the time of the next tick.
double warm_up_by_traffic(served_endpoint *served, double now);

// A server's endpoints, brought to full tables by traffic, and the time of
// their next tick.
class served_server {
public:
    explicit served_server(int endpoints);
    ~served_server();
    served_server(const served_server &) = delete;
    served_server &operator=(const served_server &) = delete;

    // Every endpoint's tick traffic, in order, without the updates.
    void run_traffic();

    // Whether every endpoint's last update saw no loss and some RTT.
    bool unharmed() const;

    std::vector<served_endpoint> endpoints;
    double now = 0.0;
};

// Reads `bytes` bytes of a block kept for the purpose, so that what the
// caches held before is gone when `bytes` is well above the last level's
// size.
void sweep_caches(size_t bytes);

// Fills the sent-packets and received-packets tables (every entry present,
// one sent packet in 16 unacknowledged) and every RTT history entry with a
// valid sample, as on a link that has run at 60 Hz for a while.
void fill_tables(orrim_endpoint_t *endpoint, double now);

// The bytes an update reads once: the RTT history and both packet tables
// with their sequence words.
int update_table_bytes(const orrim_endpoint_t *endpoint);

// Creates and destroys one endpoint of `config` through the counting
// allocator and returns what its creation took.
allocation_count endpoint_memory(orrim_config_t config);

}  // namespace orrim_bench

#endif  // ORRIM_BENCH_HARNESS_H
