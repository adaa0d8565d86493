// A simulated datagram link between two endpoints, a and b, for the tests
// and for orrim-soak: seeded, driven by the caller's clock, never sleeping.
// Each direction has its own settings and its own random stream, so one
// direction can be lossy while the other is clean, and a change to one
// direction's settings leaves the other's draws as they were.
//
// Using it on a virtual clock:
//
//   orrim_test::LinkSettings lossy;              // everything off by default
//   lossy.loss_percent = 10;
//   lossy.latency_ns = orrim_test::ns_from_ms(30);
//   lossy.jitter_ns = orrim_test::ns_from_ms(5);
//   orrim_test::SimulatedLink link(lossy, lossy, seed);
//
//   // a's transmit callback:   link.a_to_b().offer(data, bytes, now_ns);
//   // b's transmit callback:   link.b_to_a().offer(data, bytes, now_ns);
//   // each tick:               now_ns += tick_ns;
//   //                          link.a_to_b().deliver_due(now_ns, receive_on_b);
//   //                          link.b_to_a().deliver_due(now_ns, receive_on_a);
//   // after the last send:     tick on until link.idle()
//
// A caller that wants arrivals at their own time rather than at its next
// tick steps its clock to next_due_ns() between ticks (orrim-soak does).
//
// What one direction does with a datagram offered at time t, in this order:
//  1. Loss. A two-state chain: outside a burst, a burst starts with
//     burst_percent; a burst drops every datagram and ends after each with
//     chance 1 / burst_length (geometric lengths, mean burst_length).
//     Outside a burst a datagram is dropped with loss_percent. The long-run
//     share lost is expected_loss_percent(settings).
//  2. Delay. latency_ns plus a uniform draw in [-jitter_ns, +jitter_ns],
//     never below 0. The datagram is due at t + delay.
//  3. Reordering. With reorder_percent (and reorder_delay_ns > 0) the
//     datagram is held back by a further uniform 1 to reorder_delay_ns, so
//     that later datagrams overtake it.
//  4. Corruption. With corrupt_percent one byte of a non-empty datagram is
//     changed (xor with 1 to 255).
//  5. Duplication. With duplicate_percent a second copy is sent with its own
//     delay from step 2 (not held back by step 3) and its own corruption
//     draw from step 4.
// Datagrams are delivered in order of their due times; those due at the
// same time keep the order in which they were offered.
//
// Ordering. Plain jitter reorders: each datagram's delay is drawn on its
// own, so a datagram offered s after another, under +-J of jitter, arrives
// first with chance (2J - s)^2 / 8J^2 when s < 2J (28 % at 1 ms apart and
// +-2 ms). Set in_order_jitter to keep a direction's arrivals in send order:
// with the same draws, each datagram, and each duplicate copy, is due no
// earlier than the one offered before it, so a slow datagram delays those
// behind it the way a queue would. Delays stay within latency +- jitter (a
// datagram is never held beyond the due time of one offered earlier), but
// lean toward the top of that range when datagrams are offered closer
// together than the spread. Only step 3 still reorders, on purpose; a
// held-back datagram does not hold back the ones after it.
//
// Determinism. The same settings, seed, offers and clock give the same
// deliveries, byte for byte, on every platform. A draw is made only for an
// impairment that is on (a zero percentage draws nothing), so turning on a
// setting changes the draws that follow it.
//
// Long runs. Memory is the datagrams in flight, each a copy of its bytes;
// the tallies are 64-bit. Not thread-safe: one thread offers and delivers.

#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "support/random.h"

