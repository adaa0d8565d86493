// The tick of the message layer: which messages one payload carries (resends
// first, then new ones, channels taking turns from a start that moves one
// channel per tick), when a reliable message is resent (its RTT-based
// interval within the floor and the cap), when an empty payload goes, and
// that the reliable window caps what is in flight. Expected payloads come
// from a model of the documented rule, expected times from the formula.

#include <gtest/gtest.h>

#include <orrim.h>
#include <orrim_messages.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/messages_side.h"

namespace {

using orrim_test::MessagesSide;
using orrim_test::number_of;
using orrim_test::numbered_message;

constexpr int kIdHeaderBytes = 4;       // head, 16-bit id, one length byte
constexpr int kNoIdHeaderBytes = 2;     // head, one length byte
constexpr double kTickSeconds = 0.001;  // 1 ms: fine enough to time resends

struct Queued {
    int channel;
    uint32_t number;
    int bytes;
};

// The documented rule, written plainly: the channels take turns from
// `first`, one message each, and a channel whose next message does not fit
// (or after max_count messages, every channel) leaves the round.
std::vector<Queued> model_payload(const std::vector<std::vector<Queued>> &queues,
                                  const std::vector<int> &kinds, int first, int budget,
                                  int max_count) {
    const int count = static_cast<int>(queues.size());
    std::vector<size_t> next(queues.size(), 0);
    std::vector<bool> active(queues.size(), true);
    std::vector<Queued> payload;
    int used = 0;
    for (bool any = true; any;) {
        any = false;
        for (int turn = 0; turn < count; ++turn) {
            const int c = (first + turn) % count;
            if (!active[c]) {
                continue;
            }
            if (next[c] == queues[c].size()) {
                active[c] = false;
                continue;
            }
            const Queued &message = queues[c][next[c]];
            const int header =
                kinds[c] == ORRIM_MESSAGES_UNRELIABLE ? kNoIdHeaderBytes : kIdHeaderBytes;
            if (static_cast<int>(payload.size()) == max_count ||
                used + header + message.bytes > budget) {
                active[c] = false;
                continue;
            }
            used += header + message.bytes;
            payload.push_back(message);
            ++next[c];
            any = true;
        }
    }
    return payload;
}

struct PackCase {
    std::string name;
    std::vector<int> kinds;
    std::vector<std::vector<int>> sizes;  // per channel, the queued messages' lengths
    int payload_bytes;
    int max_messages_per_packet;
    int idle_ticks;  // ticks before the measured one that send one payload each
};

TEST(MessagesPack, OnePayloadFollowsTheRoundRobinRule) {
    const std::vector<PackCase> cases = {
        {"two channels, all fit", {0, 1}, {{10, 10, 10}, {20, 20}}, 1024, 32, 0},
        {"start moves one channel per tick", {0, 1, 2}, {{8, 8}, {8, 8}, {8, 8}}, 1024, 32, 1},
        {"start wraps", {0, 1, 2}, {{8, 8}, {8, 8}, {8, 8}}, 1024, 32, 5},
        {"budget cuts the round", {0, 0, 1}, {{100, 100, 100}, {50, 300}, {30, 30}}, 400, 32, 0},
        {"a big head leaves its channel out",
         {0, 1, 0, 2},
         {{500, 4}, {4, 4, 4}, {4}, {600}},
         700,
         32,
         2},
        {"message count cap", {0, 1}, {{4, 4, 4, 4}, {4, 4, 4, 4}}, 1024, 5, 1},
        {"eight channels, one each",
         {0, 1, 2, 0, 1, 2, 0, 1},
         {{12}, {12}, {12}, {12}, {12}, {12}, {12}, {12}},
         1024,
         32,
         3},
    };
    for (const PackCase &row : cases) {
        SCOPED_TRACE(row.name);
        const int count = static_cast<int>(row.kinds.size());
        auto adjust = [&](orrim_config_t &, orrim_messages_config_t &config) {
            config.num_channels = count;
            config.payload_bytes = row.payload_bytes;
            config.max_messages_per_packet = row.max_messages_per_packet;
            for (int c = 0; c < count; ++c) {
                config.channels[c].kind = row.kinds[static_cast<size_t>(c)];
            }
        };
        MessagesSide sender(adjust);
        MessagesSide receiver(adjust);
        ASSERT_NE(sender.messages, nullptr);
        // Each of these ticks builds one payload, of one message, and so
        // moves the start on by one channel.
        for (int tick = 0; tick < row.idle_ticks; ++tick) {
            ASSERT_EQ(sender.send(0, numbered_message(999)), ORRIM_MESSAGES_OK);
            sender.tick(tick * kTickSeconds);
            ASSERT_EQ(sender.outbox.size(), 1U);
            sender.deliver_to(receiver);
            receiver.delivered.clear();
        }
        std::vector<std::vector<Queued>> queues(static_cast<size_t>(count));
        uint32_t number = 0;
        for (int c = 0; c < count; ++c) {
            for (int bytes : row.sizes[static_cast<size_t>(c)]) {
                ASSERT_EQ(sender.send(c, numbered_message(number, static_cast<size_t>(bytes))),
                          ORRIM_MESSAGES_OK);
                queues[static_cast<size_t>(c)].push_back({c, number++, bytes});
            }
        }
        sender.tick(row.idle_ticks * kTickSeconds);
        ASSERT_GE(sender.outbox.size(), 1U);
        // The first payload; what did not fit goes in the flush's next ones.
        sender.deliver_to(receiver, [](size_t i) { return i != 0; });
        const std::vector<Queued> expected =
            model_payload(queues, row.kinds, row.idle_ticks % count, row.payload_bytes,
                          row.max_messages_per_packet);
        ASSERT_EQ(receiver.delivered.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            EXPECT_EQ(receiver.delivered[i].channel, expected[i].channel);
            EXPECT_EQ(number_of(receiver.delivered[i].bytes), expected[i].number);
            EXPECT_EQ(receiver.delivered[i].bytes.size(), static_cast<size_t>(expected[i].bytes));
        }
    }
}

// Within a channel's turn its resend comes before its new message.
TEST(MessagesPack, ResendsComeBeforeNewMessagesOfTheirChannel) {
    auto one_per_payload = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.max_messages_per_packet = 1;
        config.initial_rtt_ms = 10.0F;  // a timeout of 20 ms, the floor
    };
    MessagesSide sender(one_per_payload);
    MessagesSide receiver(one_per_payload);
    ASSERT_EQ(sender.send(0, numbered_message(1)), ORRIM_MESSAGES_OK);
    sender.tick(0.0);
    sender.outbox.clear();  // lost
    ASSERT_EQ(sender.send(0, numbered_message(2)), ORRIM_MESSAGES_OK);
    // Past the timeout: message 1 is due again and goes before the new
    // message 2, which takes the flush's next payload.
    sender.tick(0.05);
    ASSERT_EQ(sender.outbox.size(), 2U);
    sender.deliver_to(receiver);
    ASSERT_EQ(receiver.delivered.size(), 2U);
    EXPECT_EQ(number_of(receiver.delivered[0].bytes), 1U);
    EXPECT_EQ(number_of(receiver.delivered[1].bytes), 2U);
    EXPECT_EQ(sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT), 1U);
}

