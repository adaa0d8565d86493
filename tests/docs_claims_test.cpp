// The figures that docs/GUIDE.md, docs/STATISTICS.md and docs/TUNING.md give
// and that no other suite pins down: memory per endpoint, the largest
// datagram, how fast the smoothed figures follow a step, what bandwidth
// counts on a clean link, and the traps of the ack list and the RTT history.

#include <gtest/gtest.h>
#include <orrim.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/wire_model.h"

namespace {

using orrim_test::Bytes;
using orrim_test::EndpointHarness;
namespace wire_model = orrim_test::wire_model;

// A regular packet from the peer with no payload: sequence, ack, ack bits.
Bytes ack_datagram(uint16_t sequence, uint16_t ack, uint32_t ack_bits) {
    return orrim_test::regular_datagram(sequence, ack, ack_bits);
}

// A middle fragment: fragment header, then exactly fragment_size bytes.
Bytes middle_fragment(uint16_t sequence, int fragment_id, int num_fragments, int fragment_size) {
    return wire_model::fragment_datagram(sequence, fragment_id, num_fragments,
                                         Bytes(static_cast<size_t>(fragment_size), 0x5A));
}

// The records whose sizes the memory formulas of docs/TUNING.md name.
struct RecordSizes {
    uint64_t endpoint;
    uint64_t sequence_buffer;
    uint64_t sent_entry;
    uint64_t received_entry;
    uint64_t reassembly_entry;
};

constexpr RecordSizes kThisBuild{
    sizeof(orrim_endpoint_t), sizeof(orrim_sequence_buffer_t), sizeof(orrim_sent_packet_data_t),
    sizeof(orrim_received_packet_data_t), sizeof(orrim_fragment_reassembly_data_t)};

// As the docs give them for a 64-bit Linux build.
constexpr RecordSizes kDocumentedLp64{3640, 64, 16, 16, 288};
constexpr bool kLp64 = sizeof(void *) == 8 && sizeof(long) == 8;

// The bytes at creation, as the Memory table adds them up: the endpoint
// record; the acks (2 bytes each, one entry at least); per table its
// record, a 4-byte slot index per entry and the entries; the RTT history
// (4 bytes a sample); the scratch buffer, room for the longest regular
// datagram or fragment 0.
uint64_t creation_bytes(const orrim_config_t &c, const RecordSizes &sizes = kThisBuild) {
    const auto table = [&sizes](int entries, uint64_t entry) {
        return sizes.sequence_buffer + 4 * static_cast<uint64_t>(entries) +
               entry * static_cast<uint64_t>(entries);
    };
    const int longest_regular = c.max_packet_size + ORRIM_MAX_PACKET_HEADER_BYTES;
    const int longest_fragment =
        c.fragment_size + ORRIM_FRAGMENT_HEADER_BYTES + ORRIM_MAX_PACKET_HEADER_BYTES;
    return sizes.endpoint + 2 * static_cast<uint64_t>(std::max(c.ack_buffer_size, 1)) +
           table(c.sent_packets_buffer_size, sizes.sent_entry) +
           table(c.received_packets_buffer_size, sizes.received_entry) +
           table(c.fragment_reassembly_buffer_size, sizes.reassembly_entry) +
           4 * static_cast<uint64_t>(c.rtt_history_size) +
           static_cast<uint64_t>(std::max(longest_regular, longest_fragment));
}

// A reassembly block: room for the rebuilt packet header, then the
// fragments of the largest count a receiver takes, 1 to 256.
uint64_t reassembly_block_bytes(const orrim_config_t &c) {
    const int most_fragments = std::clamp(c.max_fragments, 1, 256);
    return ORRIM_MAX_PACKET_HEADER_BYTES +
           static_cast<uint64_t>(most_fragments) * static_cast<uint64_t>(c.fragment_size);
}

// The most an endpoint holds: what creation took and a block per
// reassembly slot.
uint64_t most_bytes(const orrim_config_t &c) {
    return creation_bytes(c) +
           static_cast<uint64_t>(c.fragment_reassembly_buffer_size) * reassembly_block_bytes(c);
}

// The number of smoothing steps, each taking `factor` of the distance left,
// after which a figure has covered `share` of a step.
int steps_to_cover(double share, float factor) {
    return static_cast<int>(std::ceil(std::log(1.0 - share) / std::log(1.0 - factor)));
}

// The packet header of steady two-way traffic: the peer's newest packet
// acknowledged, with the 31 before it.
int steady_header_bytes() {
    uint8_t header[wire_model::kMaxPacketHeaderBytes];
    return wire_model::write_packet_header(header, 600, 599, 0xFFFFFFFFu);
}

void lean_server(orrim_config_t &config) {
    config.max_packet_size = 4096;
    config.max_fragments = 4;
    config.sent_packets_buffer_size = 128;
    config.received_packets_buffer_size = 128;
    config.fragment_reassembly_buffer_size = 8;
    config.ack_buffer_size = 64;
    config.rtt_history_size = 128;
}

// On a 64-bit Linux build the records have the sizes the docs give, and so
// the totals of both profiles are the docs' formula over the docs' sizes.
TEST(DocsClaims, CreationTakesTheBytesOfTheFormula) {
    EndpointHarness defaults;
    EndpointHarness lean(lean_server);
    ASSERT_NE(defaults.endpoint, nullptr);
    ASSERT_NE(lean.endpoint, nullptr);
    EXPECT_EQ(defaults.allocator.live_bytes(), creation_bytes(defaults.config));
    EXPECT_EQ(lean.allocator.live_bytes(), creation_bytes(lean.config));
    if (kLp64) {
        EXPECT_EQ(kThisBuild.endpoint, kDocumentedLp64.endpoint);
        EXPECT_EQ(kThisBuild.sequence_buffer, kDocumentedLp64.sequence_buffer);
        EXPECT_EQ(kThisBuild.sent_entry, kDocumentedLp64.sent_entry);
        EXPECT_EQ(kThisBuild.received_entry, kDocumentedLp64.received_entry);
        EXPECT_EQ(kThisBuild.reassembly_entry, kDocumentedLp64.reassembly_entry);
        EXPECT_EQ(defaults.allocator.live_bytes(),
                  creation_bytes(defaults.config, kDocumentedLp64));
        EXPECT_EQ(lean.allocator.live_bytes(), creation_bytes(lean.config, kDocumentedLp64));
    }
}

// Fragments that never complete, one new packet after another: the
// reassembly buffer holds one block per slot and frees the one it replaces.
TEST(DocsClaims, UnfinishedPacketsHoldAtMostOneBlockPerReassemblySlot) {
    for (bool lean_profile : {false, true}) {
        SCOPED_TRACE(lean_profile ? "lean server" : "defaults");
        EndpointHarness receiver(lean_profile ? lean_server : +[](orrim_config_t &) {});
        const orrim_config_t &config = receiver.config;
        const uint64_t created = receiver.allocator.live_bytes();
        const uint64_t block = reassembly_block_bytes(config);
        const int slots = config.fragment_reassembly_buffer_size;
        for (int s = 0; s < 3 * slots; ++s) {
            receiver.receive(middle_fragment(static_cast<uint16_t>(s), 1, config.max_fragments,
                                             config.fragment_size));
            const uint64_t held = static_cast<uint64_t>(std::min(s + 1, slots));
            EXPECT_EQ(receiver.allocator.live_bytes(), created + held * block);
        }
        EXPECT_EQ(receiver.allocator.live_bytes(), most_bytes(config));
    }
}

TEST(DocsClaims, LargestDatagramAtTheDefaultsIs1038Bytes) {
    EndpointHarness sender;
    // An ack more than 255 behind the sequence and no ack-bits byte of 0xFF
    // make the longest header, 9 bytes.
    sender.receive(ack_datagram(1000, 0, 0));
    sender.send(Bytes(3000, 7));
    ASSERT_EQ(sender.sent.size(), 3u);
    const int fragment_size = sender.config.fragment_size;
    const auto fragment_zero = static_cast<size_t>(fragment_size + ORRIM_FRAGMENT_HEADER_BYTES +
                                                   ORRIM_MAX_PACKET_HEADER_BYTES);
    const auto later_fragment = static_cast<size_t>(fragment_size + ORRIM_FRAGMENT_HEADER_BYTES);
    EXPECT_EQ(sender.sent[0].bytes.size(), fragment_zero);
    EXPECT_EQ(sender.sent[1].bytes.size(), later_fragment);
    size_t largest = 0;
    for (const auto &datagram : sender.sent) {
        largest = std::max(largest, datagram.bytes.size());
    }
    EXPECT_EQ(largest, fragment_zero);
}

// 256 packets, none acknowledged, then updates without sending: the window
// stays at 100% loss and the figure climbs by a tenth of the rest each time.
TEST(DocsClaims, PacketLossTakesTwentyTwoUpdatesToReachNinetyPercentOfAStep) {
    EndpointHarness harness;
    for (int i = 0; i < 256; ++i) {
        harness.send(Bytes(8, 0));
    }
    int updates = 0;
    while (orrim_endpoint_packet_loss(harness.endpoint) < 90.0f) {
        orrim_endpoint_update(harness.endpoint, 1.0 + updates);
        ++updates;
    }
    EXPECT_EQ(updates, steps_to_cover(0.9, harness.config.packet_loss_smoothing_factor));
}

// The first sample is taken whole (100 ms); then every sample is 200 ms.
TEST(DocsClaims, SmoothedRttFollowsAStepInHundredsOfSamples) {
    EndpointHarness harness;
    double time = 0.0;
    uint16_t peer_sequence = 0;
    const auto sample = [&](double rtt_seconds) {
        const uint16_t sent = orrim_endpoint_next_packet_sequence(harness.endpoint);
        orrim_endpoint_update(harness.endpoint, time);
        harness.send(Bytes(4, 0));
        time += rtt_seconds;
        orrim_endpoint_update(harness.endpoint, time);
        harness.receive(ack_datagram(peer_sequence++, sent, 1));
        orrim_endpoint_clear_acks(harness.endpoint);
        harness.sent.clear();
    };
    sample(0.1);
    EXPECT_NEAR(orrim_endpoint_rtt(harness.endpoint), 100.0f, 0.001f);
    int samples = 0;
    int half_way = 0;
    while (orrim_endpoint_rtt(harness.endpoint) < 190.0f) {
        sample(0.2);
        ++samples;
        if (half_way == 0 && orrim_endpoint_rtt(harness.endpoint) >= 150.0f) {
            half_way = samples;
        }
    }
    const float factor = harness.config.rtt_smoothing_factor;
    EXPECT_EQ(half_way, steps_to_cover(0.5, factor));
    EXPECT_EQ(samples, steps_to_cover(0.9, factor));
    EXPECT_EQ(orrim_endpoint_counters(harness.endpoint)[ORRIM_COUNTER_PACKETS_ACKED],
              static_cast<uint64_t>(samples) + 1);
}

// Both sides send one 100-byte payload per tick at 60 Hz and read every
// datagram at once. The sent side counts payload + overhead, the receiving
// side the whole datagram: the header's bytes more per packet.
TEST(DocsClaims, ReceivedBandwidthCountsTheHeaderBytesThatSentBandwidthDoesNot) {
    constexpr int kPayloadBytes = 100;
    constexpr double kTicksPerSecond = 60.0;
    EndpointHarness a;
    EndpointHarness b;
    for (int tick = 0; tick < 600; ++tick) {
        const double time = tick / kTicksPerSecond;
        orrim_endpoint_update(a.endpoint, time);
        orrim_endpoint_update(b.endpoint, time);
        a.send(Bytes(kPayloadBytes, 1));
        b.send(Bytes(kPayloadBytes, 2));
        a.deliver_to(b);
        b.deliver_to(a);
        orrim_endpoint_clear_acks(a.endpoint);
        orrim_endpoint_clear_acks(b.endpoint);
    }
    float sent = 0;
    float received = 0;
    float acked = 0;
    orrim_endpoint_bandwidth(a.endpoint, &sent, &received, &acked);
    // A window is the older half of its table, its entries spread over one
    // tick fewer than it holds: rate = bytes × 8 / 1000 / span.
    const orrim_config_t &config = a.config;
    const int overhead = config.packet_overhead_bytes;
    const auto rate = [](int window, int packet_bytes) {
        const double span = (window - 1) / kTicksPerSecond;
        return window * packet_bytes * 0.008 / span;
    };
    const int sent_window = config.sent_packets_buffer_size / 2;
    const int received_window = config.received_packets_buffer_size / 2;
    EXPECT_NEAR(sent, rate(sent_window, kPayloadBytes + overhead), 0.005);
    EXPECT_NEAR(acked, sent, 0.01);
    EXPECT_NEAR(received, rate(received_window, kPayloadBytes + steady_header_bytes() + overhead),
                0.005);
    EXPECT_EQ(orrim_endpoint_packet_loss(a.endpoint), 0.0f);
    // What is really sent, payload and overhead at every tick, reads high by
    // window / (window - 1).
    EXPECT_NEAR(sent * (sent_window - 1) / sent_window,
                (kPayloadBytes + overhead) * 0.008 * kTicksPerSecond, 0.005);
}

// Without clear_acks the list fills after ack_buffer_size acknowledgements;
// later packets are never marked acknowledged, so they read as lost and give
// no RTT sample.
TEST(DocsClaims, AcksNeverClearedMakeEveryLaterPacketLookLost) {
    EndpointHarness a;
    EndpointHarness b;
    for (int tick = 0; tick < 600; ++tick) {
        const double time = tick / 60.0;
        orrim_endpoint_update(a.endpoint, time);
        orrim_endpoint_update(b.endpoint, time);
        a.send(Bytes(100, 1));
        b.send(Bytes(100, 2));
        a.deliver_to(b);
        b.deliver_to(a);
        orrim_endpoint_clear_acks(b.endpoint);
    }
    EXPECT_EQ(orrim_endpoint_counters(a.endpoint)[ORRIM_COUNTER_PACKETS_ACKED],
              static_cast<uint64_t>(a.config.ack_buffer_size));
    EXPECT_GT(orrim_endpoint_packet_loss(a.endpoint), 99.0f);
    EXPECT_EQ(orrim_endpoint_packet_loss(b.endpoint), 0.0f);
}

// Ack bits name only sequences the received-packets buffer still holds, so
// a buffer of 16 entries acknowledges at most 16 packets per header.
TEST(DocsClaims, AckBitsCoverNoMoreThanTheReceivedPacketsBuffer) {
    for (int entries : {16, 256}) {
        SCOPED_TRACE(entries);
        EndpointHarness sender;
        EndpointHarness receiver(
            [entries](orrim_config_t &config) { config.received_packets_buffer_size = entries; });
        constexpr int kSent = 40;
        constexpr int kPerHeader = 32;  // one per ack bit, bit 0 the ack itself
        for (int i = 0; i < kSent; ++i) {
            sender.send(Bytes(10, 0));
        }
        sender.deliver_to(receiver);
        receiver.send(Bytes(10, 0));
        receiver.deliver_to(sender);
        const std::vector<uint16_t> acks = sender.acks();
        ASSERT_EQ(acks.size(), static_cast<size_t>(std::min(entries, kPerHeader)));
        // A header names the newest sequence and the 31 before it, and no
        // older one.
        EXPECT_EQ(acks.front(), kSent - 1);
        if (entries >= kPerHeader) {
            EXPECT_EQ(acks.back(), kSent - kPerHeader);
        }
    }
}

// packet_overhead_bytes stands for the IP and UDP headers of one datagram,
// but a fragmented payload counts it once, whatever its datagrams.
TEST(DocsClaims, OverheadIsAddedOncePerPayloadNotPerFragment) {
    EndpointHarness sender;
    EndpointHarness receiver;
    sender.send(Bytes(3000, 0));
    ASSERT_EQ(sender.sent.size(), 3u);
    sender.deliver_to(receiver);
    const auto overhead = static_cast<uint32_t>(sender.config.packet_overhead_bytes);
    const auto *sent = static_cast<const orrim_sent_packet_data_t *>(
        orrim_sequence_buffer_find(sender.endpoint->sent_packets, 0));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->packet_bytes, 3000u + overhead);
    const auto *received = static_cast<const orrim_received_packet_data_t *>(
        orrim_sequence_buffer_find(receiver.endpoint->received_packets, 0));
    ASSERT_NE(received, nullptr);
    // The sender had received nothing: its header acknowledges nothing.
    uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
    const auto header_bytes = static_cast<uint32_t>(orrim_write_packet_header(header, 0, 65535, 0));
    EXPECT_EQ(received->packet_bytes, header_bytes + 3000u + overhead);
}

