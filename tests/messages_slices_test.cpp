// Reliable messages longer than one payload: cut into slices that are
// acknowledged and resent one by one, put together by the receiver and
// delivered once, whole, in their channel's order, without holding up other
// channels; and the sends the layer refuses for their length.

#include <gtest/gtest.h>

#include <orrim.h>
#include <orrim_messages.h>

#include <cstdint>
#include <vector>

#include "support/log_capture.h"
#include "support/messages_side.h"

namespace {

using orrim_test::MessagesSide;
using orrim_test::number_of;
using orrim_test::numbered_message;

constexpr int kSliceBytes = 1024 - 11;  // payload_bytes less the longest slice header
constexpr double kTick = 0.01;

// A message whose every byte depends on its number and place.
std::vector<uint8_t> large_message(uint32_t number, size_t bytes) {
    std::vector<uint8_t> message = numbered_message(number, bytes);
    for (size_t i = 4; i < message.size(); ++i) {
        message[i] = static_cast<uint8_t>(i * 131 + number);
    }
    return message;
}

// One tick each way; `lose` drops the datagrams of a that it names, by
// their place in that tick.
void exchange(MessagesSide &a, MessagesSide &b, double now,
              const std::function<bool(size_t)> &lose = {}) {
    a.tick(now);
    b.time = now;
    a.deliver_to(b, lose);
    b.tick(now);
    a.time = now;
    b.deliver_to(a);
}

TEST(MessagesSlices, ALostSliceIsResentAloneAndTheMessageArrivesWholeOnce) {
    MessagesSide a;
    MessagesSide b;
    const std::vector<uint8_t> message = large_message(0, 64 * 1024);
    uint64_t id = 0;
    ASSERT_EQ(a.send(0, message, &id), ORRIM_MESSAGES_OK);
    EXPECT_EQ(orrim_messages_channel_queue_depth(a.messages, 0), 65) << "one slot per slice";
    a.tick(0.0);
    ASSERT_EQ(a.outbox.size(), 65U) << "the budget's burst carries it at once";
    b.time = 0.0;
    a.deliver_to(b, [](size_t i) { return i == 10; });
    EXPECT_TRUE(b.delivered.empty());
    for (int tick = 1; tick < 40 && b.delivered.empty(); ++tick) {
        b.tick(tick * kTick);
        a.time = tick * kTick;
        b.deliver_to(a);
        exchange(a, b, tick * kTick);
    }
    ASSERT_EQ(b.delivered.size(), 1U);
    EXPECT_EQ(b.delivered[0].bytes, message);
    EXPECT_EQ(b.delivered[0].id, id);
    EXPECT_EQ(a.counter(0, ORRIM_MESSAGES_COUNTER_SENT), 1U);
    EXPECT_EQ(a.counter(0, ORRIM_MESSAGES_COUNTER_RESENT), 1U) << "the lost slice, not the whole";
    for (int tick = 40; tick < 50; ++tick) {
        exchange(a, b, tick * kTick);
    }
    ASSERT_EQ(a.notified.size(), 1U) << "acknowledged once, when its last slice is";
    EXPECT_EQ(a.notified[0].id, id);
    EXPECT_EQ(orrim_messages_channel_queue_depth(a.messages, 0), 0);
    EXPECT_EQ(b.delivered.size(), 1U);
    EXPECT_EQ(orrim_messages_channel_held(b.messages, 0), 0);
}

// While a large message waits for a lost slice, the small messages queued
// after it on its channel still go out (they wait for it only to be
// delivered), and another channel's are delivered at once.
TEST(MessagesSlices, ALargeMessageHoldsBackOnlyItsOwnChannelsDeliveries) {
    const auto two_reliable = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.channels[1].kind = ORRIM_MESSAGES_RELIABLE_ORDERED;
    };
    MessagesSide a(two_reliable);
    MessagesSide b(two_reliable);
    ASSERT_EQ(a.send(0, large_message(0, 5000)), ORRIM_MESSAGES_OK);
    ASSERT_EQ(a.send(0, numbered_message(1)), ORRIM_MESSAGES_OK);
    ASSERT_EQ(a.send(1, numbered_message(2)), ORRIM_MESSAGES_OK);
    exchange(a, b, 0.0, [](size_t i) { return i == 0; });  // the first slice
    ASSERT_EQ(b.delivered.size(), 1U);
    EXPECT_EQ(b.delivered[0].channel, 1);
    EXPECT_EQ(a.counter(0, ORRIM_MESSAGES_COUNTER_SENT), 2U) << "the small one went too";
    EXPECT_GT(orrim_messages_channel_held(b.messages, 0), 0);
    for (int tick = 1; tick < 40 && b.delivered.size() < 3; ++tick) {
        exchange(a, b, tick * kTick);
    }
    ASSERT_EQ(b.delivered.size(), 3U);
    EXPECT_EQ(b.delivered[1].bytes, large_message(0, 5000));
    EXPECT_EQ(number_of(b.delivered[2].bytes), 1U);
}