// With a budget for one payload a flush, a channel with many resends due
// still gets every other payload's first turn, not a turn after all of
// them.
TEST(MessagesPack, ResendsOfOneChannelDoNotHoldBackAnother) {
    // A payload of one 4-byte message costs its 8 bytes, the endpoint's 9
    // of header and 28 of overhead: the burst carries five, the rate earns
    // one a second.
    constexpr int kPayloadCost = 8 + ORRIM_MAX_PACKET_HEADER_BYTES + 28;
    auto tight = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.num_channels = 2;
        config.channels[1].kind = ORRIM_MESSAGES_RELIABLE_ORDERED;
        config.max_messages_per_packet = 1;
        config.initial_rtt_ms = 10.0F;
        config.send_rate_bytes_per_second = kPayloadCost;
        config.send_burst_bytes = 5 * kPayloadCost;
    };
    MessagesSide sender(tight);
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(sender.send(0, numbered_message(i)), ORRIM_MESSAGES_OK);
    }
    sender.tick(0.0);
    ASSERT_EQ(sender.outbox.size(), 5U) << "the burst carries five payloads";
    sender.outbox.clear();  // all lost
    ASSERT_EQ(sender.send(1, numbered_message(100)), ORRIM_MESSAGES_OK);
    int payloads_before_channel_1 = 0;
    for (int second = 1; second < 10; ++second) {
        sender.tick(second);
        EXPECT_EQ(sender.outbox.size(), 1U) << "one payload a second";
        if (sender.counter(1, ORRIM_MESSAGES_COUNTER_SENT) == 1) {
            break;
        }
        payloads_before_channel_1 += static_cast<int>(sender.outbox.size());
        sender.outbox.clear();
    }
    EXPECT_EQ(sender.counter(1, ORRIM_MESSAGES_COUNTER_SENT), 1U);
    EXPECT_LE(payloads_before_channel_1, 1);
    EXPECT_GT(sender.object_counter(ORRIM_MESSAGES_OBJECT_BUDGET_LIMITED), 0U);
}

