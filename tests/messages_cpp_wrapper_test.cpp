// The C++ layer of the message library: capturing lambdas as callbacks, a
// reliable exchange with its notification and ids, every send result by
// name, the optional acked callable with a start time, moves, and each
// failed allocation of creation giving nothing and leaking nothing (the
// callables' captures included).

#include <gtest/gtest.h>

#include <orrim_messages.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_allocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two wrapped objects whose datagrams wait in outboxes until moved.
struct WrappedPair {
    // Each array is indexed by side: outbox[s] holds what side s sent, while delivered[s],
    // delivered_ids[s] and acked[s] hold what its callbacks reported.
    std::vector<Bytes> outbox[2];
    std::vector<std::pair<int, Bytes>> delivered[2];
    std::vector<uint64_t> delivered_ids[2];
    std::vector<uint64_t> acked[2];
    // Declared last, so destroyed first: the callbacks write to the vectors above, which must
    // outlive both objects.
    std::optional<orrim::Messages> side[2];

    explicit WrappedPair(const orrim::MessagesConfig &config = {}) {
        for (int s = 0; s < 2; ++s) {
            // The lambdas capture `this`, so a WrappedPair must stay at one address: a copy or a
            // move would leave them writing to the old one.
            side[s] = orrim::Messages::create(
                orrim::Config{}.name(s == 0 ? "a" : "b"), config,
                [this, s](uint16_t, orrim::ByteView datagram) {
                    outbox[s].emplace_back(datagram.begin(), datagram.end());
                },
                [this, s](int channel, uint64_t id, orrim::ByteView message) {
                    delivered[s].emplace_back(channel, Bytes(message.begin(), message.end()));
                    delivered_ids[s].push_back(id);
                },
                [this, s](int, uint64_t id) { acked[s].push_back(id); }, 0.0);
        }
    }
    // Moves traffic one way only, from side s to the other. A round trip with its acknowledgement
    // takes tick(0, ...) and then tick(1, ...).
    void tick(int s, double now) {
        side[s]->update(now);
        side[s]->flush(now);
        std::vector<Bytes> datagrams;
        // The swap empties the outbox before delivery, so a later tick does not hand the same
        // datagrams over again.
        datagrams.swap(outbox[s]);
        for (const Bytes &datagram : datagrams) {
            EXPECT_TRUE(side[1 - s]->receive(datagram, now));
        }
    }
};

TEST(MessagesCppWrapper, ExchangesAReliableMessageAndReportsIt) {
    WrappedPair pair(orrim::MessagesConfig{}.channels(2).kind(1, orrim::ChannelKind::Unreliable));
    ASSERT_TRUE(pair.side[0] && pair.side[1]);
    const std::string text = "hello";
    const orrim::SendOutcome sent = pair.side[0]->send(0, text);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent.id, 0U);
    pair.tick(0, 0.01);
    ASSERT_EQ(pair.delivered[1].size(), 1U);
    EXPECT_EQ(pair.delivered[1][0].first, 0);
    EXPECT_EQ(pair.delivered_ids[1], std::vector<uint64_t>{sent.id});
    EXPECT_EQ(std::string(pair.delivered[1][0].second.begin(), pair.delivered[1][0].second.end()),
              text);
    // The acknowledgement travels in what side 1 flushes, so only after this tick does side 0
    // report the id and have an empty queue.
    pair.tick(1, 0.01);
    EXPECT_EQ(pair.acked[0], std::vector<uint64_t>{sent.id});
    EXPECT_EQ(pair.side[0]->queue_depth(0), 0);
    EXPECT_EQ(pair.side[0]->channel_counters(0)[ORRIM_MESSAGES_COUNTER_ACKED], 1U);
    EXPECT_NE(pair.side[0]->endpoint(), nullptr);
}

