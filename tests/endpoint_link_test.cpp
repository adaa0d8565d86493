// Two endpoints talking through a simulated link on a virtual clock: seeded
// loss, duplication and reordering per direction, a game-like mix of small
// and fragmented payloads from both sides every tick, long enough for the
// sequence numbers to wrap several times. Everything a user relies on is
// checked against what the link really did: payloads arrive intact and at
// most once, every reported ack names a packet the peer processed, the
// counters add up, memory balances, and the statistics describe the link.

#include <gtest/gtest.h>

#include <orrim.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <ostream>
#include <vector>

#include "support/link_simulator.h"
#include "support/random.h"
#include "support/recording_allocator.h"

namespace {

using orrim_test::LinkDirection;
using orrim_test::LinkSettings;
using orrim_test::ns_from_ms;
using orrim_test::Random;
using orrim_test::RecordingAllocator;

using Bytes = std::vector<uint8_t>;

constexpr int kCreationBlocks = 13;
constexpr int64_t kTickMs = 10;
constexpr int kIndexBytes = 8;  // every payload opens with its 64-bit send index
// The link draws from the seed's streams 0 and 1, the traffic from its own.
constexpr uint64_t kTrafficStream = 2;

// Payload layout: the send index, little-endian, then a stream of words
// seeded by the index, so that any misplaced, truncated or foreign byte shows.
class PayloadStream {
public:
    explicit PayloadStream(uint64_t index) : state_(index ^ 0xA5A5A5A5A5A5A5A5ull) {}
    // The next up to eight bytes of the stream.
    void next(uint8_t *out, size_t bytes) {
        const uint64_t word = orrim_test::splitmix64(state_);
        std::memcpy(out, &word, bytes);
    }

private:
    uint64_t state_;
};

void write_payload(uint64_t index, uint8_t *out, int bytes) {
    for (int i = 0; i < kIndexBytes; ++i) {
        out[i] = static_cast<uint8_t>(index >> (8 * i));
    }
    PayloadStream stream(index);
    for (int i = kIndexBytes; i < bytes; i += 8) {
        stream.next(out + i, static_cast<size_t>(std::min(8, bytes - i)));
    }
}

uint64_t read_index(const uint8_t *data) {
    uint64_t index = 0;
    for (int i = 0; i < kIndexBytes; ++i) {
        index |= static_cast<uint64_t>(data[i]) << (8 * i);
    }
    return index;
}

bool payload_intact(uint64_t index, const uint8_t *data, int bytes) {
    PayloadStream stream(index);
    uint8_t expected[8];
    for (int i = kIndexBytes; i < bytes; i += 8) {
        const auto chunk = static_cast<size_t>(std::min(8, bytes - i));
        stream.next(expected, chunk);
        if (std::memcmp(expected, data + i, chunk) != 0) {
            return false;
        }
    }
    return true;
}

int between(Random &random, int low, int high) {
    return static_cast<int>(random.between(low, high));
}

// Mostly small payloads; about one in ten above the fragment threshold, a few
// of those up to the largest payload, and the two boundaries now and then.
int pick_payload_size(Random &random, const orrim_config_t &config) {
    const int threshold = config.fragment_threshold;
    if (random.one_in(10)) {
        if (random.one_in(32)) {
            return config.max_packet_size;
        }
        if (random.one_in(8)) {
            return between(random, threshold + 1, config.max_packet_size);
        }
        return between(random, threshold + 1,
                       std::min(config.max_packet_size, 4 * config.fragment_size));
    }
    if (random.one_in(64)) {
        return threshold;
    }
    return between(random, kIndexBytes, std::min(threshold, 200));
}

// One direction's impairment: each datagram is lost, sent twice, and
// delayed by latency_ms +- jitter_ms (uniform), all drawn by the shared link
// simulator. Datagrams wait in flight ordered by due time, so jitter
// reorders them.
struct Impairment {
    double loss_percent;
    double duplicate_percent;
    int64_t latency_ms;
    int64_t jitter_ms;
};

LinkSettings settings_of(const Impairment &impairment) {
    LinkSettings settings;
    settings.loss_percent = impairment.loss_percent;
    settings.duplicate_percent = impairment.duplicate_percent;
    settings.latency_ns = ns_from_ms(static_cast<double>(impairment.latency_ms));
    settings.jitter_ns = ns_from_ms(static_cast<double>(impairment.jitter_ms));
    return settings;
}

// The simulated link on the test's millisecond clock.
struct Link {
    Link(const Impairment &forward, const Impairment &backward, uint64_t seed)
        : simulated(settings_of(forward), settings_of(backward), seed) {}