// The time of the first resend of a message sent at 0 to a peer that never
// answers.
double first_resend_time(MessagesSide &sender) {
    EXPECT_EQ(sender.send(0, numbered_message(7)), ORRIM_MESSAGES_OK);
    for (int tick = 0; tick < 2000; ++tick) {
        const double now = tick * kTickSeconds;
        sender.tick(now);
        if (sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT) != 0) {
            return now;
        }
    }
    return -1.0;
}

// Before the first sample the timer waits two assumed round trips, within
// the floor and the cap.
TEST(MessagesPack, TheFirstResendTimeoutIsTwiceTheInitialRttWithinFloorAndCap) {
    const float floor_ms = 30.0F;
    const float cap_ms = 400.0F;
    for (float rtt_ms : {1.0F, 10.0F, 15.0F, 50.0F, 120.0F, 199.0F, 250.0F, 1000.0F}) {
        SCOPED_TRACE("initial rtt " + std::to_string(rtt_ms));
        MessagesSide sender([&](orrim_config_t &, orrim_messages_config_t &config) {
            config.initial_rtt_ms = rtt_ms;
            config.resend_min_ms = floor_ms;
            config.resend_max_ms = cap_ms;
        });
        const double timeout_ms = std::clamp(2.0 * rtt_ms, double{floor_ms}, double{cap_ms});
        // Due at timeout_ms, seen by the first 1 ms tick at or after it.
        const double expected = std::ceil(timeout_ms - 1e-6) * kTickSeconds;
        EXPECT_NEAR(first_resend_time(sender), expected, 1e-9);
        orrim_messages_stats_t stats{};
        orrim_messages_get_stats(sender.messages, &stats);
        EXPECT_FLOAT_EQ(stats.resend_timeout_ms, static_cast<float>(timeout_ms));
    }
}

TEST(MessagesPack, AnEmptyPayloadGoesOnlyWhenAcksAreOwed) {
    MessagesSide a;
    MessagesSide b;
    a.tick(0.0);
    EXPECT_TRUE(a.outbox.empty()) << "nothing queued, nothing owed";
    ASSERT_EQ(a.send(1, numbered_message(1)), ORRIM_MESSAGES_OK);
    a.tick(0.01);
    a.deliver_to(b);
    b.tick(0.01);
    ASSERT_EQ(b.outbox.size(), 1U) << "b owes a the ack of a's payload";
    b.deliver_to(a);
    EXPECT_EQ(a.notified.size(), 1U);
    b.tick(0.02);
    EXPECT_TRUE(b.outbox.empty()) << "owed once, sent once";
    // An empty payload is itself accepted, but it is no reason to answer:
    // a does not owe b an ack for it, so the exchange stops, where two idle
    // peers would otherwise answer each other's acks every tick for ever.
    a.tick(0.02);
    EXPECT_TRUE(a.outbox.empty());
    EXPECT_EQ(a.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED), 1U);
}

