// The object's life: the memory creation takes (the documented formula, its
// terms one by one and the figure at the defaults), and what the callbacks
// may call on their own object: send and update, a destroy that waits for
// the outermost call, a nested receive that is refused.

#include <gtest/gtest.h>

#include <orrim.h>
#include <orrim_messages.h>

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
using orrim_test::numbered_message;

// The sizes docs/TUNING.md gives for a 64-bit build.
constexpr uint64_t kRecordBytes = 6560;  // the object's own record
constexpr uint64_t kSendSlotBytes = 32;  // per queued message slot
constexpr uint64_t kHeldSlotBytes = 24;  // per slot of a reliable receive window
constexpr uint64_t kTableRecordBytes = sizeof(orrim_sequence_buffer_t);
// The figure at the defaults that docs/TUNING.md states.
constexpr uint64_t kDefaultObjectBytes = 130528;

uint64_t power_of_two_at_least(int count) {
    uint64_t size = 1;
    while (size < static_cast<uint64_t>(count)) {
        size <<= 1;
    }
    return size;
}

// The formula of docs/TUNING.md: what creation takes beyond the endpoint.
uint64_t object_bytes(const orrim_config_t &endpoint, const orrim_messages_config_t &config) {
    const auto table_entries = static_cast<uint64_t>(endpoint.sent_packets_buffer_size);
    const int payload =
        config.payload_bytes != 0 ? config.payload_bytes : endpoint.fragment_threshold;
    uint64_t bytes =
        kRecordBytes + static_cast<uint64_t>(payload) + kTableRecordBytes + 4 * table_entries +
        table_entries *
            ((16 + 4 * static_cast<uint64_t>(config.max_messages_per_packet) + 7) / 8 * 8);
    for (int c = 0; c < config.num_channels; ++c) {
        const orrim_messages_channel_config_t &channel = config.channels[c];
        bytes += kSendSlotBytes * power_of_two_at_least(channel.max_queued_messages) +
                 static_cast<uint64_t>(channel.max_queued_bytes);
        if (channel.kind == ORRIM_MESSAGES_RELIABLE_ORDERED) {
            bytes += kHeldSlotBytes * power_of_two_at_least(channel.window);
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
        {"messages per payload", [](C &, M &m) { m.max_messages_per_packet = 7; }},
        {"sent table", [](C &c, M &) { c.sent_packets_buffer_size = 100; }},
        {"queue slots round up", [](C &, M &m) { m.channels[1].max_queued_messages = 300; }},
        {"queue bytes", [](C &, M &m) { m.channels[0].max_queued_bytes = 1000; }},
        {"window rounds up", [](C &, M &m) { m.channels[0].window = 129; }},
        {"sequenced has no window",
         [](C &, M &m) {
             m.channels[0].kind = ORRIM_MESSAGES_UNRELIABLE_SEQUENCED;
             m.channels[0].window = 4096;
         }},
        {"eight channels",
         [](C &, M &m) {
             m.num_channels = 8;
             m.channels[5].kind = ORRIM_MESSAGES_UNRELIABLE;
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
