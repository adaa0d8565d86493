// One endpoint of the soak run and everything the tool remembers about its
// traffic: what it sent under which sequence, what it was handed by its
// peer, and what it was told was acknowledged. The checks that one side can
// make alone are made here, as the events happen; the checks that need the
// peer's records too (cross_check) run once both records are at hand, which
// for two processes is after their closing exchange.
#pragma once

#include "library_time.h"
#include "link.h"
#include "support/random.h"
#include "support/recording_allocator.h"

#include <orrim.h>
#include <orrim_messages.h>

// The connection library's connection, for a side that a connection carries.
struct orrim_connection_t;

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Options;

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

// What one side's records say about the traffic, as far as its peer needs
// them to verify: the sequence of each payload it sent and whether that was
// acknowledged, and the sequence under which it was handed each of the
// peer's payloads (kNotReceived when it never was).
struct TrafficLog {
    static constexpr int32_t kNotReceived = -1;
    std::vector<uint16_t> sent_sequence;     // by send index
    std::vector<uint8_t> sent_acked;         // by send index, 0 or 1
    std::vector<int32_t> received_sequence;  // by the peer's send index
};

// The checks across one direction: every payload the receiver was handed
// carries the sequence the sender sent it under, and every acknowledgement
// the sender got names a payload the receiver processed. Failures go to
// the side whose view they contradict.
void cross_check(const TrafficLog &sender, const char *sender_name, Failures &sender_failures,
                 const TrafficLog &receiver, const char *receiver_name,
                 Failures &receiver_failures);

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

struct MessageChannelLog;
struct MessageFigures;

class Side {
public:
    // `pair` tells apart the pairs of a load run: each pair's payloads carry
    // a tag of their own, so that a datagram handed to another pair's
    // endpoint fails the check.
    Side(int index, const Options &options, LinkDirection &outbound, int pair = 0,
         LibraryTime *library_time = nullptr);
    // A side whose traffic a connection carries (adopt): its datagrams go
    // through the connections object, so it has no link of its own.
    Side(int index, const Options &options, int pair, LibraryTime *library_time);
    ~Side();
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;

    bool create(int64_t now_ns);
    void destroy();

    // The settings of this side's endpoint and messages object. The
    // endpoint's allocator is this side's, whose figures and final check
    // (check_allocator) then cover whatever object is made with them; a
    // connections object sets its own context and callbacks.
    orrim_config_t endpoint_config();
    orrim_messages_config_t message_settings() const;

    // A connection's side: the messages traffic goes over the connection's
    // messages object, which the connections object owns and ticks; the
    // program hands this side what that object's callbacks report (take_...).
    // release() lets go of it before the connection ends: counters first.
    void adopt(orrim_connection_t *connection, int64_t now_ns);
    void release();
    void take_message(int channel, uint64_t id, const uint8_t *data, int bytes, int64_t now_ns);
    void take_notification(int channel, uint64_t id);

    // The tick, in the library's order: update, receive each datagram,
    // send_next, flush (which sends what the message library has due; the
    // plain endpoint sent in send_next).
    void update(int64_t now_ns);
    void receive(const uint8_t *data, int bytes, int64_t now_ns);
    void send_next(int64_t now_ns);
    void flush(int64_t now_ns);

    // End-of-run checks: counters against the tool's tally, and the
    // allocator once the endpoint is gone.
    void check_counters();
    void check_allocator();

    Stats stats() const;
    const char *name() const { return side_name(index_); }
    static const char *side_name(int index) { return index == 0 ? "client" : "server"; }
    const SideTally &tally() const { return tally_; }
    AllocatorFigures allocator_figures() const;
    const TrafficLog &log() const { return log_; }
    // A --messages run's records and figures, by channel.
    const std::vector<MessageChannelLog> &message_log() const { return message_log_; }
    std::vector<MessageFigures> &message_figures() { return message_figures_; }
    bool large_message_due(int channel, uint64_t number) const;
    const std::vector<MessageFigures> &message_figures() const { return message_figures_; }
    // Whether the side's message channels hold nothing: no message queued
    // or unacknowledged, none held for in-order delivery.
    bool messages_settled() const;
    Failures &failures() { return failures_; }
    const Failures &failures() const { return failures_; }

private:
    static void on_transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                            int bytes);
    static int on_process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                          int bytes);

    static void on_message(void *context, int channel, uint64_t id, const uint8_t *data, int bytes);
    static void on_message_notified(void *context, int channel, uint64_t id);

    bool create_messages(const orrim_config_t &config, int64_t now_ns);
    void queue_messages(int64_t now_ns);
    void message_delivered(int channel, uint64_t id, const uint8_t *data, int bytes);
    void take_message_counters();
    int draw_payload_bytes();
    void transmit(uint16_t sequence, const uint8_t *data, int bytes);
    bool process(uint16_t sequence, const uint8_t *data, int bytes);
    void collect_acks();
    void check_ack(uint16_t sequence);
    void fail(const std::string &what);
    // The side a payload's tag names: 0 client, 1 server, plus 2 x the pair.
    int payload_side(int side) const { return 2 * pair_ + side; }

    int index_;
    int pair_;
    LibraryTime *library_time_;
    const Options &options_;
    LinkDirection *outbound_;  // null for a side a connection carries
    orrim_test::Random sizes_;
    double datagram_loss_;
    orrim_test::RecordingAllocator allocator_;
    orrim_endpoint_t *endpoint_ = nullptr;
    orrim_messages_t *messages_ = nullptr;      // a --messages run: owns endpoint_
    orrim_connection_t *connection_ = nullptr;  // adopted: owns messages_
    std::vector<MessageChannelLog> message_log_;
    std::vector<MessageFigures> message_figures_;
    int64_t now_ns_ = 0;
    uint16_t sending_sequence_ = 0;
    std::vector<int64_t> sent_time_ns_;       // by send index
    std::vector<int64_t> index_of_sequence_;  // by sequence; a plain endpoint's only
    TrafficLog log_;
    std::vector<uint8_t> scratch_;
    SideTally tally_;
    Failures failures_;
};

}  // namespace soak