TEST(MessagesPack, TheWindowCapsReliableMessagesInFlight) {
    constexpr int kWindow = 8;
    MessagesSide sender([](orrim_config_t &, orrim_messages_config_t &config) {
        config.channels[0].window = kWindow;
    });
    for (uint32_t i = 0; i < 3 * kWindow; ++i) {
        ASSERT_EQ(sender.send(0, numbered_message(i)), ORRIM_MESSAGES_OK);
    }
    for (int tick = 0; tick < 100; ++tick) {
        sender.tick(tick * kTickSeconds);
    }
    EXPECT_EQ(sender.counter(0, ORRIM_MESSAGES_COUNTER_SENT), static_cast<uint64_t>(kWindow));
    EXPECT_EQ(orrim_messages_channel_queue_depth(sender.messages, 0), 3 * kWindow);
}

}  // namespace

namespace {

// The bytes of the payload of the next update, taken from its datagram.
std::vector<uint8_t> next_payload(MessagesSide &side, double now) {
    side.outbox.clear();
    side.tick(now);
    EXPECT_EQ(side.outbox.size(), 1U);
    if (side.outbox.empty()) {
        return {};
    }
    const std::vector<uint8_t> &datagram = side.outbox.back();
    uint16_t sequence = 0;
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    const int header = orrim_read_packet_header(
        "test", datagram.data(), static_cast<int>(datagram.size()), &sequence, &ack, &ack_bits);
    EXPECT_GT(header, 0);
    return std::vector<uint8_t>(datagram.begin() + header, datagram.end());
}

TEST(MessagesPack, PayloadsAreThoseOfTheWireExamples) {
    MessagesSide side([](orrim_config_t &, orrim_messages_config_t &config) {
        config.num_channels = 3;
        config.channels[0].window = 512;
        config.channels[0].max_queued_messages = 512;
        config.channels[1].kind = ORRIM_MESSAGES_UNRELIABLE;
        config.channels[2].kind = ORRIM_MESSAGES_UNRELIABLE_SEQUENCED;
    });
    // Ids 0 to 299 on channel 0 and 0 to 6 on channel 2 go first, all at
    // time 0 so that none is due again.
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(side.send(0, numbered_message(i)), ORRIM_MESSAGES_OK);
    }
    for (uint32_t i = 0; i < 7; ++i) {
        ASSERT_EQ(side.send(2, numbered_message(i)), ORRIM_MESSAGES_OK);
    }
    while (orrim_messages_channel_counters(side.messages, 0)[ORRIM_MESSAGES_COUNTER_SENT] < 300 ||
           orrim_messages_channel_counters(side.messages, 2)[ORRIM_MESSAGES_COUNTER_SENT] < 7) {
        side.tick(0.0);
    }
    // The example's payload starts its turns with channel 0: every third
    // payload does. One message on channel 1 a tick builds one payload.
    while (side.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT) % 3 != 0) {
        ASSERT_EQ(side.send(1, {0x00}), ORRIM_MESSAGES_OK);
        side.tick(0.0);
    }
    ASSERT_EQ(side.send(0, {0x68, 0x69}), ORRIM_MESSAGES_OK);
    ASSERT_EQ(side.send(1, {0x01, 0x02, 0x03}), ORRIM_MESSAGES_OK);
    const std::vector<uint8_t> example = {0x40, 0x2C, 0x01, 0x02, 0x68, 0x69,
                                          0x01, 0x03, 0x01, 0x02, 0x03};
    EXPECT_EQ(next_payload(side, 0.0), example);
    ASSERT_EQ(side.send(2, std::vector<uint8_t>(300, 0xAB)), ORRIM_MESSAGES_OK);
    const std::vector<uint8_t> long_head = {0x62, 0x07, 0x00, 0x2C, 0x01};
    const std::vector<uint8_t> payload = next_payload(side, 0.0);
    ASSERT_EQ(payload.size(), 305U);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 5), long_head);
}

}  // namespace

