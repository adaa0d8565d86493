// The update keeps running totals rather than reading every table; these
// tests hold it to the definition. A model computes every figure the long
// way after each update (the two passes over the RTT history, the windows
// of both packet buffers read entry by entry, the smoothing of its own
// stored values) while two endpoints talk over a lossy, reordering,
// duplicating link with odd times, resets, hostile jumps, bursts larger
// than the tallies follow, and long enough runs that the sequences wrap.
//
// Packet loss and the three bandwidths must be the model's to the bit. The
// RTT minimum and maximum likewise; the average and the two jitter figures
// taken from it come from fixed-point sums of 1/4096 ms per sample, so they
// may stand off the exact figures by the rounding of each sample, 1/4096
// ms, plus a float's rounding; while the history holds a sample of 2^18 ms
// or more they come from float sums, within 1e-5 of the largest sample.

#include <gtest/gtest.h>

#include <orrim.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/link_simulator.h"
#include "support/random.h"
#include "wire/fragment_header.h"

namespace {

using orrim_test::LinkSettings;
using orrim_test::Random;
using Bytes = std::vector<uint8_t>;

float smoothed(float stored, float value, float factor) {
    if (std::fabs(static_cast<double>(stored - value)) > 0.00001) {
        return (value - stored) * factor + stored;
    }
    return value;
}

// A bandwidth window as the definition reads it: its bytes, and the times
// of its entries, of which the earliest and the latest make the span.
struct Span {
    uint64_t bytes = 0;
    std::vector<double> times;
    void add(double time, uint64_t packet_bytes) {
        bytes += packet_bytes;
        times.push_back(time);
    }
    // The earliest starts from the largest float, the latest from 0.
    double earliest() const {
        return std::min(static_cast<double>(FLT_MAX),
                        *std::min_element(times.begin(), times.end()));
    }
    double latest() const { return std::max(0.0, *std::max_element(times.begin(), times.end())); }
    bool has_rate() const {
        return !times.empty() && earliest() != static_cast<double>(FLT_MAX) &&
               latest() > earliest();
    }
    float kbps() const {
        return static_cast<float>(static_cast<double>(bytes) * 0.008 / (latest() - earliest()));
    }
};

struct RttFigures {
    float min = 0, max = 0, avg = 0, jitter_avg = 0, jitter_max = 0, jitter_stddev = 0;
    double largest_sample = 0;
};

// The valid samples of the history: not negative, not NaN.
std::vector<double> samples_of(const orrim_endpoint_t *endpoint) {
    std::vector<double> samples;
    const float *history = endpoint->rtt_history_buffer;
    for (int i = 0; i < endpoint->config.rtt_history_size; ++i) {
        if (history[i] >= 0.0f) {
            samples.push_back(history[i]);
        }
    }
    return samples;
}

// The definition, pass by pass, in double precision.
RttFigures rtt_by_definition(const orrim_endpoint_t *endpoint) {
    const std::vector<double> samples = samples_of(endpoint);
    RttFigures figures;
    if (samples.empty()) {
        return figures;
    }
    const auto count = static_cast<double>(samples.size());
    const double min = std::min(10000.0, *std::min_element(samples.begin(), samples.end()));
    const double max = std::max(0.0, *std::max_element(samples.begin(), samples.end()));
    figures.min = min == 10000.0 ? 0.0f : static_cast<float>(min);
    figures.max = static_cast<float>(max);
    figures.largest_sample = max;
    double sum = 0;
    for (double v : samples) {
        sum += v;
    }
    const double avg = sum / count;
    figures.avg = static_cast<float>(avg);
    double above_min = 0;
    double above_min_max = 0;
    double squares = 0;
    for (double v : samples) {
        above_min += v - figures.min;
        above_min_max = std::max(above_min_max, v - figures.min);
        squares += (v - avg) * (v - avg);
    }
    figures.jitter_avg = static_cast<float>(above_min / count);
    figures.jitter_max = static_cast<float>(above_min_max);
    figures.jitter_stddev = static_cast<float>(std::sqrt(squares / count));
    return figures;
}

// Every entry in the older half of the S sequences before the buffer's.
template <typename Entry, typename Visit>
void visit_window(const orrim_sequence_buffer_t *buffer, Visit visit) {
    const int size = buffer->num_entries;
    if (size < 2) {
        return;
    }
    for (int i = 0; i < size / 2; ++i) {
        const auto sequence = static_cast<uint16_t>(buffer->sequence - size + i);
        const void *entry =
            orrim_sequence_buffer_find(const_cast<orrim_sequence_buffer_t *>(buffer), sequence);
        if (entry != nullptr) {
            visit(*static_cast<const Entry *>(entry));
        }
    }
}

// The stored figures of one endpoint as the definition makes them, update
// after update.
class StatisticsModel {
public:
    void update(const orrim_endpoint_t *endpoint) {
        const orrim_config_t &config = endpoint->config;
        Span all;
        Span acked;
        Span unacked;
        visit_window<orrim_sent_packet_data_t>(
            endpoint->sent_packets, [&](const orrim_sent_packet_data_t &entry) {
                all.add(entry.time, entry.packet_bytes);
                (entry.acked != 0 ? acked : unacked).add(entry.time, entry.packet_bytes);
            });
        const auto sent = static_cast<int>(all.times.size());
        const auto dropped = static_cast<int>(unacked.times.size());
        Span received;
        visit_window<orrim_received_packet_data_t>(endpoint->received_packets,
                                                   [&](const orrim_received_packet_data_t &entry) {
                                                       received.add(entry.time, entry.packet_bytes);
                                                   });
        packet_loss =
            sent == 0 ? 0.0f
                      : smoothed(packet_loss,
                                 static_cast<float>(dropped) * 100.0f / static_cast<float>(sent),
                                 config.packet_loss_smoothing_factor);
        smooth(&sent_kbps, all, config.bandwidth_smoothing_factor);
        smooth(&received_kbps, received, config.bandwidth_smoothing_factor);
        smooth(&acked_kbps, acked, config.bandwidth_smoothing_factor);
        rtt = rtt_by_definition(endpoint);
    }

