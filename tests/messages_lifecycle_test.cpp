// The object's life: the memory creation takes (the documented formula, its
// terms one by one and the figure at the defaults), and what the callbacks
// may call on their own object: send and update, a destroy that waits for
// the outermost call, a nested receive that is refused.

#include <gtest/gtest.h>

#include <orrim.h>
#include <orrim_messages.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/messages_side.h"
#include "support/recording_allocator.h"

namespace {

using orrim_test::ConfigCase;
using orrim_test::MessagesSide;
using orrim_test::number_of;
using orrim_test::numbered_message;

// The sizes docs/TUNING.md gives for a 64-bit build.
constexpr uint64_t kRecordBytes = 7920;   // the object's own record
constexpr uint64_t kSentEntryBytes = 16;  // per sent-packets table entry
constexpr uint64_t kSendSlotBytes = 40;   // per queued message slot
constexpr uint64_t kHeldSlotBytes = 32;   // per slot of a reliable receive window
constexpr uint64_t kReferenceBytes = 4;   // per message reference of a sent packet
constexpr uint64_t kHeldBlockHeader = 4;  // before the bytes of one payload's held messages
constexpr uint64_t kTableRecordBytes = sizeof(orrim_sequence_buffer_t);
// The figure at the defaults that docs/TUNING.md states.
constexpr uint64_t kDefaultObjectBytes = 14128;

uint64_t power_of_two_at_least(uint64_t count) {
    uint64_t size = 1;
    while (size < count) {
        size <<= 1;
    }
    return size;
}

int payload_of(const orrim_config_t &endpoint, const orrim_messages_config_t &config) {
    return config.payload_bytes != 0 ? config.payload_bytes : endpoint.fragment_threshold;
}

// The formulas of docs/TUNING.md, beyond the endpoint: what creation takes,
uint64_t object_bytes(const orrim_config_t &endpoint, const orrim_messages_config_t &config) {
    const auto table_entries = static_cast<uint64_t>(endpoint.sent_packets_buffer_size);
    return kRecordBytes + static_cast<uint64_t>(payload_of(endpoint, config)) + kTableRecordBytes +
           table_entries * (4 + kSentEntryBytes);
}

// the most the blocks that grow with the traffic reach,
uint64_t grown_bytes_bound(const orrim_config_t &endpoint, const orrim_messages_config_t &config,
                           orrim_messages_t *messages) {
    uint64_t bytes =
        kReferenceBytes *
        power_of_two_at_least(static_cast<uint64_t>(endpoint.sent_packets_buffer_size) *
                              static_cast<uint64_t>(config.max_messages_per_packet));
    for (int c = 0; c < config.num_channels; ++c) {
        const orrim_messages_channel_config_t &channel = config.channels[c];
        bytes += kSendSlotBytes *
                     power_of_two_at_least(static_cast<uint64_t>(channel.max_queued_messages)) +
                 static_cast<uint64_t>(channel.max_queued_bytes);
        if (channel.kind == ORRIM_MESSAGES_RELIABLE_ORDERED) {
            // The receive window, and the block a sliced message is put
            // together in.
            bytes += kHeldSlotBytes * power_of_two_at_least(static_cast<uint64_t>(channel.window)) +
                     static_cast<uint64_t>(orrim_messages_channel_max_message_bytes(messages, c));
        }
    }
    return bytes;
}

// and the most the messages held for in-order delivery take.
uint64_t held_bytes_bound(const orrim_config_t &endpoint, const orrim_messages_config_t &config) {
    uint64_t bytes = 0;
    for (int c = 0; c < config.num_channels; ++c) {
        if (config.channels[c].kind == ORRIM_MESSAGES_RELIABLE_ORDERED) {
            bytes += static_cast<uint64_t>(config.channels[c].window) *
                     (kHeldBlockHeader + static_cast<uint64_t>(payload_of(endpoint, config)));
        }
    }
    return bytes;
}

uint64_t endpoint_bytes(orrim_config_t config) {
    orrim_test::RecordingAllocator allocator;
    allocator.install(&config);
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
    const uint64_t bytes = allocator.live_bytes();
    orrim_endpoint_destroy(endpoint);
    return bytes;
}

TEST(MessagesLifecycle, CreationTakesTheBytesOfTheFormula) {
    using C = orrim_config_t;
    using M = orrim_messages_config_t;
    const std::vector<ConfigCase> cases = {
        {"defaults", [](C &, M &) {}},
        {"payload budget", [](C &, M &m) { m.payload_bytes = 500; }},
        {"sent table", [](C &c, M &) { c.sent_packets_buffer_size = 100; }},
        // The queues, windows and references take nothing until traffic.
        {"large queues, eight channels",
         [](C &, M &m) {
             m.num_channels = 8;
             m.max_messages_per_packet = 64;
             for (int c = 0; c < 8; ++c) {
                 m.channels[c].max_queued_messages = 16384;
                 m.channels[c].max_queued_bytes = 1 << 20;
                 m.channels[c].window = 16384;
             }
         }},
    };
    for (const ConfigCase &row : cases) {
        SCOPED_TRACE(row.name);
        MessagesSide side(row.adjust);
        ASSERT_NE(side.messages, nullptr);
        EXPECT_EQ(side.allocator.live_bytes() - endpoint_bytes(side.endpoint_config),
                  object_bytes(side.endpoint_config, side.config));
    }
    MessagesSide defaults;
    EXPECT_EQ(object_bytes(defaults.endpoint_config, defaults.config), kDefaultObjectBytes);
    EXPECT_LE(kDefaultObjectBytes, 16384U);
}

// Both queues filled to their limits, the first payload lost so that the
// receiver holds the rest: every block grows, within the bound, and every
// message arrives intact, in order on the reliable channel.
TEST(MessagesLifecycle, TheBlocksGrowWithTheMessagesWithinTheBound) {
    const auto unlimited = [](orrim_config_t &, orrim_messages_config_t &config) {
        config.send_rate_bytes_per_second = 0;
    };
    MessagesSide a(unlimited);
    MessagesSide b(unlimited);
    const uint64_t endpoint = endpoint_bytes(a.endpoint_config);
    const uint64_t creation = object_bytes(a.endpoint_config, a.config);
    constexpr uint32_t kReliable = 1024;
    for (uint32_t i = 0; i < kReliable; ++i) {
        ASSERT_EQ(a.send(0, numbered_message(i, 100)), ORRIM_MESSAGES_OK) << i;
    }
    EXPECT_EQ(a.send(0, numbered_message(kReliable, 100)), ORRIM_MESSAGES_ERROR_QUEUE_FULL);
    uint32_t unreliable = 0;
    while (a.send(1, numbered_message(unreliable, 300)) == ORRIM_MESSAGES_OK) {
        ++unreliable;
    }
    EXPECT_EQ(unreliable, 262144U / 300);
    const uint64_t bound = grown_bytes_bound(a.endpoint_config, a.config, a.messages);
    const uint64_t held_bound = held_bytes_bound(a.endpoint_config, a.config);
    int most_held = 0;
    for (int tick = 0; tick < 200 && b.delivered.size() < kReliable + unreliable; ++tick) {
        const double now = tick * 0.01;
        a.tick(now);
        a.deliver_to(b, [tick](size_t i) { return tick == 0 && i == 0; });
        most_held = std::max(most_held, orrim_messages_channel_held(b.messages, 0));
        b.tick(now);
        b.deliver_to(a);
        for (const MessagesSide *side : {&a, &b}) {
            const uint64_t live = side->allocator.live_bytes() - endpoint;
            EXPECT_LE(live, creation + bound + held_bound) << "tick " << tick;
        }
    }
    EXPECT_GT(a.allocator.peak_bytes() - endpoint, creation + 32768) << "the queues grew";
    EXPECT_GT(most_held, 16) << "the receive window grew";
    std::vector<uint32_t> reliable;
    for (const auto &message : b.delivered) {
        if (message.channel == 0) {
            EXPECT_EQ(message.bytes, numbered_message(number_of(message.bytes), 100));
            reliable.push_back(number_of(message.bytes));
        } else {
            EXPECT_EQ(message.bytes, numbered_message(number_of(message.bytes), 300));
        }
    }
    ASSERT_EQ(reliable.size(), kReliable);
    for (uint32_t i = 0; i < kReliable; ++i) {
        EXPECT_EQ(reliable[i], i);
    }
}

// A refused growth refuses the send alone: nothing queued, the messages
// already queued intact, and the next send with memory succeeds.
TEST(MessagesLifecycle, ARefusedGrowthRefusesTheSendAndKeepsTheQueue) {
    MessagesSide a;
    MessagesSide b;
    orrim_test::LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    // The first send takes the slots, then the ring.
    for (const int fail : {1, 2}) {
        SCOPED_TRACE(fail);
        a.allocator.fail_allocation(fail);
        EXPECT_EQ(a.send(0, numbered_message(99, 60)), ORRIM_MESSAGES_ERROR_NO_MEMORY);
        a.allocator.fail_allocation(0);
    }
    // 32 messages of 60 bytes fill 32 slots and fit 2048 ring bytes; the
    // 33rd needs more slots.
    constexpr uint32_t kQueued = 32;
    for (uint32_t i = 0; i < kQueued; ++i) {
        ASSERT_EQ(a.send(0, numbered_message(i, 60)), ORRIM_MESSAGES_OK);
    }
    a.allocator.fail_allocation(1);
    EXPECT_EQ(a.send(0, numbered_message(kQueued, 60)), ORRIM_MESSAGES_ERROR_NO_MEMORY);
    EXPECT_EQ(orrim_messages_channel_queue_depth(a.messages, 0), static_cast<int>(kQueued));
    EXPECT_EQ(a.object_counter(ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY), 3U);
    EXPECT_TRUE(log.mentions("no memory for the queue"));
    ASSERT_EQ(a.send(0, numbered_message(kQueued, 60)), ORRIM_MESSAGES_OK);
    for (int tick = 0; tick < 10 && b.delivered.size() <= kQueued; ++tick) {
        a.tick(tick * 0.01);
        a.deliver_to(b);
    }
    ASSERT_EQ(b.delivered.size(), kQueued + 1);
    for (uint32_t i = 0; i <= kQueued; ++i) {
        EXPECT_EQ(b.delivered[i].bytes, numbered_message(i, 60));
    }
}

// With no room for the references of a packet's messages, the flush sends
// none of them; the next flush with memory sends them all.
TEST(MessagesLifecycle, ARefusedReferenceRingDelaysTheMessages) {
    MessagesSide a;
    MessagesSide b;
    ASSERT_EQ(a.send(0, numbered_message(0)), ORRIM_MESSAGES_OK);
    ASSERT_EQ(a.send(1, numbered_message(1)), ORRIM_MESSAGES_OK);
    a.allocator.fail_allocation(1);
    a.tick(0.0);
    EXPECT_TRUE(a.outbox.empty());
    EXPECT_EQ(a.object_counter(ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY), 1U);
    a.tick(0.01);
    a.deliver_to(b);
    ASSERT_EQ(b.delivered.size(), 2U);
    b.tick(0.01);
    b.deliver_to(a);
    EXPECT_EQ(a.notified.size(), 2U);
}

// Two objects whose datagrams are moved by hand.
struct Pair {
    MessagesSide a;
    MessagesSide b;
    void a_to_b(double now) {
        a.tick(now);
        a.deliver_to(b);
    }
};

// The endpoint's statistics at their own interval: with ticks of 10 ms and
// an interval of 100 ms, the sent bandwidth (which moves at every update
// while traffic flows) moves at one tick in ten, and at most ticks with the
// default 0; the time reaches the endpoint at every tick either way.
TEST(MessagesLifecycle, TheStatisticsFollowTheirOwnInterval) {
    for (const float interval : {0.0F, 100.0F}) {
        SCOPED_TRACE(interval);
        const auto adjust = [interval](orrim_config_t &, orrim_messages_config_t &config) {
            config.statistics_interval_ms = interval;
        };
        MessagesSide a(adjust);
        MessagesSide b(adjust);
        int moves = 0;
        float bandwidth = 0.0F;
        for (int tick = 0; tick < 400; ++tick) {
            const double now = 0.01 * tick;
            a.update(now);
            EXPECT_EQ(orrim_messages_endpoint(a.messages)->time, now);
            float sent = 0.0F;
            float unused = 0.0F;
            orrim_endpoint_bandwidth(orrim_messages_endpoint(a.messages), &sent, &unused, &unused);
            if (tick >= 200 && sent != bandwidth) {
                ++moves;
            }
            bandwidth = sent;
            ASSERT_EQ(a.send(0, std::vector<uint8_t>(40, 1)), ORRIM_MESSAGES_OK);
            a.flush(now);
            a.deliver_to(b);
            b.tick(now);
            b.deliver_to(a);
        }
        if (interval > 0.0F) {
            EXPECT_GE(moves, 19);
            EXPECT_LE(moves, 21);
        } else {
            EXPECT_GE(moves, 100);
        }
    }
}

TEST(MessagesLifecycle, TheReceiveCallbackMaySendAndUpdate) {
    Pair pair;
    // b answers each message at once, within the same receive: the answer
    // goes out during that very call.
    pair.b.on_delivery = [&pair](const orrim_test::Delivered &delivered) {
        EXPECT_EQ(pair.b.send(0, delivered.bytes), ORRIM_MESSAGES_OK);
        pair.b.tick(0.01);
    };
    ASSERT_EQ(pair.a.send(0, numbered_message(42)), ORRIM_MESSAGES_OK);
    pair.a_to_b(0.01);
    ASSERT_EQ(pair.b.outbox.size(), 1U);
    pair.b.deliver_to(pair.a);
    ASSERT_EQ(pair.a.delivered.size(), 1U);
    EXPECT_EQ(orrim_test::number_of(pair.a.delivered[0].bytes), 42U);
    // The answer left before b's endpoint recorded a's packet, so it could
    // not acknowledge it; b still owes the ack and sends it on its own.
    EXPECT_TRUE(pair.a.notified.empty());
    pair.b.tick(0.02);
    ASSERT_EQ(pair.b.outbox.size(), 1U);
    pair.b.deliver_to(pair.a);
    EXPECT_EQ(pair.a.notified.size(), 1U);
}

TEST(MessagesLifecycle, ANestedReceiveIsRefusedAndChangesNothing) {
    Pair pair;
    std::vector<uint8_t> second;
    int nested_deliveries = -1;
    pair.b.on_delivery = [&](const orrim_test::Delivered &) {
        if (!second.empty()) {
            orrim_test::LogCapture log(ORRIM_LOG_LEVEL_ERROR);
            const size_t before = pair.b.delivered.size();
            pair.b.receive_datagram(second);
            nested_deliveries = static_cast<int>(pair.b.delivered.size() - before);
            EXPECT_EQ(log.lines().size(), 1U);
            second.clear();
        }
    };
    ASSERT_EQ(pair.a.send(0, numbered_message(1)), ORRIM_MESSAGES_OK);
    pair.a.tick(0.01);
    ASSERT_EQ(pair.a.send(0, numbered_message(2)), ORRIM_MESSAGES_OK);
    pair.a.tick(0.02);
    ASSERT_EQ(pair.a.outbox.size(), 2U);
    second = pair.a.outbox[1];
    pair.b.receive_datagram(pair.a.outbox[0]);
    EXPECT_EQ(nested_deliveries, 0);
    // Given afterwards, the kept datagram is taken as usual.
    pair.b.receive_datagram(pair.a.outbox[1]);
    ASSERT_EQ(pair.b.delivered.size(), 2U);
    EXPECT_EQ(orrim_test::number_of(pair.b.delivered[1].bytes), 2U);
}

TEST(MessagesLifecycle, DestroyFromACallbackWaitsForTheOutermostCall) {
    for (const bool from_acked : {false, true}) {
        SCOPED_TRACE(from_acked ? "from the acked callback" : "from the receive callback");
        Pair pair;
        MessagesSide &target = from_acked ? pair.a : pair.b;
        int calls_after = 0;
        bool destroyed = false;
        auto destroy_once = [&] {
            if (destroyed) {
                ++calls_after;
                return;
            }
            destroyed = true;
            orrim_messages_destroy(target.messages);
            // Still usable inside the callback; sends are refused.
            EXPECT_EQ(target.send(0, numbered_message(9)), ORRIM_MESSAGES_ERROR_DESTROYED);
        };
        if (from_acked) {
            pair.a.on_acked = [&](const orrim_test::Notified &) { destroy_once(); };
        } else {
            pair.b.on_delivery = [&](const orrim_test::Delivered &) { destroy_once(); };
        }
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_EQ(pair.a.send(1, numbered_message(i)), ORRIM_MESSAGES_OK);
        }
        pair.a_to_b(0.01);  // b's receive callback destroys b
        if (from_acked) {
            pair.b.tick(0.01);
            pair.b.deliver_to(pair.a);  // a's acked callback destroys a
        }
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(calls_after, 0) << "no callback after the destroy";
        target.messages = nullptr;  // already gone
        EXPECT_EQ(target.allocator.live_blocks(), 0U);
    }
}

TEST(MessagesLifecycle, DestroyFromTheTransmitCallbackStopsTheRestOfAFragmentedPayload) {
    MessagesSide side([](orrim_config_t &endpoint, orrim_messages_config_t &config) {
        endpoint.fragment_threshold = 200;
        endpoint.fragment_size = 200;
        config.payload_bytes = 1000;
    });
    ASSERT_NE(side.messages, nullptr);
    side.on_transmit = [&side] {
        orrim_messages_destroy(side.messages);
        side.on_transmit = nullptr;
    };
    ASSERT_EQ(side.send(0, numbered_message(1, 900)), ORRIM_MESSAGES_OK);
    side.tick(0.01);
    side.messages = nullptr;  // gone once update returned
    EXPECT_EQ(side.outbox.size(), 1U) << "no fragment after the destroy";
    EXPECT_EQ(side.allocator.live_blocks(), 0U);
}

}  // namespace