namespace {

TEST(MessagesPack, ALostMessageHoldsBackOnlyItsOwnChannel) {
    auto two_reliable = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.num_channels = 2;
        config.channels[1].kind = ORRIM_MESSAGES_RELIABLE_ORDERED;
        config.max_messages_per_packet = 1;
    };
    MessagesSide sender(two_reliable);
    MessagesSide receiver(two_reliable);
    // The flush's first payload carries channel 0's first message and is
    // lost; its second carries channel 1's, its third channel 0's second.
    ASSERT_EQ(sender.send(0, numbered_message(0)), ORRIM_MESSAGES_OK);
    ASSERT_EQ(sender.send(1, numbered_message(100)), ORRIM_MESSAGES_OK);
    ASSERT_EQ(sender.send(0, numbered_message(1)), ORRIM_MESSAGES_OK);
    sender.tick(0.000);
    ASSERT_EQ(sender.outbox.size(), 3U);
    sender.deliver_to(receiver, [](size_t i) { return i == 0; });
    ASSERT_EQ(receiver.delivered.size(), 1U) << "channel 1 is not held back";
    EXPECT_EQ(receiver.delivered[0].channel, 1);
    EXPECT_EQ(orrim_messages_channel_held(receiver.messages, 0), 1) << "channel 0's second waits";
    // The receiver acknowledges what it took. The first packet is found
    // lost once 9/8 of the round trip passed since it went, long before
    // its timeout; the resend then releases both of channel 0, in order.
    receiver.tick(0.003);
    sender.time = 0.003;
    receiver.deliver_to(sender);
    sender.tick(0.004);
    EXPECT_EQ(sender.object_counter(ORRIM_MESSAGES_OBJECT_PACKETS_LOST), 1U);
    EXPECT_EQ(sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT), 1U);
    sender.deliver_to(receiver);
    ASSERT_EQ(receiver.delivered.size(), 3U);
    EXPECT_EQ(number_of(receiver.delivered[1].bytes), 0U);
    EXPECT_EQ(number_of(receiver.delivered[2].bytes), 1U);
}

TEST(MessagesTick, UpdateSendsNothingAndFlushSendsWhatIsDue) {
    MessagesSide side;
    ASSERT_EQ(side.send(0, numbered_message(0)), ORRIM_MESSAGES_OK);
    side.update(0.5);
    EXPECT_TRUE(side.outbox.empty());
    EXPECT_EQ(orrim_messages_endpoint(side.messages)->time, 0.5);
    side.flush(0.5);
    EXPECT_EQ(side.outbox.size(), 1U);
    EXPECT_EQ(side.counter(0, ORRIM_MESSAGES_COUNTER_SENT), 1U);
}

// Each delivery names the id its send gave on the peer, also past 65 536
// messages on a channel, where the wire's 16-bit id has wrapped; unreliable
// messages carry none.
TEST(MessagesTick, DeliveriesCarryTheIdsOfTheirSends) {
    const auto three_kinds = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.num_channels = 3;
        config.channels[0].kind = ORRIM_MESSAGES_RELIABLE_ORDERED;
        config.channels[1].kind = ORRIM_MESSAGES_UNRELIABLE;
        config.channels[2].kind = ORRIM_MESSAGES_UNRELIABLE_SEQUENCED;
    };
    MessagesSide a(three_kinds);
    MessagesSide b(three_kinds);
    std::vector<uint64_t> sent_ids[3];
    double now = 0.0;
    for (int round = 0; round < 70000 / 8; ++round) {
        for (int i = 0; i < 8; ++i) {
            for (int channel : {0, 2}) {
                uint64_t id = 0;
                ASSERT_EQ(a.send(channel, numbered_message(static_cast<uint32_t>(i)), &id),
                          ORRIM_MESSAGES_OK);
                sent_ids[channel].push_back(id);
            }
        }
        ASSERT_EQ(a.send(1, numbered_message(0)), ORRIM_MESSAGES_OK);
        now += 0.001;
        a.tick(now);
        b.time = now;
        a.deliver_to(b);
        b.tick(now);
        a.time = now;
        b.deliver_to(a);
    }
    std::vector<uint64_t> delivered_ids[3];
    for (const orrim_test::Delivered &message : b.delivered) {
        delivered_ids[message.channel].push_back(message.id);
    }
    EXPECT_EQ(delivered_ids[0], sent_ids[0]);
    EXPECT_EQ(delivered_ids[2], sent_ids[2]);
    EXPECT_EQ(delivered_ids[1], std::vector<uint64_t>(70000 / 8, ORRIM_MESSAGES_NO_ID));
    EXPECT_GT(sent_ids[0].back() & 0xFFFFFFu, 65536u);
}