// Channel 0 takes one queued message of at most 10 bytes. The three refusals at the start must
// leave the queue empty, or the first small send would not be Ok; that send then fills the queue
// for the QueueFull case.
TEST(MessagesCppWrapper, SendResultsNameEachRefusal) {
    WrappedPair pair(orrim::MessagesConfig{}.max_queued_messages(0, 1).max_message_bytes(0, 10));
    const Bytes small(4, 1);
    const Bytes large(11, 1);
    EXPECT_EQ(pair.side[0]->send(0, large).result, orrim::SendResult::TooLarge);
    EXPECT_EQ(pair.side[0]->send(7, small).result, orrim::SendResult::UnknownChannel);
    EXPECT_EQ(pair.side[0]->send(0, nullptr, 3).result, orrim::SendResult::Invalid);
    EXPECT_EQ(pair.side[0]->send(0, small).result, orrim::SendResult::Ok);
    const orrim::SendOutcome full = pair.side[0]->send(0, small);
    EXPECT_EQ(full.result, orrim::SendResult::QueueFull);
    EXPECT_FALSE(full);
    EXPECT_STREQ(orrim::name(full.result), "ORRIM_MESSAGES_ERROR_QUEUE_FULL");
    EXPECT_EQ(pair.side[0]->max_message_bytes(0), 10);
    EXPECT_EQ(pair.side[0]->max_message_bytes(7), -1);
}

// `a` is created with neither an acked callable nor a start time, `b` with a start time of 5.0 in
// the place of the callable. Both delivery callables take channel and bytes without the id, a form
// that create accepts beside the one in WrappedPair.
TEST(MessagesCppWrapper, TheAckedCallableIsOptionalAndMovesKeepTheCallables) {
    std::vector<Bytes> outbox;
    int received = 0;
    auto a = orrim::Messages::create(
        orrim::Config{}, orrim::MessagesConfig{},
        [&outbox](uint16_t, orrim::ByteView datagram) {
            outbox.emplace_back(datagram.begin(), datagram.end());
        },
        [](int, orrim::ByteView) {});
    auto b = orrim::Messages::create(
        orrim::Config{}, orrim::MessagesConfig{}, [](uint16_t, orrim::ByteView) {},
        [&received](int, orrim::ByteView) { ++received; }, 5.0);
    ASSERT_TRUE(a && b);
    // The moved-from object tests false, and a send through `moved` must still reach the outbox by
    // way of the lambda first given to `a`.
    orrim::Messages moved = std::move(*a);
    EXPECT_FALSE(*a);
    ASSERT_TRUE(moved.send(1, Bytes{1, 2}));
    moved.update(0.0);
    EXPECT_TRUE(outbox.empty());
    moved.flush(0.0);
    ASSERT_EQ(outbox.size(), 1U);
    EXPECT_TRUE(b->receive(outbox[0], 5.0));
    EXPECT_FALSE(b->receive(outbox[0], 5.0)) << "a duplicate is not accepted";
    EXPECT_EQ(received, 1);
    EXPECT_EQ(orrim_messages_endpoint(b->get())->time, 5.0);
}

// A first creation with no failure counts the allocations; the loop then repeats it, failing the
// first, the second and so on up to the last, so that each stage of creation has to undo the ones
// before it.
TEST(MessagesCppWrapper, EachFailedAllocationGivesNothingAndLeaksNothing) {
    auto through = [](orrim_test::RecordingAllocator &allocator) {
        return orrim::Config{}.allocator(&allocator, &orrim_test::RecordingAllocator::allocate,
                                         &orrim_test::RecordingAllocator::release);
    };
    int blocks = 0;
    {
        // Declared before the object that allocates from it, so that it is still alive when that
        // object releases its blocks.
        orrim_test::RecordingAllocator allocator;
        auto messages = orrim::Messages::create(
            through(allocator), orrim::MessagesConfig{}, [](uint16_t, orrim::ByteView) {},
            [](int, orrim::ByteView) {});
        ASSERT_TRUE(messages);
        blocks = static_cast<int>(allocator.allocations());
    }
    for (int k = 1; k <= blocks; ++k) {
        SCOPED_TRACE(k);
        orrim_test::RecordingAllocator allocator;
        const orrim::Config config = through(allocator);
        allocator.fail_allocation(k);
        // Each of the three callables holds a copy of this pointer. A count back at 1 shows that
        // all copies were destroyed, which the allocator's block count alone could not show.
        auto witness = std::make_shared<int>(0);
        auto messages = orrim::Messages::create(
            config, orrim::MessagesConfig{}, [witness](uint16_t, orrim::ByteView) {},
            [witness](int, orrim::ByteView) {}, [witness](int, uint64_t) {});
        EXPECT_FALSE(messages.has_value());
        EXPECT_EQ(allocator.live_blocks(), 0U);
        EXPECT_EQ(witness.use_count(), 1);
    }
}

}  // namespace
