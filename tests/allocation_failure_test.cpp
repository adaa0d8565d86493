// Allocation failure, injected at every allocation the library makes:
// creating an endpoint or a sequence buffer, and taking a reassembly block.
// Every failure must end in a clean refusal with nothing leaked, and the
// endpoint must work again once memory returns.

#include <gtest/gtest.h>

#include <orrim.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/log_capture.h"
#include "support/recording_allocator.h"

namespace {

using orrim_test::Bytes;
using orrim_test::EndpointHarness;
using orrim_test::LogCapture;
using orrim_test::RecordingAllocator;

constexpr int kCreationAllocations = 13;

TEST(AllocationFailure, EveryEndpointCreationAllocation) {
    for (int k = 1; k <= kCreationAllocations; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        const int wrong_contexts = RecordingAllocator::wrong_contexts();
        RecordingAllocator allocator;
        orrim_config_t config = orrim_test::default_config();
        allocator.install(&config);
        allocator.fail_allocation(k);
        EXPECT_EQ(orrim_endpoint_create(&config, 0.0), nullptr);
        EXPECT_EQ(allocator.allocations(), k);  // stops at the first failure
        EXPECT_EQ(allocator.live_blocks(), 0u);
        EXPECT_EQ(allocator.foreign_frees(), 0);
        EXPECT_EQ(RecordingAllocator::wrong_contexts(), wrong_contexts);
    }
}

TEST(AllocationFailure, CreationSucceedsWhenOnlyALaterAllocationWouldFail) {
    RecordingAllocator allocator;
    orrim_config_t config = orrim_test::default_config();
    allocator.install(&config);
    allocator.fail_allocation(kCreationAllocations + 1);
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(allocator.allocations(), kCreationAllocations);
    orrim_endpoint_destroy(endpoint);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(allocator.foreign_frees(), 0);
}

TEST(AllocationFailure, EverySequenceBufferCreationAllocation) {
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        RecordingAllocator allocator;
        allocator.fail_allocation(k);
        EXPECT_EQ(orrim_sequence_buffer_create(256, 16, &allocator, &RecordingAllocator::allocate,
                                               &RecordingAllocator::release),
                  nullptr);
        EXPECT_EQ(allocator.allocations(), k);
        EXPECT_EQ(allocator.live_blocks(), 0u);
        EXPECT_EQ(allocator.foreign_frees(), 0);
    }
    RecordingAllocator allocator;
    allocator.fail_allocation(4);
    orrim_sequence_buffer_t *buffer = orrim_sequence_buffer_create(
        256, 16, &allocator, &RecordingAllocator::allocate, &RecordingAllocator::release);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(allocator.allocations(), 3);
    orrim_sequence_buffer_destroy(buffer);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

void small_fragments(orrim_config_t &config) {
    config.fragment_size = 64;
    config.fragment_threshold = 64;
    config.max_fragments = 4;
    config.max_packet_size = 256;
}

void small_fragments_receiver(orrim_config_t &config) {
    small_fragments(config);
    orrim_copy_string(config.name, "receiver", sizeof config.name);
}

const std::string kRefusal =
    "[receiver] ignoring invalid fragment. could not allocate reassembly buffer\n";

// A sender and a receiver with small fragments. The sender's payloads are
// kept per packet as their three fragments, so that they can be delivered in
// any order and more than once.
struct FragmentLink {
    FragmentLink() : sender(small_fragments), receiver(small_fragments_receiver) {}

    void send_packets(int count) {
        for (int i = 0; i < count; ++i) {
            Bytes payload(150);
            for (size_t j = 0; j < payload.size(); ++j) {
                payload[j] = static_cast<uint8_t>(i * 31 + static_cast<int>(j));
            }
            payloads.push_back(payload);
            sequences.push_back(orrim_endpoint_next_packet_sequence(sender.endpoint));
            sender.send(payload);
            std::vector<Bytes> fragments;
            for (const auto &datagram : sender.sent) {
                fragments.push_back(datagram.bytes);
            }
            sender.sent.clear();
            packets.push_back(fragments);
        }
    }
    uint16_t sequence_of(int packet) const { return sequences[static_cast<size_t>(packet)]; }
    bool in_reassembly(int packet) const {
        return orrim_sequence_buffer_find(receiver.endpoint->fragment_reassembly,
                                          sequence_of(packet)) != nullptr;
    }
    uint64_t invalid() const { return receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID); }
    std::vector<Bytes> processed() const {
        std::vector<Bytes> out;
        for (const auto &payload : receiver.processed) {
            out.push_back(payload.bytes);
        }
        return out;
    }
    size_t creation_blocks() const { return kCreationAllocations; }

    EndpointHarness sender;
    EndpointHarness receiver;
    std::vector<Bytes> payloads;
    std::vector<std::vector<Bytes>> packets;
    std::vector<uint16_t> sequences;  // of each packet, as its send took it
};

