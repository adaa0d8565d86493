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
    int idle_ticks;  // updates with nothing queued before the measured one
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
        for (int tick = 0; tick < row.idle_ticks; ++tick) {
            sender.tick(tick * kTickSeconds);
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
        ASSERT_EQ(sender.outbox.size(), 1U);
        sender.deliver_to(receiver);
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

TEST(MessagesPack, ResendsComeBeforeNewMessages) {
    auto one_per_payload = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.max_messages_per_packet = 1;
    };
    MessagesSide sender(one_per_payload);
    MessagesSide receiver(one_per_payload);
    ASSERT_EQ(sender.send(0, numbered_message(1)), ORRIM_MESSAGES_OK);
    sender.tick(0.0);
    sender.outbox.clear();  // lost
    ASSERT_EQ(sender.send(0, numbered_message(2)), ORRIM_MESSAGES_OK);
    // Past the floor of the resend interval: message 1 is due again and goes
    // before the new message 2, which waits for the next payload.
    sender.tick(0.05);
    sender.tick(0.051);
    sender.deliver_to(receiver);
    ASSERT_EQ(receiver.delivered.size(), 2U);
    EXPECT_EQ(number_of(receiver.delivered[0].bytes), 1U);
    EXPECT_EQ(number_of(receiver.delivered[1].bytes), 2U);
    EXPECT_EQ(sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT), 1U);
}

// The time of the first resend of a message sent at 0 to a peer that never
// answers, with the endpoint's RTT set to `rtt_ms`.
double first_resend_time(MessagesSide &sender, float rtt_ms) {
    orrim_messages_endpoint(sender.messages)->rtt = rtt_ms;
    EXPECT_EQ(sender.send(0, numbered_message(7)), ORRIM_MESSAGES_OK);
    for (int tick = 0; tick < 2000; ++tick) {
        const double now = tick * kTickSeconds;
        sender.tick(now);
        orrim_messages_endpoint(sender.messages)->rtt = rtt_ms;
        if (sender.counter(0, ORRIM_MESSAGES_COUNTER_RESENT) != 0) {
            return now;
        }
    }
    return -1.0;
}

TEST(MessagesPack, ResendIntervalIsTheRttTimesTheFactorWithinFloorAndCap) {
    const float factor = 2.0F;
    const float floor_ms = 30.0F;
    const float cap_ms = 400.0F;
    for (float rtt_ms : {0.0F, 10.0F, 15.0F, 50.0F, 120.0F, 199.0F, 250.0F, 1000.0F}) {
        SCOPED_TRACE("rtt " + std::to_string(rtt_ms));
        MessagesSide sender([&](orrim_config_t &, orrim_messages_config_t &config) {
            config.resend_rtt_factor = factor;
            config.resend_min_ms = floor_ms;
            config.resend_max_ms = cap_ms;
        });
        const double interval_ms = std::clamp(rtt_ms * factor, floor_ms, cap_ms);
        // Due at interval_ms, seen by the first 1 ms tick at or after it.
        const double expected = std::ceil(interval_ms - 1e-6) * kTickSeconds;
        EXPECT_NEAR(first_resend_time(sender, rtt_ms), expected, 1e-9);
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
    // a does not owe b an ack for it, so the exchange stops.
    a.tick(0.02);
    EXPECT_EQ(a.outbox.size(), 1U);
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
    int updates = 0;
    for (; orrim_messages_channel_counters(side.messages, 0)[ORRIM_MESSAGES_COUNTER_SENT] < 300 ||
           orrim_messages_channel_counters(side.messages, 2)[ORRIM_MESSAGES_COUNTER_SENT] < 7;
         ++updates) {
        side.tick(0.0);
    }
    // The example's update starts its round with channel 0.
    for (; updates % 3 != 0; ++updates) {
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
    // Tick 0 carries channel 0's first message and is lost; tick 1 carries
    // channel 1's, tick 2 channel 0's second.
    ASSERT_EQ(sender.send(0, numbered_message(0)), ORRIM_MESSAGES_OK);
    ASSERT_EQ(sender.send(1, numbered_message(100)), ORRIM_MESSAGES_OK);
    ASSERT_EQ(sender.send(0, numbered_message(1)), ORRIM_MESSAGES_OK);
    sender.tick(0.000);
    sender.outbox.clear();
    sender.tick(0.001);
    sender.tick(0.002);
    sender.deliver_to(receiver);
    ASSERT_EQ(receiver.delivered.size(), 1U) << "channel 1 is not held back";
    EXPECT_EQ(receiver.delivered[0].channel, 1);
    EXPECT_EQ(orrim_messages_channel_held(receiver.messages, 0), 1) << "channel 0's second waits";
    // The receiver acknowledges what it took; the resend of the first then
    // releases both of channel 0, in order.
    receiver.tick(0.003);
    receiver.deliver_to(sender);
    sender.tick(0.05);
    sender.deliver_to(receiver);
    ASSERT_EQ(receiver.delivered.size(), 3U);
    EXPECT_EQ(number_of(receiver.delivered[1].bytes), 0U);
    EXPECT_EQ(number_of(receiver.delivered[2].bytes), 1U);
}

// The tick's two halves: update takes the time and sends nothing, flush
// sends what is due.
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

}  // namespace
