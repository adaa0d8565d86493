// The update keeps running totals rather than reading every table; these
// tests hold it to the definition. The shared model (support/
// statistics_model.h, which states how close each figure must be) computes
// every figure the long way after each update while two endpoints talk
// over a lossy, reordering, duplicating link with odd times, resets,
// hostile jumps, bursts larger than the tallies follow, and long enough
// runs that the sequences wrap.

#include <gtest/gtest.h>

#include <orrim.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/link_simulator.h"
#include "support/random.h"
#include "support/statistics_model.h"
#include "support/wire_model.h"

namespace {

using orrim_test::LinkSettings;
using orrim_test::Random;
using orrim_test::StatisticsModel;
using Bytes = std::vector<uint8_t>;

// Every figure as the model makes it, or the first that stands off.
::testing::AssertionResult agrees_with(const orrim_endpoint_t *endpoint,
                                       const StatisticsModel &model) {
    const std::string disagreement = orrim_test::statistics_disagreement(endpoint, model);
    if (disagreement.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << disagreement;
}

// The ack bits of an outgoing header, and the packets an incoming header
// may acknowledge, as the tables tell them: the masks the endpoint keeps
// must say the same.
void expect_masks_match_tables(orrim_endpoint_t *endpoint) {
    if (endpoint->received_packets->num_entries >= 32) {
        uint16_t ack = 0;
        uint32_t ack_bits = 0;
        orrim_sequence_buffer_generate_ack_bits(endpoint->received_packets, &ack, &ack_bits);
        EXPECT_EQ(endpoint->internal.recent_received, ack_bits) << "ack " << ack;
    }
    if (endpoint->sent_packets->num_entries >= 64) {
        uint64_t unacked = 0;
        for (int behind = 0; behind < 64; ++behind) {
            const auto *entry = static_cast<const orrim_sent_packet_data_t *>(
                orrim_sequence_buffer_find(endpoint->sent_packets,
                                           static_cast<uint16_t>(endpoint->sequence - 1 - behind)));
            if (entry != nullptr && entry->acked == 0) {
                unacked |= uint64_t{1} << behind;
            }
        }
        EXPECT_EQ(endpoint->internal.recent_unacked, unacked);
    }
}

// A lone last fragment of a packet far ahead or a little behind: it opens a
// reassembly entry and moves the received-packets buffer on without
// recording anything.
Bytes stray_fragment(uint16_t sequence) {
    return orrim_test::wire_model::fragment_datagram(sequence, 1, 2, Bytes(10, 0x33));
}

struct Traffic {
    const char *name;
    int table_size;    // both packet buffers
    int history_size;  // the RTT history
    LinkSettings link;
    int most_sends_per_tick;
    double burst_percent;      // a tick of 20 to 40 sends, more than the tallies follow
    double time_back_percent;  // an update whose time goes back
    double long_pause_percent;
    double hostile_percent;  // a datagram far ahead of or just behind the newest
    double reset_percent;
    int ticks;
    bool must_wrap = false;  // a side sends 65 536 packets or more without a reset
    uint64_t seeds = 3;
};

std::ostream &operator<<(std::ostream &out, const Traffic &traffic) { return out << traffic.name; }

LinkSettings lossy_link() {
    LinkSettings link;
    link.loss_percent = 15;
    link.latency_ns = orrim_test::ns_from_ms(40);
    link.jitter_ns = orrim_test::ns_from_ms(30);
    link.duplicate_percent = 3;
    link.reorder_percent = 5;
    link.reorder_delay_ns = orrim_test::ns_from_ms(2500);
    return link;
}

LinkSettings clean_link() {
    LinkSettings link;
    link.latency_ns = orrim_test::ns_from_ms(20);
    return link;
}

// What one side sent, processed and had acknowledged, for runs without
// resets or hostile datagrams, after which a sequence may stand for another
// packet than the one remembered. Every payload begins with a number of its
// own, so that a copy processed twice, an acknowledgement of a packet the
// peer never processed or one reported twice, and an RTT sample taken from
// another packet's entry each show.
struct Accounting {
    std::vector<uint64_t> id_of_sequence = std::vector<uint64_t>(65536);
    std::vector<double> time_of_sequence = std::vector<double>(65536);
    std::unordered_set<uint64_t> processed;  // payloads of the peer
    std::unordered_set<uint64_t> acked;      // payloads of this side

    static uint64_t id_in(const Bytes &payload) {
        uint64_t id = 0;
        std::memcpy(&id, payload.data(), sizeof id);
        return id;
    }
};

constexpr int kIdBytes = sizeof(uint64_t);

// One side: its endpoint, its clock, its model.
struct Side {
    explicit Side(const Traffic &traffic, double start)
        : harness(
              [&](orrim_config_t &config) {
                  config.sent_packets_buffer_size = traffic.table_size;
                  config.received_packets_buffer_size = traffic.table_size;
                  config.rtt_history_size = traffic.history_size;
                  config.max_packet_size = 4000;
                  config.ack_buffer_size = 4096;
              },
              start),
          time(start) {}

    orrim_test::EndpointHarness harness;
    double time;
    StatisticsModel model;
    Accounting accounting;
};

// Each payload processed since the last look is new to the receiver.
void expect_processed_once(Side &receiver) {
    for (const orrim_test::Captured &payload : receiver.harness.processed) {
        ASSERT_GE(payload.bytes.size(), static_cast<size_t>(kIdBytes));
        EXPECT_TRUE(receiver.accounting.processed.insert(Accounting::id_in(payload.bytes)).second)
            << "packet " << payload.sequence << " processed twice";
    }
    receiver.harness.processed.clear();
}

// Each acknowledgement reported since the last look names a packet the peer
// processed, for the first time, and its RTT sample is that packet's.
void expect_acks_exact(Side &sender, const Side &peer) {
    orrim_endpoint_t *endpoint = sender.harness.endpoint;
    const std::vector<uint16_t> acks = sender.harness.acks();
    std::vector<bool> sample_checked(static_cast<size_t>(endpoint->config.rtt_history_size));
    for (auto ack = acks.rbegin(); ack != acks.rend(); ++ack) {
        const uint64_t id = sender.accounting.id_of_sequence[*ack];
        EXPECT_EQ(peer.accounting.processed.count(id), 1u) << "ack " << *ack << " never processed";
        EXPECT_TRUE(sender.accounting.acked.insert(id).second)
            << "ack " << *ack << " reported twice";
        // The last acknowledgement of a history slot left its sample there.
        const auto slot = static_cast<size_t>(*ack % endpoint->config.rtt_history_size);
        if (!sample_checked[slot]) {
            sample_checked[slot] = true;
            const float sample =
                static_cast<float>(endpoint->time - sender.accounting.time_of_sequence[*ack]) *
                1000.0f;
            EXPECT_EQ(endpoint->rtt_history_buffer[slot], sample) << "ack " << *ack;
        }
    }
    orrim_endpoint_clear_acks(endpoint);
}

class TallyAgainstDefinition : public ::testing::TestWithParam<Traffic> {};

TEST_P(TallyAgainstDefinition, EveryFigureAsTheFullPassMakesIt) {
    const Traffic &traffic = GetParam();
    for (uint64_t seed = 1; seed <= traffic.seeds; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Random random(seed, 7);
        orrim_test::SimulatedLink link(traffic.link, traffic.link, seed);
        Side sides[2] = {Side(traffic, 1000.0), Side(traffic, 1000.0)};
        int64_t sends_since_reset[2] = {0, 0};
        int64_t most_sends_without_reset = 0;
        int64_t now_ns = 0;
        Bytes payload(3000, 0x5A);
        uint64_t next_id = 1;
        const bool exact = traffic.reset_percent == 0 && traffic.hostile_percent == 0;
        for (int tick = 0; tick < traffic.ticks; ++tick) {
            now_ns += orrim_test::ns_from_ms(1000.0 / 60);
            for (int s = 0; s < 2; ++s) {
                Side &side = sides[s];
                orrim_endpoint_t *endpoint = side.harness.endpoint;
                if (random.percent(traffic.reset_percent)) {
                    orrim_endpoint_reset(endpoint);
                    sends_since_reset[s] = 0;
                }
                double step = 1.0 / 60 * (0.5 + random.uniform());
                if (random.percent(traffic.time_back_percent)) {
                    step = -random.uniform() * 3;
                } else if (random.percent(traffic.long_pause_percent)) {
                    step = 300 + random.uniform() * 300;
                }
                side.time += step;
                orrim_endpoint_update(endpoint, side.time);
                side.model.update(endpoint);
                ASSERT_TRUE(agrees_with(endpoint, side.model)) << "side " << s << ", tick " << tick;
                int sends = static_cast<int>(random.between(0, traffic.most_sends_per_tick));
                if (random.percent(traffic.burst_percent)) {
                    sends = static_cast<int>(random.between(20, 40));
                }
                sends_since_reset[s] += sends;
                most_sends_without_reset = std::max(most_sends_without_reset, sends_since_reset[s]);
                for (int i = 0; i < sends; ++i) {
                    const int bytes =
                        random.one_in(50) ? 3000 : static_cast<int>(random.between(kIdBytes, 200));
                    const uint64_t id = next_id++;
                    std::memcpy(payload.data(), &id, sizeof id);
                    side.accounting.id_of_sequence[endpoint->sequence] = id;
                    side.accounting.time_of_sequence[endpoint->sequence] = endpoint->time;
                    side.harness.sent.clear();
                    orrim_endpoint_send_packet(endpoint, payload.data(), bytes);
                    for (const orrim_test::Captured &datagram : side.harness.sent) {
                        link.from(s).offer(datagram.bytes.data(),
                                           static_cast<int>(datagram.bytes.size()), now_ns);
                    }
                }
                if (random.percent(traffic.hostile_percent)) {
                    const uint16_t newest = endpoint->received_packets->sequence;
                    const auto sequence = static_cast<uint16_t>(
                        random.one_in(2) ? newest + random.between(1, 32000)
                                         : newest - random.between(1, traffic.table_size));
                    const Bytes datagram = random.one_in(2)
                                               ? orrim_test::regular_datagram(sequence, 0, 0)
                                               : stray_fragment(sequence);
                    orrim_endpoint_receive_packet(endpoint, datagram.data(),
                                                  static_cast<int>(datagram.size()));
                }
                expect_masks_match_tables(endpoint);
                orrim_endpoint_clear_acks(endpoint);
                side.harness.processed.clear();
                side.harness.transmit_pointers.clear();
            }
            for (int s = 0; s < 2; ++s) {
                orrim_endpoint_t *peer = sides[1 - s].harness.endpoint;
                link.from(s).deliver_due(now_ns, [&](const Bytes &datagram) {
                    orrim_endpoint_receive_packet(peer, datagram.data(),
                                                  static_cast<int>(datagram.size()));
                });
                if (exact) {
                    ASSERT_NO_FATAL_FAILURE(expect_processed_once(sides[1 - s]))
                        << "side " << 1 - s << ", tick " << tick;
                }
            }
            for (int s = 0; exact && s < 2; ++s) {
                SCOPED_TRACE(::testing::Message() << "side " << s << ", tick " << tick);
                expect_acks_exact(sides[s], sides[1 - s]);
            }
        }
        if (traffic.must_wrap) {
            EXPECT_GT(most_sends_without_reset, 65536 + traffic.table_size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, TallyAgainstDefinition,
    ::testing::Values(
        // A game's link at the default sizes, with every odd event now and
        // then.
        Traffic{"default_sizes_lossy", 256, 512, lossy_link(), 4, 0.5, 0.3, 0.1, 0.5, 0.02, 15000},
        // Long enough without a reset for the sequences to wrap round.
        Traffic{"default_sizes_wrapping", 256, 512, lossy_link(), 4, 0.2, 0.1, 0, 0, 0, 40000, true,
                1},
        // A clean link: the tallies' usual path, without a recount.
        Traffic{"default_sizes_clean", 256, 512, clean_link(), 2, 0, 0, 0, 0, 0, 5000},
        // The smallest tables the tallies follow, a history whose last
        // block is short, and traffic faster than the tables.
        Traffic{"small_tables", 32, 100, lossy_link(), 12, 2, 0.5, 0.2, 1, 0.05, 8000},
        // Tables of other sizes, counted in full at every update.
        Traffic{"odd_sizes", 100, 77, lossy_link(), 3, 0.5, 0.5, 0.2, 1, 0.05, 4000},
        // Sizes that do not divide 65536, across the wrap: slots past it
        // that would once have been those of packets just before it.
        Traffic{"sequences_wrap_33", 33, 100, lossy_link(), 12, 0.2, 0.1, 0, 0, 0, 14000, true, 1},
        Traffic{"sequences_wrap_65", 65, 77, lossy_link(), 12, 0.2, 0.1, 0, 0, 0, 14000, true, 1},
        Traffic{"sequences_wrap_200", 200, 512, lossy_link(), 12, 0.2, 0.1, 0, 0, 0, 14000, true,
                1},
        Traffic{"sequences_wrap_255", 255, 512, lossy_link(), 12, 0.2, 0.1, 0, 0, 0, 14000, true,
                1},
        Traffic{"sequences_wrap_257", 257, 100, lossy_link(), 12, 0.2, 0.1, 0, 0, 0, 14000, true,
                1},
        Traffic{"sequences_wrap_4095", 4095, 512, lossy_link(), 12, 0.2, 0.1, 0, 0, 0, 14000, true,
                1}),
    [](const ::testing::TestParamInfo<Traffic> &param) { return param.param.name; });

// Sequences that jump round the sequence space between two updates: each
// past the newest, by whole packets or by fragments that start packets,
// which move the window without being counted as received packets.
struct Jumps {
    const char *name;
    bool fragments;
    std::vector<int> steps;
};

std::ostream &operator<<(std::ostream &out, const Jumps &jumps) { return out << jumps.name; }

class JumpsRoundTheSequenceSpace : public ::testing::TestWithParam<Jumps> {};

// The window comes round to about where it stood: the tally must not take
// that for a window that barely moved.
TEST_P(JumpsRoundTheSequenceSpace, AreCountedAgain) {
    const Jumps &jumps = GetParam();
    orrim_test::EndpointHarness harness({}, 10.0);
    orrim_endpoint_t *endpoint = harness.endpoint;
    StatisticsModel model;
    double time = 10.0;
    const Bytes payload(100, 1);
    const auto receive = [&](uint16_t sequence) {
        harness.receive(orrim_test::regular_datagram(sequence, 0, 0, payload));
    };
    // Fragment 1 of 3, which starts the packet's reassembly.
    const auto receive_fragment = [&](uint16_t sequence) {
        harness.receive(orrim_test::wire_model::fragment_datagram(
            sequence, 1, 3, Bytes(static_cast<size_t>(endpoint->config.fragment_size), 7)));
    };
    for (int i = 0; i < 600; ++i) {
        time += 0.01;
        orrim_endpoint_update(endpoint, time);
        model.update(endpoint);
        receive(static_cast<uint16_t>(i));
    }
    for (const int step : jumps.steps) {
        const auto sequence =
            static_cast<uint16_t>(endpoint->received_packets->sequence - 1 + step);
        if (jumps.fragments) {
            receive_fragment(sequence);
        } else {
            receive(sequence);
        }
    }
    for (int i = 0; i < 400; ++i) {
        time += 0.01;
        orrim_endpoint_update(endpoint, time);
        model.update(endpoint);
        ASSERT_TRUE(agrees_with(endpoint, model)) << "update " << i;
        receive(endpoint->received_packets->sequence);
    }
}

INSTANTIATE_TEST_SUITE_P(Jumps, JumpsRoundTheSequenceSpace,
                         ::testing::Values(
                             // By nearly half the sequence space, three times.
                             Jumps{"packets_by_half_the_space", false, {32000, 32000, 1537}},
                             Jumps{"fragments_by_half_the_space", true, {32000, 32000, 1537}},
                             // By 16, short enough for the front slots each, more often than the
                             // tally follows between two updates.
                             Jumps{"packets_by_sixteen", false, std::vector<int>(4096, 16)},
                             Jumps{"fragments_by_sixteen", true, std::vector<int>(4096, 16)}),
                         [](const ::testing::TestParamInfo<Jumps> &param) {
                             return param.param.name;
                         });

// A late packet's time is kept apart until the window leaves it; one that
// the table lost in a jump between updates that counted the table anew
// must not lend its time to the same sequence received again.
TEST(TallyAgainstDefinition, LatePacketReceivedAgainAfterARecountHasItsNewTime) {
    orrim_test::EndpointHarness harness(
        [](orrim_config_t &config) { config.received_packets_buffer_size = 128; });
    orrim_endpoint_t *endpoint = harness.endpoint;
    StatisticsModel model;
    const auto receive = [&](uint16_t sequence) {
        harness.receive(orrim_test::regular_datagram(sequence, 0, 0, Bytes(20, 1)));
    };
    for (uint16_t sequence : {17, 16, 30000, 60000, 100}) {
        receive(sequence);
    }
    orrim_endpoint_update(endpoint, 4.0);
    model.update(endpoint);
    ASSERT_TRUE(agrees_with(endpoint, model));
    receive(16);
    ASSERT_EQ(harness.processed.size(), 6u);
    orrim_endpoint_update(endpoint, 6.0);
    model.update(endpoint);
    EXPECT_TRUE(agrees_with(endpoint, model));
    EXPECT_EQ(endpoint->received_bandwidth_kbps, 0.0f);
}

// A caller who writes the tables directly says so, and the next update
// counts them anew.
TEST(TallyAgainstDefinition, TablesWrittenByHandAreCountedAgain) {
    orrim_test::EndpointHarness harness({}, 10.0);
    orrim_endpoint_t *endpoint = harness.endpoint;
    StatisticsModel model;
    orrim_endpoint_update(endpoint, 10.0);
    model.update(endpoint);
    for (int i = 0; i < 400; ++i) {
        auto *entry = static_cast<orrim_sent_packet_data_t *>(
            orrim_sequence_buffer_insert(endpoint->sent_packets, static_cast<uint16_t>(i)));
        entry->time = 10.0 - (400 - i) * 0.01;
        entry->acked = i % 3 != 0 ? 1u : 0u;
        entry->packet_bytes = 100u + static_cast<uint32_t>(i);
        auto *received = static_cast<orrim_received_packet_data_t *>(
            orrim_sequence_buffer_insert(endpoint->received_packets, static_cast<uint16_t>(i)));
        received->time = 10.0 - (400 - i) * 0.02;
        received->packet_bytes = 50;
    }
    for (int i = 0; i < endpoint->config.rtt_history_size; ++i) {
        endpoint->rtt_history_buffer[i] = 30.0f + static_cast<float>(i % 7);
    }
    orrim_endpoint_tables_changed(endpoint);
    expect_masks_match_tables(endpoint);
    for (int update = 0; update < 3; ++update) {
        orrim_endpoint_update(endpoint, 10.0 + update);
        model.update(endpoint);
        ASSERT_TRUE(agrees_with(endpoint, model)) << "update " << update;
    }
    EXPECT_GT(endpoint->packet_loss, 0.0f);
    EXPECT_GT(endpoint->rtt_avg, 30.0f);
}

}  // namespace
