// The impaired link: one direction of a path between the two endpoints.
// Datagrams are judged when offered (lost, duplicated, delayed, corrupted)
// and then held in a queue until their delivery time, so that the delay is
// the tool's own and the same in real and simulated runs.
#pragma once

#include "random.h"

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace soak {

struct Options;

struct LinkSettings {
    double loss_percent = 0;
    double burst_percent = 0;
    double burst_length = 1;
    int64_t latency_ns = 0;
    int64_t jitter_ns = 0;
    double duplicate_percent = 0;
    double reorder_percent = 0;
    int64_t reorder_delay_ns = 0;
    double corrupt_percent = 0;
};

LinkSettings link_settings_from(const Options &options);

// The share of datagrams that the settings lose in the long run, in
// percent: the time spent in bursts plus the random loss outside them.
double expected_loss_percent(const LinkSettings &settings);

struct LinkTally {
    uint64_t offered = 0;
    uint64_t dropped_random = 0;
    uint64_t dropped_burst = 0;
    uint64_t duplicated = 0;
    uint64_t held_back = 0;  // chosen for reordering
    uint64_t corrupted = 0;
    uint64_t delivered = 0;     // handed to the transport, copies included
    uint64_t out_of_order = 0;  // delivered after a datagram offered later
};

class LinkDirection {
public:
    using Sink = std::function<void(const std::vector<uint8_t> &)>;

    LinkDirection(const LinkSettings &settings, Random random);

    void offer(const uint8_t *data, int bytes, int64_t now_ns);

    // The delivery time of the first queued datagram, or INT64_MAX.
    int64_t next_due_ns() const;

    // Hands every datagram due at or before now to the sink, in order of
    // delivery time (ties in order of offer).
    void deliver_due(int64_t now_ns, const Sink &sink);

    size_t in_flight() const { return queue_.size(); }
    const LinkTally &tally() const { return tally_; }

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
    void enqueue(const uint8_t *data, int bytes, int64_t due_ns, uint64_t serial);

    LinkSettings settings_;
    Random random_;
    bool in_burst_ = false;
    uint64_t next_serial_ = 0;
    uint64_t newest_delivered_serial_ = 0;
    bool delivered_any_ = false;
    std::priority_queue<Held, std::vector<Held>, Later> queue_;
    LinkTally tally_;
};

}  // namespace soak