    float packet_loss = 0, sent_kbps = 0, received_kbps = 0, acked_kbps = 0;
    RttFigures rtt;

private:
    static void smooth(float *stored, const Span &span, float factor) {
        if (span.has_rate()) {
            *stored = smoothed(*stored, span.kbps(), factor);
        }
    }
};

// How far the endpoint's RTT figure may stand off the exact one.
double rtt_tolerance(const RttFigures &exact, double value) {
    const double rounding = 1.0 / 4096 + 1e-6 * std::fabs(value);
    return exact.largest_sample >= 262144.0 ? rounding + 1e-5 * exact.largest_sample : rounding;
}

// Bit for bit where the figures are exact, within the stated tolerance for
// the RTT average and the figures taken from it. Returns whether they agree.
bool agrees_with(const orrim_endpoint_t *endpoint, const StatisticsModel &model) {
    float sent = 0;
    float received = 0;
    float acked = 0;
    orrim_endpoint_bandwidth(const_cast<orrim_endpoint_t *>(endpoint), &sent, &received, &acked);
    EXPECT_EQ(endpoint->packet_loss, model.packet_loss);
    EXPECT_EQ(sent, model.sent_kbps);
    EXPECT_EQ(received, model.received_kbps);
    EXPECT_EQ(acked, model.acked_kbps);
    const RttFigures &rtt = model.rtt;
    EXPECT_EQ(endpoint->rtt_min, rtt.min);
    EXPECT_EQ(endpoint->rtt_max, rtt.max);
    EXPECT_NEAR(endpoint->rtt_avg, rtt.avg, rtt_tolerance(rtt, rtt.avg));
    EXPECT_NEAR(endpoint->jitter_avg_vs_min_rtt, rtt.jitter_avg, rtt_tolerance(rtt, rtt.avg));
    EXPECT_NEAR(endpoint->jitter_max_vs_min_rtt, rtt.jitter_max, rtt_tolerance(rtt, rtt.max));
    EXPECT_NEAR(endpoint->jitter_stddev_vs_avg_rtt, rtt.jitter_stddev, rtt_tolerance(rtt, rtt.avg));
    return !::testing::Test::HasFailure();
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
    Bytes datagram(ORRIM_FRAGMENT_HEADER_BYTES + 10, 0x33);
    orrim::detail::write_fragment_header(datagram.data(), sequence, 1, 2);
    return datagram;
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
};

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
        const Bytes payload(3000, 0x5A);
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
                if (!agrees_with(endpoint, side.model)) {
                    FAIL() << "side " << s << ", tick " << tick;
                }
                int sends = static_cast<int>(random.between(0, traffic.most_sends_per_tick));
                if (random.percent(traffic.burst_percent)) {
                    sends = static_cast<int>(random.between(20, 40));
                }
                sends_since_reset[s] += sends;
                most_sends_without_reset = std::max(most_sends_without_reset, sends_since_reset[s]);
                for (int i = 0; i < sends; ++i) {
                    const int bytes =
                        random.one_in(50) ? 3000 : static_cast<int>(random.between(0, 200));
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
        Traffic{"odd_sizes", 100, 77, lossy_link(), 3, 0.5, 0.5, 0.2, 1, 0.05, 4000}),
    [](const ::testing::TestParamInfo<Traffic> &param) { return param.param.name; });

// A peer whose sequences jump by nearly half the sequence space, three
// times between two updates, brings the window round to where it stood: the
// tally must not take that for a window that barely moved.
TEST(TallyAgainstDefinition, JumpsRoundTheSequenceSpaceAreCountedAgain) {
    orrim_test::EndpointHarness harness({}, 10.0);
    orrim_endpoint_t *endpoint = harness.endpoint;
    StatisticsModel model;
    double time = 10.0;
    const Bytes payload(100, 1);
    const auto receive = [&](uint16_t sequence) {
        const Bytes datagram = orrim_test::regular_datagram(sequence, 0, 0, payload);
        harness.receive(datagram);
    };
    for (int i = 0; i < 600; ++i) {
        time += 0.01;
        orrim_endpoint_update(endpoint, time);
        model.update(endpoint);
        receive(static_cast<uint16_t>(i));
    }
    for (const int step : {32000, 32000, 1537}) {
        receive(static_cast<uint16_t>(endpoint->received_packets->sequence - 1 + step));
    }
    for (int i = 0; i < 400; ++i) {
        time += 0.01;
        orrim_endpoint_update(endpoint, time);
        model.update(endpoint);
        ASSERT_TRUE(agrees_with(endpoint, model)) << "update " << i;
        receive(endpoint->received_packets->sequence);
    }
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