    int64_t now_ns() const { return ns_from_ms(static_cast<double>(now_ms)); }

    orrim_test::SimulatedLink simulated;
    int64_t now_ms = 0;
};

// Keeps the count of faults and the first few descriptions, so that a broken
// run reports briefly instead of once per packet.
struct Faults {
    void add(const std::string &what) {
        if (++count <= 5) {
            first += what + "\n";
        }
    }
    int64_t count = 0;
    std::string first;
};

// One side of the conversation, and everything the test knows about it.
struct Peer {
    std::string label;
    RecordingAllocator allocator;
    orrim_config_t config{};
    orrim_endpoint_t *endpoint = nullptr;
    LinkDirection *outgoing = nullptr;
    const Link *link = nullptr;
    Peer *remote = nullptr;

    // By this side's own send index.
    std::vector<int> sent_bytes;
    std::vector<int64_t> sent_ms;
    std::vector<uint8_t> acked;
    std::vector<int64_t> index_of_sequence = std::vector<int64_t>(65536, -1);
    int64_t sends = 0;
    int64_t fragments_transmitted = 0;

    // By the remote's send index: what this side processed.
    std::vector<uint8_t> delivered;
    int64_t regular_arrived = 0;
    int64_t fragments_arrived = 0;
    int64_t regular_delivered = 0;
    int64_t fragmented_delivered = 0;
    int64_t fragments_of_delivered = 0;
    int64_t acks_reported = 0;
    size_t peak_live_blocks = 0;

    Faults faults;

    uint64_t counter(int index) const { return orrim_endpoint_counters(endpoint)[index]; }
    int fragments_for(int bytes) const {
        return (bytes + config.fragment_size - 1) / config.fragment_size;
    }

    static void transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                         int bytes) {
        auto *self = static_cast<Peer *>(context);
        // Every datagram of a send, each fragment included, carries its sequence.
        if (id != self->config.id || sequence != static_cast<uint16_t>(self->sends - 1)) {
            self->faults.add(self->label + ": datagram of send " + std::to_string(self->sends - 1) +
                             " transmitted with sequence " + std::to_string(sequence));
        }
        if ((data[0] & 1) != 0) {
            ++self->fragments_transmitted;
        }
        self->outgoing->offer(data, bytes, self->link->now_ns());
    }

