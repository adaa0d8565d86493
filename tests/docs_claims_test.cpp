// The figures that docs/GUIDE.md, docs/STATISTICS.md and docs/TUNING.md give
// and that no other suite pins down: memory per endpoint, the largest
// datagram, how fast the smoothed figures follow a step, what bandwidth
// counts on a clean link, and the traps of the ack list and the RTT history.

#include <gtest/gtest.h>
#include <orrim.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/endpoint_harness.h"

namespace {

using orrim_test::Bytes;
using orrim_test::EndpointHarness;

// A regular packet from the peer with no payload: sequence, ack, ack bits.
Bytes ack_datagram(uint16_t sequence, uint16_t ack, uint32_t ack_bits) {
    return orrim_test::regular_datagram(sequence, ack, ack_bits);
}

// A middle fragment: fragment header, then exactly fragment_size bytes.
Bytes middle_fragment(uint16_t sequence, int fragment_id, int num_fragments, int fragment_size) {
    Bytes datagram = {0x01, static_cast<uint8_t>(sequence & 0xFF),
                      static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(fragment_id),
                      static_cast<uint8_t>(num_fragments - 1)};
    datagram.resize(datagram.size() + static_cast<size_t>(fragment_size), 0x5A);
    return datagram;
}

// The bytes creation takes, from the sizes of what it allocates.
uint64_t creation_bytes(const orrim_config_t &c) {
    const auto table = [](int entries, size_t stride) {
        return sizeof(orrim_sequence_buffer_t) + 4 * static_cast<uint64_t>(entries) +
               static_cast<uint64_t>(entries) * stride;
    };
    return sizeof(orrim_endpoint_t) + 2 * static_cast<uint64_t>(c.ack_buffer_size) +
           table(c.sent_packets_buffer_size, sizeof(orrim_sent_packet_data_t)) +
           table(c.received_packets_buffer_size, sizeof(orrim_received_packet_data_t)) +
           table(c.fragment_reassembly_buffer_size, sizeof(orrim_fragment_reassembly_data_t)) +
           4 * static_cast<uint64_t>(c.rtt_history_size) +
           static_cast<uint64_t>(std::max(c.max_packet_size + 9, c.fragment_size + 14));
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

constexpr bool kLp64 = sizeof(void *) == 8 && sizeof(long) == 8;

TEST(DocsClaims, CreationTakesTheBytesOfTheFormula) {
    EndpointHarness defaults;
    EndpointHarness lean(lean_server);
    ASSERT_NE(defaults.endpoint, nullptr);
    ASSERT_NE(lean.endpoint, nullptr);
    EXPECT_EQ(defaults.allocator.live_bytes(), creation_bytes(defaults.config));
    EXPECT_EQ(lean.allocator.live_bytes(), creation_bytes(lean.config));
    if (kLp64) {
        EXPECT_EQ(sizeof(orrim_endpoint_t), 3640u);
        EXPECT_EQ(sizeof(orrim_sequence_buffer_t), 64u);
        EXPECT_EQ(sizeof(orrim_sent_packet_data_t), 16u);
        EXPECT_EQ(sizeof(orrim_received_packet_data_t), 16u);
        EXPECT_EQ(sizeof(orrim_fragment_reassembly_data_t), 288u);
        EXPECT_EQ(defaults.allocator.live_bytes(), 51713u);
        EXPECT_EQ(lean.allocator.live_bytes(), 16033u);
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
        const uint64_t block = 9 + static_cast<uint64_t>(config.max_fragments) *
                                       static_cast<uint64_t>(config.fragment_size);
        const int slots = config.fragment_reassembly_buffer_size;
        for (int s = 0; s < 3 * slots; ++s) {
            receiver.receive(middle_fragment(static_cast<uint16_t>(s), 1, config.max_fragments,
                                             config.fragment_size));
            const uint64_t held = static_cast<uint64_t>(std::min(s + 1, slots));
            EXPECT_EQ(receiver.allocator.live_bytes(), created + held * block);
        }
        EXPECT_EQ(block, lean_profile ? 4105u : 16393u);
    }
}

TEST(DocsClaims, LargestDatagramAtTheDefaultsIs1038Bytes) {
    EndpointHarness sender;
    // An ack more than 255 behind the sequence and no ack-bits byte of 0xFF
    // make the longest header, 9 bytes.
    sender.receive(ack_datagram(1000, 0, 0));
    sender.send(Bytes(3000, 7));
    ASSERT_EQ(sender.sent.size(), 3u);
    EXPECT_EQ(sender.sent[0].bytes.size(), 1038u);
    EXPECT_EQ(sender.sent[1].bytes.size(), 1029u);
    size_t largest = 0;
    for (const auto &datagram : sender.sent) {
        largest = std::max(largest, datagram.bytes.size());
    }
    EXPECT_EQ(largest, static_cast<size_t>(sender.config.fragment_size + 14));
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
    EXPECT_EQ(updates, 22);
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
    EXPECT_EQ(half_way, 277);
    EXPECT_EQ(samples, 920);
    EXPECT_EQ(orrim_endpoint_counters(harness.endpoint)[ORRIM_COUNTER_PACKETS_ACKED], 921u);
}

// Both sides send one 100-byte payload per tick at 60 Hz and read every
// datagram at once. The sent side counts payload + overhead, the receiving
// side the whole datagram: 4 header bytes more per packet here.
TEST(DocsClaims, ReceivedBandwidthCountsTheHeaderBytesThatSentBandwidthDoesNot) {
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
        orrim_endpoint_clear_acks(a.endpoint);
        orrim_endpoint_clear_acks(b.endpoint);
    }
    float sent = 0;
    float received = 0;
    float acked = 0;
    orrim_endpoint_bandwidth(a.endpoint, &sent, &received, &acked);
    // 128 entries spread over 127 ticks of the window.
    const double span = 127.0 / 60.0;
    EXPECT_NEAR(sent, 128 * (100 + 28) * 0.008 / span, 0.01);
    EXPECT_NEAR(acked, sent, 0.01);
    EXPECT_NEAR(received, 128 * (100 + 4 + 28) * 0.008 / span, 0.01);
    EXPECT_EQ(orrim_endpoint_packet_loss(a.endpoint), 0.0f);
    EXPECT_NEAR(sent, 61.92f, 0.005f);
    EXPECT_NEAR(sent * 127.0f / 128.0f, 61.44f, 0.005f);  // 128 bytes 60 times a second
    EXPECT_NEAR(received, 63.86f, 0.005f);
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
    EXPECT_EQ(orrim_endpoint_counters(a.endpoint)[ORRIM_COUNTER_PACKETS_ACKED], 256u);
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
        for (int i = 0; i < 40; ++i) {
            sender.send(Bytes(10, 0));
        }
        sender.deliver_to(receiver);
        receiver.send(Bytes(10, 0));
        receiver.deliver_to(sender);
        const std::vector<uint16_t> acks = sender.acks();
        ASSERT_EQ(acks.size(), static_cast<size_t>(std::min(entries, 32)));
        // Bit 0 is the ack itself: a header names the newest sequence and
        // the 31 before it, and no older one.
        EXPECT_EQ(acks.front(), 39);
        if (entries >= 32) {
            EXPECT_EQ(acks.back(), 8);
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
    const auto *sent = static_cast<const orrim_sent_packet_data_t *>(
        orrim_sequence_buffer_find(sender.endpoint->sent_packets, 0));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->packet_bytes, 3000u + 28u);
    const auto *received = static_cast<const orrim_received_packet_data_t *>(
        orrim_sequence_buffer_find(receiver.endpoint->received_packets, 0));
    ASSERT_NE(received, nullptr);
    // The sender had received nothing: its header acknowledges nothing.
    uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
    const auto header_bytes = static_cast<uint32_t>(orrim_write_packet_header(header, 0, 65535, 0));
    EXPECT_EQ(received->packet_bytes, header_bytes + 3000u + 28u);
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