// The round trip is the object's own: from the flush that sent a payload
// to the arrival time given to the receive that acknowledged it.
TEST(MessagesRecovery, TheRoundTripIsTakenAsTheAcksArrive) {
    MessagesSide a;
    MessagesSide b;
    ASSERT_EQ(a.send(0, numbered_message(0)), ORRIM_MESSAGES_OK);
    a.tick(1.000);
    b.time = 1.010;
    a.deliver_to(b);
    b.tick(1.012);
    a.time = 1.025;  // arrives 25 ms after it went
    b.deliver_to(a);
    orrim_messages_stats_t stats{};
    orrim_messages_get_stats(a.messages, &stats);
    EXPECT_NEAR(stats.latest_rtt_ms, 25.0F, 1e-3);
    EXPECT_NEAR(stats.rtt_ms, 25.0F, 1e-3);
    EXPECT_NEAR(stats.rtt_variation_ms, 12.5F, 1e-3);
    EXPECT_EQ(a.notified.size(), 1U);
}

// A payload acknowledged while one sent before it is not: lost once three
// later ones are acknowledged, long before the timer, and its message is
// resent by the next flush.
TEST(MessagesRecovery, APacketIsLostWhenThreeLaterOnesAreAcknowledged) {
    auto one_per_payload = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.max_messages_per_packet = 1;
        config.initial_rtt_ms = 1000.0F;  // a timer far away
        config.resend_max_ms = 5000.0F;
    };
    MessagesSide sender(one_per_payload);
    MessagesSide receiver(one_per_payload);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(sender.send(0, numbered_message(i)), ORRIM_MESSAGES_OK);
    }
    sender.tick(0.0);
    ASSERT_EQ(sender.outbox.size(), 4U);
    sender.deliver_to(receiver, [](size_t i) { return i == 0; });
    receiver.tick(0.001);
    sender.time = 0.002;
    receiver.deliver_to(sender);
    EXPECT_EQ(sender.object_counter(ORRIM_MESSAGES_OBJECT_PACKETS_LOST), 1U);
    sender.tick(0.003);
    EXPECT_EQ(sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT), 1U);
    sender.deliver_to(receiver);
    ASSERT_EQ(receiver.delivered.size(), 4U);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(number_of(receiver.delivered[i].bytes), i);
    }
}

// A resend goes again in the next flush (resend_copies, 1 by default), so
// a lost resend costs a tick, not another timeout; 0 turns that off.
TEST(MessagesRecovery, AResendIsCopiedInTheNextFlush) {
    for (const int copies : {1, 0}) {
        SCOPED_TRACE(copies);
        const auto adjust = [copies](orrim_config_t &, orrim_messages_config_t &config) {
            config.resend_copies = copies;
        };
        MessagesSide sender(adjust);
        MessagesSide receiver(adjust);
        ASSERT_EQ(sender.send(0, numbered_message(0)), ORRIM_MESSAGES_OK);
        int delivered_tick = -1;
        // The first copy and the resend the timer makes 200 ms later are lost.
        for (int tick = 0; tick < 60 && delivered_tick < 0; ++tick) {
            sender.tick(tick * 0.01);
            const bool lost = tick <= 20;
            receiver.time = tick * 0.01;
            sender.deliver_to(receiver, [lost](size_t) { return lost; });
            if (!receiver.delivered.empty()) {
                delivered_tick = tick;
            }
        }
        EXPECT_EQ(sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT), copies == 1 ? 1U : 2U);
        EXPECT_EQ(sender.counter(0, ORRIM_MESSAGES_COUNTER_REPEATED),
                  static_cast<uint64_t>(copies));
        EXPECT_EQ(delivered_tick, copies == 1 ? 21 : 40);
    }
}