namespace orrim_test {

// Settings of one direction. Percentages are 0 to 100; times are in ns.
struct LinkSettings {
    double loss_percent = 0;       // dropped outside bursts
    double burst_percent = 0;      // chance per datagram outside a burst that a burst starts
    double burst_length = 1;       // mean datagrams dropped per burst, at least 1
    int64_t latency_ns = 0;        // one-way delay
    int64_t jitter_ns = 0;         // delay varies uniformly by +-jitter_ns
    bool in_order_jitter = false;  // jitter never reorders: arrivals keep send order
    double duplicate_percent = 0;  // delivered twice
    double reorder_percent = 0;    // held back so that later datagrams overtake
    int64_t reorder_delay_ns = 0;  // most extra hold of a held-back datagram
    double corrupt_percent = 0;    // one byte changed
};

// Milliseconds to the settings' nanoseconds, rounded to the nearest.
int64_t ns_from_ms(double ms);

// The share of datagrams that the settings lose in the long run, in
// percent: the time spent in bursts plus the random loss outside them.
double expected_loss_percent(const LinkSettings &settings);

// The longest time from offer to delivery that the settings allow: latency,
// jitter and the most a held-back datagram waits on top.
int64_t longest_delay_ns(const LinkSettings &settings);

// How far apart two datagrams can be offered and still arrive the other
// way round: the most by which one datagram's delay can exceed that of a
// later one that overtakes it. 0 when arrivals keep send order.
int64_t longest_overtake_ns(const LinkSettings &settings);

// What one direction did, since it was made.
struct LinkTally {
    uint64_t offered = 0;
    uint64_t dropped_random = 0;
    uint64_t dropped_burst = 0;
    uint64_t duplicated = 0;
    uint64_t held_back = 0;     // chosen for reordering
    uint64_t corrupted = 0;     // copies with a byte changed
    uint64_t delivered = 0;     // handed to the sink, copies included
    uint64_t out_of_order = 0;  // delivered after a datagram offered later
};

// One direction of the link.
class LinkDirection {
public:
    using Sink = std::function<void(const std::vector<uint8_t> &)>;

    LinkDirection(const LinkSettings &settings, Random random);

    // Judges a datagram offered at now_ns (steps 1 to 5 above) and keeps a
    // copy of what goes on; `data` need not outlive the call.
    void offer(const uint8_t *data, int bytes, int64_t now_ns);

    // The due time of the first datagram in flight, or INT64_MAX.
    int64_t next_due_ns() const;

    // Hands every datagram due at or before now_ns to the sink, in order of
    // due time (ties in order of offer). The sink may offer to either
    // direction; what it offers is judged as usual and is never due before
    // its own offer time.
    void deliver_due(int64_t now_ns, const Sink &sink);

    size_t in_flight() const { return queue_.size(); }
    const LinkTally &tally() const { return tally_; }
    const LinkSettings &settings() const { return settings_; }
    // New settings for the datagrams offered from now on; those in flight
    // keep their due times. A burst in progress goes on under the new
    // burst_length.
    void set_settings(const LinkSettings &settings) { settings_ = settings; }

private:
    struct Held {
        int64_t due_ns;
        uint64_t serial;
        std::vector<uint8_t> bytes;
    };
    struct Later {
        bool operator()(const Held &a, const Held &b) const {
            return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.serial > b.serial;
        }
    };

    bool lose_this_one();
    int64_t draw_delay_ns();
    int64_t in_send_order(int64_t due_ns);
    void enqueue(const uint8_t *data, int bytes, int64_t due_ns, uint64_t serial);

    LinkSettings settings_;
    Random random_;
    bool in_burst_ = false;
    uint64_t next_serial_ = 0;
    int64_t latest_ordered_due_ns_;
    uint64_t newest_delivered_serial_ = 0;
    bool delivered_any_ = false;
    std::priority_queue<Held, std::vector<Held>, Later> queue_;
    LinkTally tally_;
};

// Both directions between endpoints a and b. The directions draw from the
// streams 0 (a to b) and 1 (b to a) of the seed.
class SimulatedLink {
public:
    SimulatedLink(const LinkSettings &a_to_b, const LinkSettings &b_to_a, uint64_t seed);

    LinkDirection &a_to_b() { return directions_[0]; }
    LinkDirection &b_to_a() { return directions_[1]; }
    const LinkDirection &a_to_b() const { return directions_[0]; }
    const LinkDirection &b_to_a() const { return directions_[1]; }
    // The direction whose sender is side 0 (a) or 1 (b).
    LinkDirection &from(int side) { return directions_[side]; }
    const LinkDirection &from(int side) const { return directions_[side]; }

    // The earlier of the directions' next_due_ns().
    int64_t next_due_ns() const;
    // Nothing in flight either way.
    bool idle() const;

private:
    LinkDirection directions_[2];
};

}  // namespace orrim_test
