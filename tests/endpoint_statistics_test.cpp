// The statistics update: RTT figures and jitter from the RTT history, packet
// loss from the older half of the sent-packets window, and the sent,
// received and acknowledged bandwidth.

#include <gtest/gtest.h>

#include <orrim.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/endpoint_harness.h"

namespace {

using orrim_test::Bytes;
using orrim_test::EndpointHarness;

// One row for fill_sent_packets. Times are in seconds, and packet_bytes is stored as given, with
// no overhead added, so the expected bandwidths follow directly from these values.
struct SentEntry {
    uint16_t sequence;
    double time;
    uint32_t packet_bytes;
    bool acked;
};

// Writes entries straight into the sent-packets buffer, then moves the
// buffer's sequence to `next_sequence` without inserting anything more, so
// that the window is next_sequence - 256 to next_sequence - 129 with the
// default size.
void fill_sent_packets(orrim_endpoint_t *endpoint, const std::vector<SentEntry> &entries,
                       uint16_t next_sequence = 256) {
    for (const SentEntry &entry : entries) {
        auto *data = static_cast<orrim_sent_packet_data_t *>(
            orrim_sequence_buffer_insert(endpoint->sent_packets, entry.sequence));
        // The assertion leaves this helper but not the calling test, which goes on with a partly
        // filled buffer and a recorded failure.
        ASSERT_NE(data, nullptr) << "sequence " << entry.sequence;
        data->time = entry.time;
        data->packet_bytes = entry.packet_bytes;
        data->acked = entry.acked ? 1 : 0;
    }
    // The buffer's sequence is one past the newest, hence the - 1; the cast lets a next_sequence
    // of 0 wrap to 65535. With the default of 256 the window is sequences 0 to 127.
    orrim_sequence_buffer_advance(endpoint->sent_packets, static_cast<uint16_t>(next_sequence - 1));
    // The table was written behind the endpoint's back. The tests make this call after such writes
    // and before the next update computes from the tables.
    orrim_endpoint_tables_changed(endpoint);
}

// Sets the acknowledged flag without any ack arriving, so no RTT sample or counter is involved.
// The sequence must still be held by the buffer; one that was never sent or has been overwritten
// fails the assertion.
void mark_acked(orrim_endpoint_t *endpoint, uint16_t sequence, bool acked) {
    auto *data = static_cast<orrim_sent_packet_data_t *>(
        orrim_sequence_buffer_find(endpoint->sent_packets, sequence));
    ASSERT_NE(data, nullptr) << "sequence " << sequence;
    data->acked = acked ? 1 : 0;
    orrim_endpoint_tables_changed(endpoint);
}

struct Bandwidth {
    float sent;
    float received;
    float acked;
};

Bandwidth bandwidth(orrim_endpoint_t *endpoint) {
    // Value-initialised, so the figures start at 0 before the endpoint fills them in through the
    // pointers.
    Bandwidth b{};
    orrim_endpoint_bandwidth(endpoint, &b.sent, &b.received, &b.acked);
    return b;
}

// A stored value smoothed towards a new one that is more than 1e-5 away.
float smoothed_from(float stored, float value, float factor) {
    // From 7 towards 16 with a factor of 0.1 this gives 9 * 0.1 + 7 = 7.9.
    return (value - stored) * factor + stored;
}

// Bytes times 8 bits over 1000 is the factor 0.008: 1000 bytes in half a second are 16 kbps.
float kbps(double bytes, double seconds) { return static_cast<float>(bytes * 0.008 / seconds); }

// ---------------------------------------------------------------------------
// A fresh endpoint, and what an update leaves alone

TEST(EndpointUpdate, FreshEndpointHasNothingToReport) {
    EndpointHarness harness;
    orrim_endpoint_t *endpoint = harness.endpoint;
    endpoint->rtt = 42.0f;  // the smoothed rtt is not the update's to change

    orrim_endpoint_update(endpoint, 1.0);

    EXPECT_EQ(endpoint->time, 1.0);
    EXPECT_EQ(orrim_endpoint_rtt_min(endpoint), 0.0f);
    EXPECT_EQ(orrim_endpoint_rtt_max(endpoint), 0.0f);
    EXPECT_EQ(orrim_endpoint_rtt_avg(endpoint), 0.0f);
    EXPECT_EQ(orrim_endpoint_jitter_avg_vs_min_rtt(endpoint), 0.0f);
    EXPECT_EQ(orrim_endpoint_jitter_max_vs_min_rtt(endpoint), 0.0f);
    EXPECT_EQ(orrim_endpoint_jitter_stddev_vs_avg_rtt(endpoint), 0.0f);
    EXPECT_EQ(orrim_endpoint_packet_loss(endpoint), 0.0f);
    const Bandwidth b = bandwidth(endpoint);
    EXPECT_EQ(b.sent, 0.0f);
    EXPECT_EQ(b.received, 0.0f);
    EXPECT_EQ(b.acked, 0.0f);
    EXPECT_EQ(orrim_endpoint_rtt(endpoint), 42.0f);
    // The count is read after the update, so an allocation made by the update would show up here
    // along with those of creation.
    EXPECT_EQ(harness.allocator.allocations(), 13);

    // Any time is taken, an earlier one too.
    orrim_endpoint_update(endpoint, 0.25);
    EXPECT_EQ(endpoint->time, 0.25);
}

TEST(EndpointUpdate, ChangesNoBufferCounterOrAck) {
    EndpointHarness a;
    EndpointHarness b;
    // 300 rounds exceed the 256 entries of the default buffers, so slots have been reused by the
    // time the snapshots are taken.
    for (int i = 0; i < 300; ++i) {
        orrim_endpoint_update(a.endpoint, 0.01 * i);
        a.send(Bytes(30, 1));
        // Every third packet of a is dropped, which leaves a mix of acknowledged and
        // unacknowledged entries. The clear below discards the dropped datagram, so that it is not
        // delivered in the next round.
        if (i % 3 != 0) {
            a.deliver_to(b);
        }
        a.sent.clear();
        b.send(Bytes(30, 2));
        b.deliver_to(a);
    }
    orrim_endpoint_t *endpoint = a.endpoint;
    const std::vector<uint64_t> counters(endpoint->counters,
                                         endpoint->counters + ORRIM_COUNTER_COUNT);
    const std::vector<uint16_t> acks = a.acks();
    const float rtt = orrim_endpoint_rtt(endpoint);
    // Copies the entry data, the sequence word of each slot at four bytes apiece, and the buffer's
    // own sequence as two bytes. Comparing two copies therefore reveals a changed entry, an
    // emptied slot or a moved window alike.
    auto snapshot = [](const orrim_sequence_buffer_t *buffer) {
        const auto *data = buffer->entry_data;
        std::vector<uint8_t> bytes(data, data + buffer->num_entries * buffer->entry_stride);
        const auto *words = reinterpret_cast<const uint8_t *>(buffer->entry_sequence);
        bytes.insert(bytes.end(), words, words + buffer->num_entries * 4);
        bytes.push_back(static_cast<uint8_t>(buffer->sequence));
        bytes.push_back(static_cast<uint8_t>(buffer->sequence >> 8));
        return bytes;
    };
    const auto sent_before = snapshot(endpoint->sent_packets);
    const auto received_before = snapshot(endpoint->received_packets);
    const uint16_t sequence = orrim_endpoint_next_packet_sequence(endpoint);

    // Two updates at different times, because the second one starts from figures that the first
    // has already stored.
    orrim_endpoint_update(endpoint, 10.0);
    orrim_endpoint_update(endpoint, 11.0);

    EXPECT_EQ(std::vector<uint64_t>(endpoint->counters, endpoint->counters + ORRIM_COUNTER_COUNT),
              counters);
    EXPECT_EQ(a.acks(), acks);
    EXPECT_EQ(orrim_endpoint_rtt(endpoint), rtt);
    EXPECT_EQ(snapshot(endpoint->sent_packets), sent_before);
    EXPECT_EQ(snapshot(endpoint->received_packets), received_before);
    EXPECT_EQ(orrim_endpoint_next_packet_sequence(endpoint), sequence);
}

// The time alone: stamped into the next entries as an update's would be,
// with every statistic left as the last update computed it, and a time
// that is not finite refused as an update refuses it.
TEST(EndpointUpdate, SetTimeStampsTheEntriesAndComputesNoStatistic) {
    EndpointHarness a;
    EndpointHarness b;
    // 200 sends put sequences 0 to 71 into the older half of the window, so that the bandwidth
    // figures have something to be computed from.
    for (int i = 0; i < 200; ++i) {
        orrim_endpoint_update(a.endpoint, 0.01 * i);
        a.send(Bytes(30, 1));
        a.deliver_to(b);
        b.send(Bytes(30, 2));
        b.deliver_to(a);
    }
    orrim_endpoint_t *endpoint = a.endpoint;
    // The figures are compared as one list. Position 5 is the sent bandwidth, which the assertion
    // below requires to be above 0.
    const auto figures = [endpoint] {
        Bandwidth bandwidth{};
        orrim_endpoint_bandwidth(endpoint, &bandwidth.sent, &bandwidth.received, &bandwidth.acked);
        return std::vector<float>{orrim_endpoint_rtt_min(endpoint),
                                  orrim_endpoint_rtt_max(endpoint),
                                  orrim_endpoint_rtt_avg(endpoint),
                                  orrim_endpoint_jitter_stddev_vs_avg_rtt(endpoint),
                                  orrim_endpoint_packet_loss(endpoint),
                                  bandwidth.sent,
                                  bandwidth.received,
                                  bandwidth.acked};
    };
    const std::vector<float> before = figures();
    ASSERT_GT(before[5], 0.0F);

    orrim_endpoint_set_time(endpoint, 7.5);
    // Read before the send, since the send moves it on and the entry is looked up by the old
    // value.
    const uint16_t sequence = orrim_endpoint_next_packet_sequence(endpoint);
    a.send(Bytes(30, 3));
    // NaN must leave the time at 7.5; the send before it has already been stamped with that value.
    orrim_endpoint_set_time(endpoint, std::nan(""));

    EXPECT_EQ(endpoint->time, 7.5);
    const auto *entry = static_cast<const orrim_sent_packet_data_t *>(
        orrim_sequence_buffer_find(endpoint->sent_packets, sequence));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->time, 7.5);
    EXPECT_EQ(figures(), before);
    // An update at the unchanged time does move at least one figure, which shows that the equality
    // above was not due to figures that had already settled.
    orrim_endpoint_update(endpoint, 7.5);
    EXPECT_NE(figures(), before);
}