// The history has one slot per sequence modulo its size: a packet that is
// never acknowledged leaves the sample of an older packet in its slot.
TEST(DocsClaims, RttHistorySlotOfALostPacketKeepsAnOlderSample) {
    EndpointHarness harness([](orrim_config_t &config) { config.rtt_history_size = 4; });
    double time = 0.0;
    uint16_t peer_sequence = 0;
    const auto send_round = [&](double rtt_seconds, uint32_t ack_bits) {
        orrim_endpoint_update(harness.endpoint, time);
        for (int i = 0; i < 4; ++i) {
            harness.send(Bytes(4, 0));
        }
        time += rtt_seconds;
        orrim_endpoint_update(harness.endpoint, time);
        const auto newest =
            static_cast<uint16_t>(orrim_endpoint_next_packet_sequence(harness.endpoint) - 1);
        harness.receive(ack_datagram(peer_sequence++, newest, ack_bits));
        orrim_endpoint_update(harness.endpoint, time);
    };
    send_round(0.1, 0xF);  // sequences 0 to 3, each 100 ms
    send_round(0.3, 0xE);  // 4 to 7 at 300 ms; 7 (bit 0) is lost
    EXPECT_NEAR(orrim_endpoint_rtt_min(harness.endpoint), 100.0f, 0.01f);
    EXPECT_NEAR(orrim_endpoint_rtt_max(harness.endpoint), 300.0f, 0.01f);
    EXPECT_NEAR(orrim_endpoint_rtt_avg(harness.endpoint), 250.0f, 0.01f);
}

// A reset on one side only starts its sequences again at 0, which the peer,
// still expecting sequences around 300, drops as stale.
TEST(DocsClaims, ResetOnOneSideOnlyMakesItsPacketsStaleForThePeer) {
    EndpointHarness a;
    EndpointHarness b;
    for (int i = 0; i < 300; ++i) {
        a.send(Bytes(10, 0));
    }
    a.deliver_to(b);
    b.processed.clear();
    orrim_endpoint_reset(a.endpoint);
    a.send(Bytes(10, 0));
    a.deliver_to(b);
    EXPECT_TRUE(b.processed.empty());
    EXPECT_EQ(b.counter(ORRIM_COUNTER_PACKETS_STALE), 1u);
    orrim_endpoint_reset(b.endpoint);
    a.send(Bytes(10, 0));
    a.deliver_to(b);
    EXPECT_EQ(b.processed.size(), 1u);
}

}  // namespace