    static int process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                       int bytes) {
        static_cast<Peer *>(context)->take(id, sequence, data, bytes);
        return 1;
    }

    void take(uint64_t id, uint16_t sequence, const uint8_t *data, int bytes) {
        if (id != config.id || bytes < kIndexBytes) {
            faults.add(label + ": payload of " + std::to_string(bytes) + " bytes, id " +
                       std::to_string(id));
            return;
        }
        const uint64_t index = read_index(data);
        const auto what = [&] { return label + ": payload " + std::to_string(index); };
        if (index >= static_cast<uint64_t>(remote->sends)) {
            faults.add(what() + " was never sent");
            return;
        }
        if (bytes != remote->sent_bytes[index] || !payload_intact(index, data, bytes)) {
            faults.add(what() + " is damaged (" + std::to_string(bytes) + " bytes, sent " +
                       std::to_string(remote->sent_bytes[index]) + ")");
            return;
        }
        if (sequence != static_cast<uint16_t>(index)) {
            faults.add(what() + " came with sequence " + std::to_string(sequence));
        }
        if (delivered[index] != 0) {
            faults.add(what() + " delivered twice");
            return;
        }
        delivered[index] = 1;
        if (bytes > config.fragment_threshold) {
            ++fragmented_delivered;
            fragments_of_delivered += fragments_for(bytes);
        } else {
            ++regular_delivered;
        }
    }

    void receive(const Bytes &datagram) {
        if ((datagram[0] & 1) != 0) {
            ++fragments_arrived;
        } else {
            ++regular_arrived;
        }
        orrim_endpoint_receive_packet(endpoint, datagram.data(), static_cast<int>(datagram.size()));
        peak_live_blocks = std::max(peak_live_blocks, allocator.live_blocks());
    }

    void send(Random &traffic, Bytes &scratch) {
        const int64_t index = sends;
        const uint16_t sequence = static_cast<uint16_t>(index);
        if (orrim_endpoint_next_packet_sequence(endpoint) != sequence) {
            faults.add(label + ": send " + std::to_string(index) + " would take sequence " +
                       std::to_string(orrim_endpoint_next_packet_sequence(endpoint)));
        }
        const int bytes = pick_payload_size(traffic, config);
        scratch.resize(static_cast<size_t>(bytes));
        write_payload(static_cast<uint64_t>(index), scratch.data(), bytes);
        index_of_sequence[sequence] = index;
        sent_bytes[index] = bytes;
        sent_ms[index] = link->now_ms;
        ++sends;
        orrim_endpoint_send_packet(endpoint, scratch.data(), bytes);
    }

    // Every reported ack must name, through the send that last used its
    // sequence, a payload the remote processed, and only once.
    void collect_acks() {
        int count = 0;
        const uint16_t *acks = orrim_endpoint_get_acks(endpoint, &count);
        for (int i = 0; i < count; ++i) {
            const int64_t index = index_of_sequence[acks[i]];
            const auto what = [&] {
                return label + ": ack of sequence " + std::to_string(acks[i]);
            };
            if (index < 0) {
                faults.add(what() + ", never sent");
            } else if (remote->delivered[index] == 0) {
                faults.add(what() + " (send " + std::to_string(index) + "), not processed");
            } else if (acked[index] != 0) {
                faults.add(what() + " (send " + std::to_string(index) + "), acked twice");
            } else {
                acked[index] = 1;
            }
        }
        acks_reported += count;
        orrim_endpoint_clear_acks(endpoint);
    }
};

struct Scenario {
    const char *name;
    uint64_t seed;
    int64_t sends_per_side;
    Impairment a_to_b;
    Impairment b_to_a;
    void (*tables)(orrim_config_t &);  // null keeps the defaults
    bool reorder_within_windows;       // no delay ever reaches past a table's reach
    bool check_statistics;             // a steady link: loss and RTT must describe it
    bool expect_stale;                 // small tables: the stale paths must be taken
};

// Names the scenario in test output instead of dumping its bytes.
void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

bool lossless_in_order(const Scenario &scenario) {
    for (const Impairment &way : {scenario.a_to_b, scenario.b_to_a}) {
        if (way.loss_percent != 0 || way.duplicate_percent != 0 || way.jitter_ms != 0) {
            return false;
        }
    }
    return true;
}

void small_tables(orrim_config_t &config) {
    config.max_packet_size = 4096;
    config.fragment_threshold = 256;
    config.fragment_size = 256;
    config.max_fragments = 16;
    config.ack_buffer_size = 4;
    config.sent_packets_buffer_size = 64;
    config.received_packets_buffer_size = 16;
    config.fragment_reassembly_buffer_size = 8;
    config.rtt_history_size = 16;
}