// ---------------------------------------------------------------------------
// RTT figures

TEST(EndpointUpdate, RttFiguresFromTheHistory) {
    struct Sample {
        int index;
        float value;
    };
    struct Case {
        const char *name;
        std::vector<Sample> samples;  // every other entry stays -1
        // min and max are the extremes, avg the mean, jitter_avg is avg - min and jitter_max is
        // max - min. jitter_stddev is the population deviation from avg, dividing by the number of
        // samples.
        float min, max, avg, jitter_avg, jitter_max, jitter_stddev;
    };
    // For 10, 20, 30 and 60 the mean is 30, the distances from the minimum are 20 and 50, and the
    // deviation is the root of (400 + 100 + 0 + 900) / 4 = 350. The search for the minimum starts
    // at 10000: when no sample lies below that, the minimum is reported as 0 and the jitter is
    // measured from 0, so a lone 12000 gives 12000 for both.
    const std::vector<Case> cases = {
        {"100 and 200", {{3, 100.0f}, {400, 200.0f}}, 100, 200, 150, 50, 100, 50},
        {"one sample of 40", {{0, 40.0f}}, 40, 40, 40, 0, 0, 0},
        {"one sample above the starting minimum",
         {{511, 12000.0f}},
         0,
         12000,
         12000,
         12000,
         12000,
         0},
        {"a sample of exactly the starting minimum",
         {{7, 10000.0f}},
         0,
         10000,
         10000,
         10000,
         10000,
         0},
        {"a sample of 0 is valid", {{0, 0.0f}, {511, 10.0f}}, 0, 10, 5, 5, 10, 5},
        {"negative entries other than -1 are skipped",
         {{1, -5.0f}, {2, 30.0f}, {3, -0.5f}},
         30,
         30,
         30,
         0,
         0,
         0},
        {"four samples",
         {{10, 10.0f}, {20, 20.0f}, {30, 30.0f}, {40, 60.0f}},
         10,
         60,
         30,
         20,
         50,
         std::sqrt(350.0f)},
        {"no sample", {}, 0, 0, 0, 0, 0, 0},
        // Rounded to the sums' fixed point, one sample must not average
        // below itself.
        {"one sample of 16.7", {{0, 16.7f}}, 16.7f, 16.7f, 16.7f, 0, 0, 0},
        // Finite samples whose squares or sum overflow a float.
        {"1000 and 1e20", {{0, 1000.0f}, {1, 1e20f}}, 1000, 1e20f, 5e19f, 5e19f, 1e20f, 5e19f},
        {"two samples of 3e38", {{0, 3e38f}, {1, 3e38f}}, 0, 3e38f, 3e38f, 3e38f, 3e38f, 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EndpointHarness harness;
        orrim_endpoint_t *endpoint = harness.endpoint;
        for (const Sample &sample : test.samples) {
            endpoint->rtt_history_buffer[sample.index] = sample.value;
        }
        orrim_endpoint_tables_changed(endpoint);
        // Left-overs of an earlier update must all be overwritten.
        endpoint->rtt_min = endpoint->rtt_max = endpoint->rtt_avg = 777.0f;
        endpoint->jitter_avg_vs_min_rtt = endpoint->jitter_max_vs_min_rtt = 777.0f;
        endpoint->jitter_stddev_vs_avg_rtt = 777.0f;
        // The smoothed rtt is not made from the history, so 5 has to survive the update.
        endpoint->rtt = 5.0f;

        orrim_endpoint_update(endpoint, 1.0);

        EXPECT_FLOAT_EQ(orrim_endpoint_rtt_min(endpoint), test.min);
        EXPECT_FLOAT_EQ(orrim_endpoint_rtt_max(endpoint), test.max);
        EXPECT_FLOAT_EQ(orrim_endpoint_rtt_avg(endpoint), test.avg);
        EXPECT_FLOAT_EQ(orrim_endpoint_jitter_avg_vs_min_rtt(endpoint), test.jitter_avg);
        EXPECT_FLOAT_EQ(orrim_endpoint_jitter_max_vs_min_rtt(endpoint), test.jitter_max);
        EXPECT_FLOAT_EQ(orrim_endpoint_jitter_stddev_vs_avg_rtt(endpoint), test.jitter_stddev);
        EXPECT_EQ(orrim_endpoint_rtt(endpoint), 5.0f);
    }
}

TEST(EndpointUpdate, RttFiguresFromSamplesOfRealAcknowledgements) {
    EndpointHarness a;
    EndpointHarness b;
    // Each packet of a comes back acknowledged 40 ms or 80 ms later.
    for (int i = 0; i < 10; ++i) {
        // Whole seconds between the sends keep each round trip well apart from the next.
        const double time = 1.0 * i;
        orrim_endpoint_update(a.endpoint, time);
        a.send(Bytes(10, 0));
        a.deliver_to(b);
        b.send(Bytes(10, 0));
        // The clock of a moves before the answer is delivered, because the sample is the time of
        // arrival less the time stamped at the send: 40 ms in even rounds and 80 ms in odd ones.
        orrim_endpoint_update(a.endpoint, time + (i % 2 == 0 ? 0.040 : 0.080));
        b.deliver_to(a);
    }
    // Exactly one acknowledgement per packet, so the history holds five samples of 40 and five of
    // 80. Their mean is 60, and each lies 20 from it, which makes the deviation 20.
    ASSERT_EQ(a.counter(ORRIM_COUNTER_PACKETS_ACKED), 10u);
    orrim_endpoint_update(a.endpoint, 20.0);
    // A tolerance is needed because a difference such as 9.08 - 9.0 is not exact in binary.
    EXPECT_NEAR(orrim_endpoint_rtt_min(a.endpoint), 40.0f, 0.01);
    EXPECT_NEAR(orrim_endpoint_rtt_max(a.endpoint), 80.0f, 0.01);
    EXPECT_NEAR(orrim_endpoint_rtt_avg(a.endpoint), 60.0f, 0.01);
    EXPECT_NEAR(orrim_endpoint_jitter_avg_vs_min_rtt(a.endpoint), 20.0f, 0.01);
    EXPECT_NEAR(orrim_endpoint_jitter_max_vs_min_rtt(a.endpoint), 40.0f, 0.01);
    EXPECT_NEAR(orrim_endpoint_jitter_stddev_vs_avg_rtt(a.endpoint), 20.0f, 0.01);
}

// ---------------------------------------------------------------------------
// Packet loss

TEST(EndpointUpdate, PacketLossClimbsTowardsTheLossOfTheWindow) {
    EndpointHarness harness;
    // Nothing is acknowledged, so the window of sequences 0 to 127 has a loss of 100 %. Each
    // update moves a tenth of the remaining way: 10, then 10 + 9 = 19, then 19 + 8.1 = 27.1.
    for (int i = 0; i < 256; ++i) {
        harness.send(Bytes(8, 0));
    }
    orrim_endpoint_update(harness.endpoint, 1.0);
    EXPECT_FLOAT_EQ(orrim_endpoint_packet_loss(harness.endpoint), 10.0f);
    orrim_endpoint_update(harness.endpoint, 2.0);
    EXPECT_FLOAT_EQ(orrim_endpoint_packet_loss(harness.endpoint), 19.0f);
    orrim_endpoint_update(harness.endpoint, 3.0);
    EXPECT_FLOAT_EQ(orrim_endpoint_packet_loss(harness.endpoint), 27.1f);
}

// With a smoothing factor of 1 each update stores the window's own loss.
TEST(EndpointUpdate, PacketLossCountsOnlyTheOlderHalfOfTheWindow) {
    struct Case {
        const char *name;
        int sends;
        // Asked for each sequence still held by the buffer, and applied through mark_acked after
        // the sends.
        std::function<bool(uint16_t)> acked;
        float loss;
    };
    auto none = [](uint16_t) { return false; };
    // The inner lambda keeps its own copy of the list, which is needed because the parameter is
    // gone by the time the predicate is called.
    auto all_but = [](std::vector<uint16_t> lost) {
        return [lost](uint16_t s) { return std::find(lost.begin(), lost.end(), s) == lost.end(); };
    };
    // After 300 sends the window is 300 - 256 = 44 to 300 - 129 = 171, 128 entries, so one loss is
    // 100 / 128 %. After 129 sends sequence 0 is the one entry present and absent ones do not
    // count, hence 100 %. After 65536 + 140 sends the next sequence is 140 and the window runs
    // from 65420 to 11, so 65419 and 12 fall outside and four of the six losses count.
    const std::vector<Case> cases = {
        {"128 sends: the window is still empty", 128, none, 0.0f},
        {"129 sends: the window holds sequence 0 alone", 129, none, 100.0f},
        {"losses just outside the window", 300, all_but({43, 172, 299}), 0.0f},
        {"the oldest entry of the window", 300, all_but({44}), 100.0f / 128.0f},
        {"the newest entry of the window", 300, all_but({171}), 100.0f / 128.0f},
        {"three losses in the window", 300, all_but({44, 100, 171}), 300.0f / 128.0f},
        {"nothing acknowledged", 300, none, 100.0f},
        {"a window across the wrap", 65536 + 140, all_but({65419, 65420, 65535, 0, 11, 12}),
         400.0f / 128.0f},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EndpointHarness harness(
            [](orrim_config_t &config) { config.packet_loss_smoothing_factor = 1.0f; });
        for (int i = 0; i < test.sends; ++i) {
            harness.send(Bytes(1, 0));
            // Nothing takes these datagrams away, and the longest row sends more than 65000 of
            // them.
            harness.sent.clear();
            harness.transmit_pointers.clear();
        }
        const uint16_t next = orrim_endpoint_next_packet_sequence(harness.endpoint);
        // Stops at the number of sends, because mark_acked fails for a sequence that was never
        // inserted. The cast wraps the subtraction, so 140 - 141 becomes 65535.
        for (int back = 1; back <= 256 && back <= test.sends; ++back) {
            const auto sequence = static_cast<uint16_t>(next - back);
            mark_acked(harness.endpoint, sequence, test.acked(sequence));
        }
        // A starting value that no row expects, so an update that left the loss alone would be
        // noticed.
        harness.endpoint->packet_loss = 50.0f;

        orrim_endpoint_update(harness.endpoint, 1.0);

        EXPECT_FLOAT_EQ(orrim_endpoint_packet_loss(harness.endpoint), test.loss);
    }
}

// ---------------------------------------------------------------------------
// Bandwidth

TEST(EndpointUpdate, SentAndAckedBandwidthFromTheWindow) {
    struct Case {
        const char *name;
        std::vector<SentEntry> entries;
        float sent;  // the stored values start at 7 and 3
        float acked;
    };
    // The 16 is two entries of 500 bytes over half a second, and a tenth of the way from 7 gives
    // 7.9.
    const float moved = smoothed_from(7.0f, 16.0f, 0.1f);
    // The time span runs from the earliest to the latest stamp, whatever the sequence order, so
    // stamps of 2.0 and 1.5 still give half a second. The acked figure uses the acknowledged
    // entries alone, and one of them has no span. Where the span is 0 there is nothing to divide
    // by, and the stored value stays.
    const std::vector<Case> cases = {
        {"two acknowledged entries half a second apart",
         {{0, 0.0, 500, true}, {1, 0.5, 500, true}},
         moved,
         smoothed_from(3.0f, 16.0f, 0.1f)},
        {"times out of sequence order",
         {{0, 2.0, 500, false}, {127, 1.5, 500, false}},
         moved,
         3.0f},
        {"one of the two acknowledged", {{0, 0.0, 500, true}, {1, 0.5, 500, false}}, moved, 3.0f},
        {"one entry", {{5, 0.5, 500, true}}, 7.0f, 3.0f},
        {"entries all at one time", {{0, 0.5, 500, true}, {1, 0.5, 500, true}}, 7.0f, 3.0f},
        {"entries only among the newest half",
         {{128, 0.0, 500, true}, {255, 0.5, 500, true}},
         7.0f,
         3.0f},
        {"no entry at all", {}, 7.0f, 3.0f},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EndpointHarness harness;
        fill_sent_packets(harness.endpoint, test.entries);
        // Three different values, so that a figure written to the wrong field is caught.
        harness.endpoint->sent_bandwidth_kbps = 7.0f;
        harness.endpoint->acked_bandwidth_kbps = 3.0f;
        harness.endpoint->received_bandwidth_kbps = 5.0f;

        orrim_endpoint_update(harness.endpoint, 1.0);

        const Bandwidth b = bandwidth(harness.endpoint);
        EXPECT_FLOAT_EQ(b.sent, test.sent);
        EXPECT_FLOAT_EQ(b.acked, test.acked);
        EXPECT_EQ(b.received, 5.0f) << "no received entry: the value stays";
    }
}

TEST(EndpointUpdate, SentBandwidthOfTwo500ByteEntriesFromZero) {
    EndpointHarness harness;
    fill_sent_packets(harness.endpoint, {{0, 3.0, 500, false}, {1, 3.5, 500, false}});
    orrim_endpoint_update(harness.endpoint, 4.0);
    // One step from 0 towards 16 kbps: a tenth of it.
    EXPECT_FLOAT_EQ(bandwidth(harness.endpoint).sent, 1.6f);
    EXPECT_EQ(bandwidth(harness.endpoint).acked, 0.0f);
}

TEST(EndpointUpdate, BandwidthByteSumsDoNotWrapAt32Bits) {
    EndpointHarness harness;
    std::vector<SentEntry> entries;
    for (uint16_t sequence = 0; sequence < 128; ++sequence) {
        // Stamps one second apart. The even sequences are the acknowledged ones, from 0 to 126, so
        // their span is 126 s while that of the whole window is 127 s.
        entries.push_back({sequence, 1.0 * sequence, 0x7FFFFFFFu, sequence % 2 == 0});
    }
    fill_sent_packets(harness.endpoint, entries);
    orrim_endpoint_update(harness.endpoint, 200.0);

    // About 2.7e11 bytes, far beyond the 4.3e9 that 32 bits can hold; the sum over the even half
    // is too large as well.
    const double all_bytes = 128.0 * 0x7FFFFFFF;
    const double even_bytes = 64.0 * 0x7FFFFFFF;
    const Bandwidth b = bandwidth(harness.endpoint);
    EXPECT_FLOAT_EQ(b.sent, smoothed_from(0.0f, kbps(all_bytes, 127.0), 0.1f));
    EXPECT_FLOAT_EQ(b.acked, smoothed_from(0.0f, kbps(even_bytes, 126.0), 0.1f));
}

TEST(EndpointUpdate, ReceivedBandwidthCountsWholeDatagrams) {
    EndpointHarness sender;
    EndpointHarness receiver;
    double datagram_bytes = 0.0;
    for (int i = 0; i < 256; ++i) {
        const double time = 0.01 * i;
        orrim_endpoint_update(sender.endpoint, time);
        orrim_endpoint_update(receiver.endpoint, time);
        sender.send(Bytes(100, 9));
        // Holds in each round because deliver_to leaves the sender's list empty. A leftover
        // datagram would make sent[0] the wrong one to measure.
        ASSERT_EQ(sender.sent.size(), 1u);
        // After 256 packets the window is the older 128, so the later datagrams must stay out of
        // the expected sum.
        if (i < 128) {
            datagram_bytes += static_cast<double>(sender.sent[0].bytes.size());
        }
        sender.deliver_to(receiver);
    }
    ASSERT_EQ(receiver.processed.size(), 256u);
    // The updates that stamped the entries have moved the figures already;
    // start the last one from 0.
    sender.endpoint->sent_bandwidth_kbps = 0.0f;
    receiver.endpoint->received_bandwidth_kbps = 0.0f;
    orrim_endpoint_update(sender.endpoint, 3.0);
    orrim_endpoint_update(receiver.endpoint, 3.0);

    // The window is sequences 0 to 127, stamped 0 to 1.27 s; both sides add
    // the 28 bytes of overhead, and only the receiver counts the headers.
    const double span = 0.01 * 127;
    const float sent = bandwidth(sender.endpoint).sent;
    const float received = bandwidth(receiver.endpoint).received;
    EXPECT_FLOAT_EQ(sent, smoothed_from(0.0f, kbps(128.0 * (100 + 28), span), 0.1f));
    EXPECT_FLOAT_EQ(received, smoothed_from(0.0f, kbps(datagram_bytes + 128.0 * 28, span), 0.1f));
    // The headers must add something to the sum; otherwise the two expectations above would be
    // equal and could not tell payload from whole datagrams.
    EXPECT_GT(datagram_bytes, 128.0 * 100);
    EXPECT_EQ(bandwidth(receiver.endpoint).sent, 0.0f);
    EXPECT_EQ(bandwidth(sender.endpoint).received, 0.0f);
}

TEST(EndpointUpdate, PacketBuffersOfOneEntryHaveNoWindow) {
    auto adjust = [](orrim_config_t &config) {
        // The older half of a single slot is no slot at all, so no loss or bandwidth can be
        // computed. A smoothing factor of 1 would store any computed value at once, which makes a
        // wrongly used entry plain to see.
        config.sent_packets_buffer_size = 1;
        config.received_packets_buffer_size = 1;
        config.packet_loss_smoothing_factor = 1.0f;
        config.bandwidth_smoothing_factor = 1.0f;
    };
    EndpointHarness a(adjust);
    EndpointHarness b(adjust);
    for (int i = 0; i < 20; ++i) {
        orrim_endpoint_update(a.endpoint, 0.1 * i);
        orrim_endpoint_update(b.endpoint, 0.1 * i + 0.05);
        a.send(Bytes(200, 1));
        // Half of a's packets are lost, while b answers in each round, so both buffers of a are in
        // use.
        if (i % 2 == 0) {
            a.deliver_to(b);
        }
        a.sent.clear();
        b.send(Bytes(200, 2));
        b.deliver_to(a);
    }
    a.endpoint->packet_loss = 50.0f;
    a.endpoint->sent_bandwidth_kbps = 7.0f;
    a.endpoint->received_bandwidth_kbps = 5.0f;
    a.endpoint->acked_bandwidth_kbps = 3.0f;

    orrim_endpoint_update(a.endpoint, 10.0);

    // An empty window still stores a loss of 0, replacing the 50, whereas the three bandwidths
    // keep what they had.
    EXPECT_EQ(orrim_endpoint_packet_loss(a.endpoint), 0.0f);
    const Bandwidth bw = bandwidth(a.endpoint);
    EXPECT_EQ(bw.sent, 7.0f);
    EXPECT_EQ(bw.received, 5.0f);
    EXPECT_EQ(bw.acked, 3.0f);
}

// ---------------------------------------------------------------------------
// Smoothing

TEST(EndpointUpdate, ValueWithinTheThresholdReplacesTheStoredOneExactly) {
    struct Case {
        const char *name;
        bool loss;  // else the sent bandwidth
        float stored;
        // Whether the update stores the new value itself instead of taking a smoothing step.
        bool replaced;
    };
    // The window yields a new packet loss of 100 % and a new sent bandwidth
    // of 16 kbps.
    const std::vector<Case> cases = {
        {"loss 7.6e-6 below", true, std::nextafter(100.0f, 0.0f), true},
        {"loss 7.6e-6 above", true, std::nextafter(100.0f, 200.0f), true},
        {"loss 1e-4 below", true, 99.9999f, false},
        {"bandwidth 7.6e-6 below", false, 16.0f - 4 * std::ldexp(1.0f, -19), true},
        {"bandwidth 1e-4 below", false, 15.9999f, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EndpointHarness harness;
        // Two unacknowledged entries serve both kinds of row: the loss is 100 %, and 1000 bytes in
        // half a second make 16 kbps.
        fill_sent_packets(harness.endpoint, {{0, 0.0, 500, false}, {1, 0.5, 500, false}});
        float *stored =
            test.loss ? &harness.endpoint->packet_loss : &harness.endpoint->sent_bandwidth_kbps;
        const float value = test.loss ? 100.0f : 16.0f;
        *stored = test.stored;

        orrim_endpoint_update(harness.endpoint, 1.0);

        if (test.replaced) {
            // An exact comparison on purpose: within the threshold the value is replaced, and a
            // smoothing step would leave a small remainder.
            EXPECT_EQ(*stored, value);
        } else {
            EXPECT_NE(*stored, value);
            EXPECT_FLOAT_EQ(*stored, smoothed_from(test.stored, value, 0.1f));
        }
    }
}

// ---------------------------------------------------------------------------
// After a reset

TEST(EndpointUpdate, AfterResetLossFallsToZeroAndBandwidthsKeepTheirValues) {
    EndpointHarness a;
    EndpointHarness b;
    // Every fourth packet of a is lost; b answers each packet that arrives.
    for (int i = 0; i < 300; ++i) {
        const double time = 0.02 * i;
        orrim_endpoint_update(a.endpoint, time);
        orrim_endpoint_update(b.endpoint, time + 0.005);
        a.send(Bytes(60, 3));
        // A lost packet ends the round early, so b does not answer it and the answer to a later
        // packet finds it missing.
        if (i % 4 == 0) {
            a.sent.clear();
            continue;
        }
        a.deliver_to(b);
        b.send(Bytes(60, 4));
        // The answer arrives 10 ms after the send, which gives the RTT average of 10 asserted
        // below.
        orrim_endpoint_update(a.endpoint, time + 0.01);
        b.deliver_to(a);
    }
    orrim_endpoint_update(a.endpoint, 7.0);
    // A quarter of the window is lost; many updates have brought the
    // smoothed value close to it.
    EXPECT_NEAR(orrim_endpoint_packet_loss(a.endpoint), 25.0f, 0.5f);
    const Bandwidth before = bandwidth(a.endpoint);
    // The comparisons after the reset would mean little if these figures were still 0.
    ASSERT_GT(before.sent, 0.0f);
    ASSERT_GT(before.received, 0.0f);
    ASSERT_GT(before.acked, 0.0f);
    const float rtt = orrim_endpoint_rtt(a.endpoint);
    const float rtt_avg = orrim_endpoint_rtt_avg(a.endpoint);
    ASSERT_NEAR(rtt_avg, 10.0f, 0.01);

    orrim_endpoint_reset(a.endpoint);
    orrim_endpoint_update(a.endpoint, 8.0);

    // Exactly 0: a single smoothing step from about 25 would have left about 22.5.
    EXPECT_EQ(orrim_endpoint_packet_loss(a.endpoint), 0.0f);
    const Bandwidth after = bandwidth(a.endpoint);
    // The reset leaves no entry in the window, so this update has no span to compute from and the
    // three values stay bit for bit.
    EXPECT_EQ(after.sent, before.sent);
    EXPECT_EQ(after.received, before.received);
    EXPECT_EQ(after.acked, before.acked);
    // The RTT history survives the reset, and so do the figures made from it.
    EXPECT_EQ(orrim_endpoint_rtt_avg(a.endpoint), rtt_avg);
    EXPECT_EQ(orrim_endpoint_rtt(a.endpoint), rtt);
}

}  // namespace
