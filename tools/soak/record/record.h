// What a run leaves behind for its verdict and its report: each side's
// final figures, the tool's account of its traffic, the logs that the
// checks across both sides read, and the samples taken once a second. A
// one-process run fills it from its two sides; a two-process run fills its
// own side and takes the peer's from the closing exchange (exchange.h); a
// load run adds each connection's end. Plain data only: the sides that fill
// it are in traffic/.
#pragma once

#include "support/link_simulator.h"

#include <orrim.h>
#include <orrim_connections.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

using orrim_test::LinkTally;

// Short names of the endpoint counters, indexed by ORRIM_COUNTER_...
inline constexpr const char *kCounterNames[ORRIM_COUNTER_COUNT] = {
    "packets_sent",
    "packets_received",
    "packets_acked",
    "packets_stale",
    "packets_invalid",
    "packets_too_large_to_send",
    "packets_too_large_to_receive",
    "fragments_sent",
    "fragments_received",
    "fragments_invalid",
    "packets_duplicate",
};

// The library's figures for one endpoint at one moment.
struct Stats {
    float rtt = 0, rtt_min = 0, rtt_max = 0, rtt_avg = 0;
    float jitter_avg = 0, jitter_max = 0, jitter_stddev = 0;
    float packet_loss = 0;
    float sent_kbps = 0, received_kbps = 0, acked_kbps = 0;
    std::array<uint64_t, ORRIM_COUNTER_COUNT> counters = {};
};

// Verification failures: how many, and the first one in words.
struct Failures {
    uint64_t count = 0;
    std::string first;
    void add(const std::string &what) {
        if (count++ == 0) {
            first = what;
        }
    }
};

// What one side's records say about its payloads, as far as its peer needs
// them to verify: the sequence of each payload it sent and whether that was
// acknowledged, and the sequence under which it was handed each of the
// peer's payloads (kNotReceived when it never was).
struct TrafficLog {
    static constexpr int32_t kNotReceived = -1;
    std::vector<uint16_t> sent_sequence;     // by send index
    std::vector<uint8_t> sent_acked;         // by send index, 0 or 1
    std::vector<int32_t> received_sequence;  // by the peer's send index
};

// One message channel's record: the messages this side queued (by number)
// and the peer's messages it was handed (by the peer's number).
struct MessageChannelLog {
    static constexpr int64_t kNotDelivered = -1;
    std::vector<int64_t> queued_ns;     // by number
    std::vector<uint8_t> notified;      // by number, 0 or 1
    std::vector<int64_t> delivered_ns;  // by the peer's number
    int64_t newest_delivered = -1;
    uint64_t delivered = 0;
};
using MessageLog = std::vector<MessageChannelLog>;  // by channel

// The figures of one side's messages on one channel: sends as the library
// counts them, deliveries as the peer's records show them, and the time
// from queueing to delivery.
struct MessageFigures {
    uint64_t queued = 0;
    uint64_t sent = 0;
    uint64_t resent = 0;
    uint64_t repeated = 0;      // redundant copies
    uint64_t bytes_queued = 0;  // of the messages queued
    uint64_t delivered = 0;
    uint64_t notified = 0;
    uint64_t refused = 0;  // sends the queue turned away, tried again later
    double latency_median_ms = 0;
    double latency_p99_ms = 0;
    double latency_max_ms = 0;
};
using MessageTally = std::vector<MessageFigures>;  // by channel

// The allocator's figures at the end of a run.
struct AllocatorFigures {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t peak_bytes = 0;
    uint64_t live_blocks = 0;
};

// The tool's own account of one side's traffic.
struct SideTally {
    uint64_t payloads_sent = 0;
    uint64_t fragmented_sent = 0;
    uint64_t datagrams_sent = 0;
    uint64_t fragment_datagrams_sent = 0;
    uint64_t datagram_bytes_sent = 0;  // what the transmit callback was given
    uint64_t datagrams_received = 0;
    uint64_t fragment_datagrams_received = 0;
    uint64_t payloads_delivered = 0;  // peer's payloads that our callback accepted
    uint64_t acks = 0;
    uint64_t sequence_wraps = 0;
    double ack_rtt_sum_ms = 0;
    double ack_rtt_min_ms = 0;
    double ack_rtt_max_ms = 0;
    // Expected share of payloads lost when each datagram is lost with the
    // link's loss: the sum over payloads of 1 - (1 - p)^datagrams.
    double expected_lost_payloads = 0;
};

struct Sample {
    double time_s = 0;
    Stats side[2];
};

struct SideRecord {
    Stats final;
    SideTally tally;
    AllocatorFigures allocator;
    LinkTally link;            // the tool's link model on this side's outbound direction
    uint64_t send_errors = 0;  // sendto failures on this side's socket
    uint64_t strays = 0;       // datagrams from an address other than the peer's
    Failures failures;
    MessageTally messages;  // a --messages run: this side's messages, by channel
};

// One end of a load run's pair, beside its SideRecord: the life of its
// connection and its messages. The clients' process hands the server one
// for each client at the end.
struct ConnectionEnd {
    static constexpr int32_t kStillConnected = -1;
    uint16_t port = 0;                 // the client's, which names the pair
    int32_t reason = kStillConnected;  // ORRIM_CONNECTIONS_REASON_..., as the event told it
    uint8_t after_peer_done = 0;       // 1: it ended once the other process was done
    int64_t handshake_ns = -1;         // a client's, connect to connected; -1: never connected
    // A client's connections object's counters (the server's are its own).
    std::array<uint64_t, ORRIM_CONNECTIONS_COUNTER_COUNT> counters = {};
    MessageTally messages;  // this end's messages, by channel
    MessageLog log;
};

struct RunRecord {
    SideRecord side[2];
    std::vector<Sample> samples;
    std::string transport;  // in words, for the report
    double traffic_s = 0;
    double run_s = 0;
    bool sockets = false;  // over real sockets, whose counts are reported
    int local_side = -1;   // in a two-process run the side this process ran, else -1
};

// The sides' names, by index: 0 the client, 1 the server.
inline const char *side_name(int index) { return index == 0 ? "client" : "server"; }

}  // namespace soak
