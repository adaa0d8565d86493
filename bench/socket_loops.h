// The loops of the loopback socket benchmarks: two sides on 127.0.0.1
// exchanging a tick's 100-byte messages, A to B and as many back, bare or
// through an orrim endpoint on each side, with the messages carried one of
// three ways: a datagram each sent with sendto and received one by one,
// all packed into one datagram, or a datagram each moved by one sendmmsg
// and recvmmsg. ENet's unreliable sequenced packets run the same exchange
// when it is installed. Every wait is bounded by the sockets' receive
// time-out; exchange() returns the messages that did not arrive in time.

#ifndef ORRIM_BENCH_SOCKET_LOOPS_H
#define ORRIM_BENCH_SOCKET_LOOPS_H

#include <benchmark/benchmark.h>
#include <orrim.h>

#include <cstdint>

#include "loopback.h"

#ifdef ORRIM_BENCH_HAVE_ENET
#include "enet_pair.h"
#endif

namespace orrim_bench {

constexpr int message_bytes = 100;

// Packed messages each carry a two-byte big-endian length.
constexpr int message_length_bytes = 2;

enum class carriage { datagrams, packed, batched };

// The message every loop sends: 100 bytes of 0x5A.
const uint8_t *message();

// Writes `count` copies of message(), each after its length, to `out` and
// returns the bytes written.
int pack_messages(int count, uint8_t *out);

// The whole messages in a packed datagram, walked as a receiver that hands
// each one on would walk them.
int unpack_messages(const uint8_t *data, int bytes);

// The messages one datagram of `way` carries, as its receiver reads them.
int messages_in(carriage way, const uint8_t *data, int bytes);

// One side's socket and how its datagrams go out: each at once with sendto,
// or gathered and sent with one sendmmsg by flush().
class wire {
public:
    explicit wire(carriage way) : way_(way) {}

    bool ok() const { return socket.ok(); }

    void put(const uint8_t *data, int bytes);
    void flush();

    // Receives the `datagrams` the peer sent, one by one or in a batch, and
    // hands each to `take(data, bytes)`.
    template <typename Take>
    void receive(int datagrams, Take take) {
        if (way_ == carriage::batched) {
            socket.receive_batch(&batch_, datagrams);
            for (int i = 0; i < batch_.count; ++i) {
                take(batch_.data[i], batch_.bytes[i]);
            }
            return;
        }
        for (int i = 0; i < datagrams; ++i) {
            const int bytes = socket.receive(batch_.data[0]);
            if (bytes >= 0) {
                take(batch_.data[0], bytes);
            }
        }
    }

    loopback_socket socket;
    const loopback_socket *peer = nullptr;

private:
    carriage way_;
    int queued_ = 0;
    uint8_t queue_[max_batch_datagrams][receive_buffer_bytes];
    iovec iov_[max_batch_datagrams];
    received_batch batch_;
};

// A tick of `per_tick` messages as the datagrams of `way`, given to
// `send(data, bytes)` one datagram at a time; returns the datagrams.
template <int per_tick, typename Send>
int send_tick(carriage way, Send send) {
    static_assert(per_tick <= max_batch_datagrams);
    static_assert(per_tick * (message_length_bytes + message_bytes) <= receive_buffer_bytes);
    if (way == carriage::packed) {
        uint8_t packed[per_tick * (message_length_bytes + message_bytes)];
        send(packed, pack_messages(per_tick, packed));
        return 1;
    }
    for (int i = 0; i < per_tick; ++i) {
        send(message(), message_bytes);
    }
    return per_tick;
}

// Bare sockets: the messages go straight onto the wire.
template <carriage way, int per_tick>
class bare_messages {
public:
    static constexpr int messages_per_exchange = 2 * per_tick;

    bare_messages() {
        a_.peer = &b_.socket;
        b_.peer = &a_.socket;
    }

    bool ok() const { return a_.ok() && b_.ok(); }

    int exchange() { return one_way(&a_, &b_) + one_way(&b_, &a_); }

private:
    static int one_way(wire *from, wire *to) {
        const int datagrams = send_tick<per_tick>(
            way, [from](const uint8_t *data, int bytes) { from->put(data, bytes); });
        from->flush();
        int delivered = 0;
        to->receive(datagrams, [&delivered](const uint8_t *data, int bytes) {
            delivered += messages_in(way, data, bytes);
        });
        return per_tick - delivered;
    }