// Impairments are {loss %, duplicate %, latency ms, jitter ms}: each
// datagram is delayed by latency +- jitter.
// clang-format off
const Scenario kScenarios[] = {
    // name                  seed        sends   a to b            b to a            tables
    {"SteadyLossyLink",      0x5EED0001, 150000, {5, 2, 55, 15},   {3, 1, 40, 10},   nullptr,
     /*reorder_within_windows=*/true,  /*check_statistics=*/true,  /*expect_stale=*/false},
    {"PerfectLink",          0x5EED0002, 70000,  {0, 0, 30, 0},    {0, 0, 50, 0},    nullptr,
     /*reorder_within_windows=*/true,  /*check_statistics=*/true,  /*expect_stale=*/false},
    {"SmallTablesRoughLink", 0x5EED0003, 140000, {10, 10, 40, 20}, {8, 15, 40, 20},  &small_tables,
     /*reorder_within_windows=*/false, /*check_statistics=*/false, /*expect_stale=*/true},
};
// clang-format on

class EndpointLink : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        const Scenario &scenario = GetParam();
        wrong_contexts_before_ = RecordingAllocator::wrong_contexts();
        set_up_peer(a_, "a", 1, &link_.simulated.a_to_b(), &b_, scenario);
        set_up_peer(b_, "b", 2, &link_.simulated.b_to_a(), &a_, scenario);
    }

    void set_up_peer(Peer &peer, const char *label, uint64_t id, LinkDirection *outgoing,
                     Peer *remote, const Scenario &scenario) {
        peer.label = label;
        orrim_default_config(&peer.config);
        if (scenario.tables != nullptr) {
            scenario.tables(peer.config);
        }
        orrim_copy_string(peer.config.name, label, sizeof peer.config.name);
        peer.config.context = &peer;
        peer.config.id = id;
        peer.config.transmit_packet_function = &Peer::transmit;
        peer.config.process_packet_function = &Peer::process;
        peer.allocator.install(&peer.config);
        peer.outgoing = outgoing;
        peer.link = &link_;
        peer.remote = remote;
        const auto sends = static_cast<size_t>(scenario.sends_per_side);
        peer.sent_bytes.assign(sends, 0);
        peer.sent_ms.assign(sends, 0);
        peer.acked.assign(sends, 0);
        peer.delivered.assign(sends, 0);
        peer.endpoint = orrim_endpoint_create(&peer.config, 0.0);
        ASSERT_NE(peer.endpoint, nullptr);
    }

    // One frame of the game loop: update, take in what is due, collect the
    // acks, then send (unless draining).
    void tick(bool sending) {
        link_.now_ms += kTickMs;
        const double now = static_cast<double>(link_.now_ms) / 1000.0;
        orrim_endpoint_update(a_.endpoint, now);
        orrim_endpoint_update(b_.endpoint, now);
        const int64_t now_ns = link_.now_ns();
        link_.simulated.a_to_b().deliver_due(now_ns, [&](const Bytes &d) { b_.receive(d); });
        link_.simulated.b_to_a().deliver_due(now_ns, [&](const Bytes &d) { a_.receive(d); });
        a_.collect_acks();
        b_.collect_acks();
        if (!sending) {
            return;
        }
        // Both sides send as many payloads, so that they fall silent together.
        const int64_t remaining = GetParam().sends_per_side - a_.sends;
        const int64_t count = std::min<int64_t>(traffic_.between(3, 7), remaining);
        for (int64_t i = 0; i < count; ++i) {
            a_.send(traffic_, scratch_);
            b_.send(traffic_, scratch_);
        }
    }

    void run() {
        const int64_t total = GetParam().sends_per_side;
        while (a_.sends < total) {
            tick(true);
            if (a_.sends > total / 2 && a_.sends < total) {
                loss_sum_[0] += orrim_endpoint_packet_loss(a_.endpoint);
                loss_sum_[1] += orrim_endpoint_packet_loss(b_.endpoint);
                ++loss_samples_;
            }
        }
        last_send_ms_ = link_.now_ms;
        while (!link_.simulated.idle()) {
            tick(false);
        }
    }

    void expect_counters_agree(const Peer &sender, const Peer &receiver) {
        SCOPED_TRACE(sender.label + " to " + receiver.label);
        EXPECT_EQ(sender.counter(ORRIM_COUNTER_PACKETS_SENT), static_cast<uint64_t>(sender.sends));
        EXPECT_EQ(sender.counter(ORRIM_COUNTER_FRAGMENTS_SENT),
                  static_cast<uint64_t>(sender.fragments_transmitted));
        EXPECT_EQ(sender.counter(ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND), 0u);
        EXPECT_EQ(sender.counter(ORRIM_COUNTER_PACKETS_ACKED),
                  static_cast<uint64_t>(sender.acks_reported));

        // A reassembled packet counts once as received, when it re-enters the
        // regular path; it cannot be stale or a duplicate there because the
        // reassembly table reaches no further back than the received table.
        const uint64_t stale = receiver.counter(ORRIM_COUNTER_PACKETS_STALE);
        const uint64_t duplicate = receiver.counter(ORRIM_COUNTER_PACKETS_DUPLICATE);
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED),
                  static_cast<uint64_t>(receiver.regular_arrived + receiver.fragmented_delivered));
        EXPECT_EQ(static_cast<uint64_t>(receiver.regular_arrived),
                  static_cast<uint64_t>(receiver.regular_delivered) + duplicate + stale);
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_INVALID), 0u);
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE), 0u);

        const uint64_t fragments_received = receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED);
        const uint64_t fragments_invalid = receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID);
        EXPECT_GE(fragments_received, static_cast<uint64_t>(receiver.fragments_of_delivered));
        EXPECT_LE(fragments_received + fragments_invalid,
                  static_cast<uint64_t>(receiver.fragments_arrived));

        const Scenario &scenario = GetParam();
        if (scenario.reorder_within_windows) {
            EXPECT_EQ(stale, 0u);
            EXPECT_EQ(fragments_invalid, 0u);
        }
        if (scenario.expect_stale) {
            EXPECT_GT(stale, 0u);
            EXPECT_GT(fragments_invalid, 0u);
        }
        if (lossless_in_order(scenario)) {
            EXPECT_EQ(duplicate, 0u);
            EXPECT_EQ(fragments_received, static_cast<uint64_t>(receiver.fragments_arrived));
        }
    }

    void expect_delivery(const Peer &sender, const Peer &receiver) {
        SCOPED_TRACE(sender.label + " to " + receiver.label);
        EXPECT_EQ(receiver.faults.count, 0) << receiver.faults.first;
        EXPECT_EQ(sender.faults.count, 0) << sender.faults.first;
        EXPECT_GT(receiver.fragmented_delivered, 0);
        if (!lossless_in_order(GetParam())) {
            return;
        }
        EXPECT_EQ(receiver.regular_delivered + receiver.fragmented_delivered, sender.sends);
        // Every send whose round trip ended before the senders fell silent.
        const int64_t round_trip = GetParam().a_to_b.latency_ms + GetParam().b_to_a.latency_ms;
        int64_t unacked = 0;
        for (int64_t i = 0; i < sender.sends; ++i) {
            if (sender.sent_ms[i] + round_trip + kTickMs <= last_send_ms_ && sender.acked[i] == 0) {
                ++unacked;
            }
        }
        EXPECT_EQ(unacked, 0);
        // Every packet was completed, so no reassembly block may be held.
        EXPECT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationBlocks));
    }

    // The loss an endpoint reports is about its own sends that were not
    // acknowledged; compare its average over the second half of the run with
    // the share of those sends that the peer never processed.
    void expect_statistics(const Peer &sender, const Peer &receiver, double loss_sum,
                           const Impairment &out, const Impairment &back) {
        SCOPED_TRACE(sender.label + " to " + receiver.label);
        const int64_t first = sender.sends / 2;
        int64_t missing = 0;
        for (int64_t i = first; i < sender.sends; ++i) {
            missing += receiver.delivered[i] == 0 ? 1 : 0;
        }
        const double observed =
            100.0 * static_cast<double>(missing) / static_cast<double>(sender.sends - first);
        ASSERT_GT(loss_samples_, 0);
        EXPECT_NEAR(loss_sum / loss_samples_, observed, 1.0);
        EXPECT_NEAR(orrim_endpoint_packet_loss(sender.endpoint), observed, 5.0);

        const int64_t round_trip = out.latency_ms + back.latency_ms;
        const int64_t spread = out.jitter_ms + back.jitter_ms;
        const auto least = static_cast<float>(round_trip - spread);
        const auto most = static_cast<float>(round_trip + spread + 2 * kTickMs);
        EXPECT_GE(orrim_endpoint_rtt_min(sender.endpoint), least - 0.01f);
        EXPECT_GE(orrim_endpoint_rtt_avg(sender.endpoint), least - 0.01f);
        EXPECT_LE(orrim_endpoint_rtt_avg(sender.endpoint), most);
        EXPECT_GE(orrim_endpoint_rtt(sender.endpoint), least - 0.01f);
        EXPECT_LE(orrim_endpoint_rtt(sender.endpoint), most);
        if (lossless_in_order(GetParam())) {
            EXPECT_NEAR(orrim_endpoint_rtt_max(sender.endpoint), least, 0.01f);
            EXPECT_NEAR(orrim_endpoint_rtt(sender.endpoint), least, 0.01f);
        }
    }

    void destroy_and_expect_balanced(Peer &peer) {
        SCOPED_TRACE(peer.label);
        EXPECT_LE(
            peer.peak_live_blocks,
            static_cast<size_t>(kCreationBlocks + peer.config.fragment_reassembly_buffer_size));
        orrim_endpoint_destroy(peer.endpoint);
        peer.endpoint = nullptr;
        EXPECT_EQ(peer.allocator.live_blocks(), 0u);
        EXPECT_EQ(peer.allocator.foreign_frees(), 0);
        EXPECT_EQ(peer.allocator.allocations(), peer.allocator.frees());
        EXPECT_EQ(RecordingAllocator::wrong_contexts(), wrong_contexts_before_);
    }

    void TearDown() override {
        for (Peer *peer : {&a_, &b_}) {
            if (peer->endpoint != nullptr) {
                orrim_endpoint_destroy(peer->endpoint);
            }
        }
    }

    Link link_{GetParam().a_to_b, GetParam().b_to_a, GetParam().seed};
    Peer a_;
    Peer b_;
    Random traffic_{GetParam().seed, kTrafficStream};
    Bytes scratch_;
    int64_t last_send_ms_ = 0;
    double loss_sum_[2] = {0, 0};
    int64_t loss_samples_ = 0;
    int wrong_contexts_before_ = 0;
};

TEST_P(EndpointLink, DeliversAcknowledgesAndAccountsAcrossSequenceWraps) {
    const Scenario &scenario = GetParam();
    run();

    expect_delivery(a_, b_);
    expect_delivery(b_, a_);
    expect_counters_agree(a_, b_);
    expect_counters_agree(b_, a_);
    if (scenario.check_statistics) {
        expect_statistics(a_, b_, loss_sum_[0], scenario.a_to_b, scenario.b_to_a);
        expect_statistics(b_, a_, loss_sum_[1], scenario.b_to_a, scenario.a_to_b);
    }
    destroy_and_expect_balanced(a_);
    destroy_and_expect_balanced(b_);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EndpointLink, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &scenario_info) {
                             return std::string(scenario_info.param.name);
                         });

}  // namespace