// Sizes around the slice length, under loss, duplication and reordering
// of the datagrams within each tick: each delivered once, intact, in order.
TEST(MessagesSlices, MessagesOfEveryLengthArriveIntactInOrder) {
    const auto roomy = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.channels[0].max_queued_bytes = 1 << 20;
    };
    MessagesSide a(roomy);
    MessagesSide b(roomy);
    const std::vector<size_t> lengths = {1019, 1020, kSliceBytes * 2, kSliceBytes * 2 + 1,
                                         4096, 100,  200000,          262144};
    for (uint32_t i = 0; i < lengths.size(); ++i) {
        ASSERT_EQ(a.send(0, large_message(i, lengths[i])), ORRIM_MESSAGES_OK) << lengths[i];
    }
    uint64_t seed = 7;
    for (int tick = 0; tick < 3000 && b.delivered.size() < lengths.size(); ++tick) {
        a.tick(tick * kTick);
        b.time = tick * kTick;
        std::vector<std::vector<uint8_t>> datagrams;
        datagrams.swap(a.outbox);
        for (size_t k = datagrams.size(); k > 1; --k) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            std::swap(datagrams[k - 1], datagrams[(seed >> 33) % k]);
        }
        for (const std::vector<uint8_t> &datagram : datagrams) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            const uint64_t draw = (seed >> 33) % 10;
            if (draw >= 2) {  // 20 % lost
                b.receive_datagram(datagram);
            }
            if (draw == 9) {
                b.receive_datagram(datagram);  // and some twice
            }
        }
        b.tick(tick * kTick);
        a.time = tick * kTick;
        b.deliver_to(a);
    }
    ASSERT_EQ(b.delivered.size(), lengths.size());
    for (uint32_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(b.delivered[i].bytes, large_message(i, lengths[i])) << lengths[i];
    }
}

TEST(MessagesSlices, SendsTooLongForTheChannelAreRefused) {
    MessagesSide side([](orrim_config_t &, orrim_messages_config_t &config) {
        config.channels[0].max_queued_messages = 10;
    });
    orrim_test::LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    EXPECT_EQ(orrim_messages_channel_max_message_bytes(side.messages, 0),
              ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES);
    EXPECT_EQ(orrim_messages_channel_max_message_bytes(side.messages, 1), 1019)
        << "unreliable messages are never sliced";
    EXPECT_EQ(side.send(1, std::vector<uint8_t>(1020)), ORRIM_MESSAGES_ERROR_TOO_LARGE);
    EXPECT_EQ(side.send(0, std::vector<uint8_t>(ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES + 1)),
              ORRIM_MESSAGES_ERROR_TOO_LARGE);
    EXPECT_EQ(side.send(0, std::vector<uint8_t>(kSliceBytes * 11)), ORRIM_MESSAGES_ERROR_TOO_LARGE);
    EXPECT_TRUE(log.mentions("more slices than max_queued_messages"));
    ASSERT_EQ(side.send(0, std::vector<uint8_t>(kSliceBytes * 10)), ORRIM_MESSAGES_OK);
    EXPECT_EQ(side.send(0, numbered_message(1)), ORRIM_MESSAGES_ERROR_QUEUE_FULL);
    EXPECT_EQ(orrim_messages_channel_queue_depth(side.messages, 0), 10);
}

}  // namespace