    wire a_{way};
    wire b_{way};
};

// One side of an orrim pair: its endpoint transmits through the side's
// wire, and what the wire receives goes to the endpoint, whose process
// callback counts the messages the payload carries.
struct orrim_side {
    explicit orrim_side(carriage carried) : link(carried), way(carried) {}

    wire link;
    carriage way;
    orrim_endpoint_t *endpoint = nullptr;
    int delivered = 0;
};

// An endpoint of the default configuration wired to `side` as above.
orrim_endpoint_t *create_side_endpoint(orrim_side *side);

template <carriage way, int per_tick>
class orrim_messages {
public:
    static constexpr int messages_per_exchange = 2 * per_tick;

    orrim_messages() {
        a_.link.peer = &b_.link.socket;
        b_.link.peer = &a_.link.socket;
        a_.endpoint = create_side_endpoint(&a_);
        b_.endpoint = create_side_endpoint(&b_);
    }
    ~orrim_messages() {
        orrim_endpoint_destroy(a_.endpoint);
        orrim_endpoint_destroy(b_.endpoint);
    }
    orrim_messages(const orrim_messages &) = delete;
    orrim_messages &operator=(const orrim_messages &) = delete;

    bool ok() const {
        return a_.link.ok() && b_.link.ok() && a_.endpoint != nullptr && b_.endpoint != nullptr;
    }

    int exchange() {
        const int lost = one_way(&a_, &b_) + one_way(&b_, &a_);
        orrim_endpoint_clear_acks(a_.endpoint);
        orrim_endpoint_clear_acks(b_.endpoint);
        return lost;
    }

private:
    static int one_way(orrim_side *from, orrim_side *to) {
        const int datagrams = send_tick<per_tick>(way, [from](const uint8_t *data, int bytes) {
            orrim_endpoint_send_packet(from->endpoint, data, bytes);
        });
        from->link.flush();
        to->delivered = 0;
        to->link.receive(datagrams, [to](const uint8_t *data, int bytes) {
            orrim_endpoint_receive_packet(to->endpoint, data, bytes);
        });
        return per_tick - to->delivered;
    }

    orrim_side a_{way};
    orrim_side b_{way};
};

#ifdef ORRIM_BENCH_HAVE_ENET

// ENet: `per_tick` enet_peer_send calls and one enet_host_flush each way.
template <int per_tick>
class enet_messages {
public:
    static constexpr int messages_per_exchange = 2 * per_tick;

    bool ok() const { return pair_.ok(); }

    int exchange() { return pair_.exchange(message(), message_bytes, per_tick); }

    // UDP datagrams both hosts have sent so far, as ENet counts them.
    uint64_t datagrams_sent() const { return pair_.datagrams_sent(); }

private:
    enet_pair pair_;
};

#endif  // ORRIM_BENCH_HAVE_ENET

// A benchmark of one loop: each iteration is one exchange. Counts the lost
// messages and, for ENet, the datagrams it made of a side's tick.
template <typename Loop>
void run_exchanges(benchmark::State &state) {
    Loop loop;
    if (!loop.ok()) {
        state.SkipWithError("could not set up the loop on 127.0.0.1");
        return;
    }
    uint64_t datagrams_before = 0;
    if constexpr (requires { loop.datagrams_sent(); }) {
        datagrams_before = loop.datagrams_sent();
    }
    int64_t lost = 0;
    for (auto _ : state) {
        lost += loop.exchange();
    }
    state.counters["lost"] = static_cast<double>(lost);
    if constexpr (requires { loop.datagrams_sent(); }) {
        const double ticks = 2.0 * static_cast<double>(state.iterations());
        state.counters["datagrams_per_tick"] =
            static_cast<double>(loop.datagrams_sent() - datagrams_before) / ticks;
    }
    state.SetItemsProcessed(Loop::messages_per_exchange * static_cast<int64_t>(state.iterations()));
}

// Adds a block of `exchanges` exchanges of `loop` to `timer`, one item per
// message; a loop that could not be set up is left out.
template <typename Loop>
void time_exchanges(block_timer *timer, int exchanges, Loop *loop, int64_t *lost) {
    if (!loop->ok()) {
        return;
    }
    timer->run(
        [&] {
            for (int i = 0; i < exchanges; ++i) {
                *lost += loop->exchange();
            }
        },
        exchanges * Loop::messages_per_exchange);
}

}  // namespace orrim_bench

#endif  // ORRIM_BENCH_SOCKET_LOOPS_H