// Into a link that answers nothing, each resend waits at least as long as
// the silence so far: about twice the one before, up to resend_max_ms.
TEST(MessagesRecovery, ResendsIntoASilentLinkBackOff) {
    MessagesSide sender([](orrim_config_t &, orrim_messages_config_t &config) {
        config.initial_rtt_ms = 10.0F;  // a 20 ms timer before any back-off
        config.resend_copies = 0;
    });
    ASSERT_EQ(sender.send(0, numbered_message(0)), ORRIM_MESSAGES_OK);
    for (int tick = 0; tick <= 1000; ++tick) {
        sender.tick(tick * 0.01);
        sender.outbox.clear();
    }
    // 20, 40, 80, 160, 320 ms, then 500 ms: 5 resends in the first 0.62 s
    // and about 19 in the 9.4 s after.
    const uint64_t resent = sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT);
    EXPECT_GE(resent, 20U);
    EXPECT_LE(resent, 26U);
    EXPECT_EQ(orrim_messages_link_lost(sender.messages), 0);
}

// 65 payloads arrive before the receiver's tick ends: it answers every 16,
// so that each is acknowledged by some header within its 32-packet window,
// and nothing is resent on a link without loss.
TEST(MessagesRecovery, ABurstOf65PayloadsIsAcknowledgedWhole) {
    auto one_per_payload = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.max_messages_per_packet = 1;
        config.channels[0].window = 256;
    };
    MessagesSide sender(one_per_payload);
    MessagesSide receiver(one_per_payload);
    for (uint32_t i = 0; i < 65; ++i) {
        ASSERT_EQ(sender.send(0, numbered_message(i)), ORRIM_MESSAGES_OK);
    }
    sender.tick(0.0);
    ASSERT_EQ(sender.outbox.size(), 65U);
    receiver.time = 0.01;
    sender.deliver_to(receiver);
    EXPECT_EQ(receiver.object_counter(ORRIM_MESSAGES_OBJECT_ACKS_AT_ONCE), 4U);
    receiver.tick(0.01);
    sender.time = 0.02;
    receiver.deliver_to(sender);
    EXPECT_EQ(sender.notified.size(), 65U);
    for (int tick = 1; tick < 100; ++tick) {
        sender.tick(0.02 + tick * 0.01);
    }
    EXPECT_EQ(sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT), 0U);
    EXPECT_EQ(orrim_messages_channel_queue_depth(sender.messages, 0), 0);
}

// With immediate_acks a payload that brings a reliable message is answered
// from inside the receive.
TEST(MessagesRecovery, ImmediateAcksAnswerAReliableMessageAtOnce) {
    auto immediate = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.immediate_acks = 1;
    };
    MessagesSide sender(immediate);
    MessagesSide receiver(immediate);
    ASSERT_EQ(sender.send(0, numbered_message(0)), ORRIM_MESSAGES_OK);
    ASSERT_EQ(sender.send(1, numbered_message(1)), ORRIM_MESSAGES_OK);
    sender.tick(0.0);
    sender.deliver_to(receiver);
    EXPECT_EQ(receiver.outbox.size(), 1U) << "answered before the receiver's tick";
    receiver.deliver_to(sender);
    EXPECT_EQ(sender.notified.size(), 2U);
}