// Five packets in reassembly at once (fragment 0 of each first); the block
// of one of them cannot be had. That packet is refused, the others complete,
// and once memory is back later copies of its fragments reassemble it.
TEST(AllocationFailure, EachReassemblyBlockOfSeveralPacketsInReassembly) {
    constexpr int kPackets = 5;
    for (int failing = 0; failing < kPackets; ++failing) {
        SCOPED_TRACE("failing the block of packet " + std::to_string(failing));
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        FragmentLink link;
        link.send_packets(kPackets);
        ASSERT_EQ(link.packets[0].size(), 3u);

        for (int i = 0; i < kPackets; ++i) {
            if (i == failing) {
                link.receiver.allocator.fail_allocation(1);
            }
            link.receiver.receive(link.packets[i][0]);
            EXPECT_EQ(link.in_reassembly(i), i != failing);
        }
        EXPECT_TRUE(log.contains(kRefusal));
        EXPECT_EQ(link.invalid(), 1u);
        EXPECT_EQ(link.receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED),
                  static_cast<uint64_t>(kPackets - 1));
        EXPECT_EQ(link.receiver.allocator.live_blocks(), link.creation_blocks() + kPackets - 1);

        // The rest of every packet: all but the failed one complete. The
        // failed one starts again from fragment 1 and waits for fragment 0.
        for (int i = 0; i < kPackets; ++i) {
            link.receiver.receive(link.packets[i][1]);
            link.receiver.receive(link.packets[i][2]);
        }
        std::vector<Bytes> expected;
        for (int i = 0; i < kPackets; ++i) {
            if (i != failing) {
                expected.push_back(link.payloads[i]);
            }
        }
        EXPECT_EQ(link.processed(), expected);
        EXPECT_TRUE(link.in_reassembly(failing));
        EXPECT_EQ(link.receiver.allocator.live_blocks(), link.creation_blocks() + 1);

        link.receiver.receive(link.packets[failing][0]);
        expected.push_back(link.payloads[failing]);
        EXPECT_EQ(link.processed(), expected);
        EXPECT_FALSE(link.in_reassembly(failing));
        EXPECT_EQ(link.invalid(), 1u);
        EXPECT_EQ(link.receiver.allocator.live_blocks(), link.creation_blocks());
        EXPECT_EQ(link.receiver.allocator.foreign_frees(), 0);
    }
}

// With no memory at all, every fragment is refused and counted, and nothing
// is held; when memory returns the same fragments reassemble every packet.
TEST(AllocationFailure, NoMemoryForAnyReassemblyThenRecovery) {
    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    FragmentLink link;
    link.send_packets(4);
    link.receiver.allocator.fail_from_now_on(true);
    for (const auto &fragments : link.packets) {
        for (const Bytes &fragment : fragments) {
            link.receiver.receive(fragment);
        }
    }
    EXPECT_EQ(link.invalid(), 12u);
    EXPECT_EQ(link.receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 0u);
    EXPECT_EQ(link.receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 0u);
    EXPECT_TRUE(link.processed().empty());
    EXPECT_EQ(std::count(log.lines().begin(), log.lines().end(), kRefusal), 12);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(link.in_reassembly(i));
    }
    EXPECT_EQ(link.receiver.allocator.live_blocks(), link.creation_blocks());

    link.receiver.allocator.fail_from_now_on(false);
    for (const auto &fragments : link.packets) {
        for (const Bytes &fragment : fragments) {
            link.receiver.receive(fragment);
        }
    }
    EXPECT_EQ(link.processed(), link.payloads);
    EXPECT_EQ(link.receiver.allocator.live_blocks(), link.creation_blocks());
    EXPECT_EQ(link.receiver.allocator.foreign_frees(), 0);
}

// Regular traffic, acknowledgements, updates and resets take no memory, so
// they go on working while every allocation would fail.
TEST(AllocationFailure, RegularTrafficNeedsNoMemory) {
    EndpointHarness a;
    EndpointHarness b;
    a.allocator.fail_from_now_on(true);
    b.allocator.fail_from_now_on(true);
    const int before = a.allocator.allocations() + b.allocator.allocations();
    for (int i = 0; i < 40; ++i) {
        orrim_endpoint_update(a.endpoint, 0.01 * i);
        orrim_endpoint_update(b.endpoint, 0.01 * i);
        a.send(Bytes(100, static_cast<uint8_t>(i)));
        a.deliver_to(b);
        b.send(Bytes(10, static_cast<uint8_t>(i)));
        b.deliver_to(a);
    }
    EXPECT_EQ(b.processed.size(), 40u);
    EXPECT_EQ(a.counter(ORRIM_COUNTER_PACKETS_ACKED), 40u);
    orrim_endpoint_reset(a.endpoint);
    orrim_endpoint_clear_acks(b.endpoint);
    EXPECT_EQ(a.allocator.allocations() + b.allocator.allocations(), before);
}

}  // namespace