// The budget: a flush sends while it is above 0, and it fills at the rate
// up to the burst.
TEST(MessagesRecovery, TheBudgetCapsTheBytesSentASecond) {
    constexpr int kRate = 10000;
    auto budget = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.num_channels = 1;
        config.channels[0].kind = ORRIM_MESSAGES_UNRELIABLE;
        config.channels[0].max_queued_messages = 4096;
        config.channels[0].max_queued_bytes = 1 << 20;
        config.send_rate_bytes_per_second = kRate;
        config.send_burst_bytes = 2000;
    };
    MessagesSide sender(budget);
    size_t wire_bytes = 0;
    for (int tick = 0; tick <= 1000; ++tick) {
        for (int i = 0; i < 10; ++i) {
            (void)sender.send(0, std::vector<uint8_t>(100, 7));
        }
        sender.tick(tick * 0.01);  // 10 s
        for (const std::vector<uint8_t> &datagram : sender.outbox) {
            wire_bytes += datagram.size() + 28;
        }
        sender.outbox.clear();
    }
    // 10 s at the rate, the burst, and the one payload that may overdraw it.
    EXPECT_LE(wire_bytes, 10.0 * kRate + 2000 + 1100);
    EXPECT_GE(wire_bytes, 10.0 * kRate - 1100);
    EXPECT_GT(sender.object_counter(ORRIM_MESSAGES_OBJECT_BUDGET_LIMITED), 0U);
}

}  // namespace

namespace {

// The low-latency setting: each reliable message goes again in each of the
// next redundant_copies flushes while unacknowledged, so a lost first copy
// costs a tick, not a resend timeout; an acknowledgement stops the copies,
// and copies take only the room that resends and new messages leave.
TEST(MessagesPack, RedundantCopiesGoInTheNextFlushesUntilAcknowledged) {
    const auto copies = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.redundant_copies = 3;
        config.payload_bytes = 100;
    };
    MessagesSide a(copies);
    MessagesSide b(copies);
    constexpr double kTick = 0.01;
    ASSERT_EQ(a.send(0, numbered_message(0, 40)), ORRIM_MESSAGES_OK);
    a.tick(0.0);
    a.deliver_to(b, [](size_t) { return true; });  // the first copy is lost
    a.tick(kTick);
    b.time = kTick;
    a.deliver_to(b);
    ASSERT_EQ(b.delivered.size(), 1U) << "the next tick's copy ends the wait";
    for (int tick = 2; tick < 10; ++tick) {
        a.tick(tick * kTick);
        b.time = tick * kTick;
        a.deliver_to(b);
    }
    EXPECT_EQ(a.counter(0, ORRIM_MESSAGES_COUNTER_REPEATED), 3U);
    EXPECT_EQ(a.counter(0, ORRIM_MESSAGES_COUNTER_RESENT), 0U);
    EXPECT_EQ(b.counter(0, ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE), 2U);
    b.tick(0.1);
    b.deliver_to(a);
    ASSERT_EQ(a.notified.size(), 1U);

    // Acknowledged before the next flush: no copy.
    ASSERT_EQ(a.send(0, numbered_message(1, 40)), ORRIM_MESSAGES_OK);
    a.tick(0.2);
    a.deliver_to(b);
    b.tick(0.2);
    b.deliver_to(a);
    a.tick(0.21);
    EXPECT_TRUE(a.outbox.empty());
    EXPECT_EQ(a.counter(0, ORRIM_MESSAGES_COUNTER_REPEATED), 3U);

    // Two messages fill a payload: the next tick's new pair goes first, the
    // copies of the old pair after it.
    for (uint32_t i = 2; i < 4; ++i) {
        ASSERT_EQ(a.send(0, numbered_message(i, 40)), ORRIM_MESSAGES_OK);
    }
    a.tick(0.3);
    a.deliver_to(b);
    for (uint32_t i = 4; i < 6; ++i) {
        ASSERT_EQ(a.send(0, numbered_message(i, 40)), ORRIM_MESSAGES_OK);
    }
    a.tick(0.31);
    ASSERT_EQ(a.outbox.size(), 2U);
    a.deliver_to(b, [](size_t i) { return i == 1; });
    ASSERT_EQ(b.delivered.size(), 6U);
    EXPECT_EQ(number_of(b.delivered[5].bytes), 5U);
    EXPECT_EQ(a.counter(0, ORRIM_MESSAGES_COUNTER_REPEATED), 5U);
}

}  // namespace
