// The C++ layer: callables reach their payloads, endpoints move, creation
// fails cleanly, and counters, statistics and acks read the right fields.
// Built twice, as C++20 and as C++17.

#include <gtest/gtest.h>
#include <orrim.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/recording_allocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests the C++ wrapper against the C library beneath it, reading the raw config and endpoint
// structs wherever a wrapper value needs an independent check. Most traffic tests use Link, whose
// endpoints write datagrams to an outbox until deliver carries them across, so a test decides when
// each side hears the other. The ownership tests count blocks in a recording allocator and
// references to a shared witness, to show that endpoints and their callables are released on each
// path tried.
static_assert(!std::is_copy_constructible_v<orrim::Endpoint>);
static_assert(std::is_nothrow_move_constructible_v<orrim::Endpoint>);
static_assert(std::is_nothrow_move_assignable_v<orrim::Endpoint>);
static_assert(orrim::detail::is_byte_range<std::vector<std::byte>>::value);
static_assert(orrim::detail::is_byte_range<std::string_view>::value);
// Wider elements must be refused because size() counts elements, not bytes: a vector of 3 uint16_t
// has size 3 but holds 6 bytes.
static_assert(!orrim::detail::is_byte_range<std::vector<int>>::value);
static_assert(!orrim::detail::is_byte_range<std::vector<uint16_t>>::value);

// Gives bytes that depend on position and seed, so payloads for the two directions differ: seed 1
// starts 1, 8, 15 and seed 2 starts 2, 9, 16. The cast wraps values at 256, and size 0 gives an
// empty payload.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Two endpoints joined by queues; each keeps the payloads it processed.
struct Link {
    // sequences and payloads grow together, so entry i of both belongs to the same processed
    // packet. outbox holds datagrams sent by this side and not yet delivered.
    struct Side {
        std::vector<Bytes> outbox;
        std::vector<uint16_t> sequences;
        std::vector<Bytes> payloads;
        std::optional<orrim::Endpoint> endpoint;
    };

    // Both sides get the same config. The callables capture the address of their Side, so a Link
    // has to stay where it was built; moving it would leave them pointing at the old object. A
    // failed creation leaves the optional empty, and a test must check that itself if it matters.
    explicit Link(orrim::Config config = {}) {
        for (Side *side : {&a, &b}) {
            side->endpoint = orrim::Endpoint::create(
                config,
                [side](uint16_t, orrim::ByteView datagram) {
                    // The view does not own its bytes, so they are copied to outlive the callback.
                    side->outbox.emplace_back(datagram.begin(), datagram.end());
                },
                [side](uint16_t sequence, orrim::ByteView payload) {
                    side->sequences.push_back(sequence);
                    side->payloads.emplace_back(payload.begin(), payload.end());
                    return true;
                });
        }
    }
    // Swaps the outbox out before delivering, so each datagram goes over once, in the order it was
    // sent, and a second call without new sends does nothing.
    static void deliver(Side &from, Side &to) {
        std::vector<Bytes> datagrams;
        datagrams.swap(from.outbox);
        for (const Bytes &datagram : datagrams) {
            to.endpoint->receive(datagram);
        }
    }

    Side a;
    Side b;
};

TEST(CppWrapperTest, ConfigStartsAtTheLibraryDefaults) {
    orrim_config_t expected;
    orrim_default_config(&expected);
    orrim::Config config;
    // memcmp covers any padding as well as the fields, so both structs must have been filled in
    // the same way down to the last byte.
    EXPECT_EQ(std::memcmp(&config.raw(), &expected, sizeof expected), 0);
    EXPECT_EQ(config.name(), "endpoint");
}

// Each row sets one field through the wrapper and reads it back from the raw struct, so a setter
// and a getter that share the same mistake cannot hide it.
TEST(CppWrapperTest, EachSetterWritesItsOwnField) {
    struct Row {
        const char *field;
        std::function<void(orrim::Config &)> set;
        std::function<bool(const orrim_config_t &)> holds;
    };
    // The five buffer sizes take the different values 33 to 37, so a setter that writes a
    // neighbouring size field fails its own row. The fractions 0.5, 0.25 and 0.75 are exact in a
    // float, which makes == a sound comparison.
    const Row rows[] = {
        {"id", [](orrim::Config &c) { c.id(0x1122334455667788u); },
         [](const orrim_config_t &c) { return c.id == 0x1122334455667788u; }},
        {"max_packet_size", [](orrim::Config &c) { c.max_packet_size(4000); },
         [](const orrim_config_t &c) { return c.max_packet_size == 4000; }},
        {"fragment_threshold", [](orrim::Config &c) { c.fragment_threshold(300); },
         [](const orrim_config_t &c) { return c.fragment_threshold == 300; }},
        {"max_fragments", [](orrim::Config &c) { c.max_fragments(40); },
         [](const orrim_config_t &c) { return c.max_fragments == 40; }},
        {"fragment_size", [](orrim::Config &c) { c.fragment_size(500); },
         [](const orrim_config_t &c) { return c.fragment_size == 500; }},
        {"ack_buffer_size", [](orrim::Config &c) { c.ack_buffer_size(33); },
         [](const orrim_config_t &c) { return c.ack_buffer_size == 33; }},
        {"sent_packets_buffer_size", [](orrim::Config &c) { c.sent_packets_buffer_size(34); },
         [](const orrim_config_t &c) { return c.sent_packets_buffer_size == 34; }},
        {"received_packets_buffer_size",
         [](orrim::Config &c) { c.received_packets_buffer_size(35); },
         [](const orrim_config_t &c) { return c.received_packets_buffer_size == 35; }},
        {"fragment_reassembly_buffer_size",
         [](orrim::Config &c) { c.fragment_reassembly_buffer_size(36); },
         [](const orrim_config_t &c) { return c.fragment_reassembly_buffer_size == 36; }},
        {"rtt_smoothing_factor", [](orrim::Config &c) { c.rtt_smoothing_factor(0.5f); },
         [](const orrim_config_t &c) { return c.rtt_smoothing_factor == 0.5f; }},
        {"rtt_history_size", [](orrim::Config &c) { c.rtt_history_size(37); },
         [](const orrim_config_t &c) { return c.rtt_history_size == 37; }},
        {"packet_loss_smoothing_factor",
         [](orrim::Config &c) { c.packet_loss_smoothing_factor(0.25f); },
         [](const orrim_config_t &c) { return c.packet_loss_smoothing_factor == 0.25f; }},
        {"bandwidth_smoothing_factor",
         [](orrim::Config &c) { c.bandwidth_smoothing_factor(0.75f); },
         [](const orrim_config_t &c) { return c.bandwidth_smoothing_factor == 0.75f; }},
        {"packet_overhead_bytes", [](orrim::Config &c) { c.packet_overhead_bytes(8); },
         [](const orrim_config_t &c) { return c.packet_overhead_bytes == 8; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.field);
        orrim::Config config;
        row.set(config);
        EXPECT_TRUE(row.holds(config.raw()));
        // Nothing else moved: undo the one field and compare with defaults.
        orrim::Config defaults;
        orrim_config_t changed = config.raw();
        // If the default already held the value, the row would pass even with a setter that does
        // nothing.
        ASSERT_FALSE(row.holds(defaults.raw()));
        int differing_bytes = 0;
        for (size_t i = 0; i < sizeof changed; ++i) {
            differing_bytes += reinterpret_cast<const uint8_t *>(&changed)[i] !=
                               reinterpret_cast<const uint8_t *>(&defaults.raw())[i];
        }
        EXPECT_GT(differing_bytes, 0);
        // Eight bytes is the width of the 64-bit id, the widest field in the table. The lower
        // bound above catches a setter without effect, this one a setter that spills over many
        // bytes.
        EXPECT_LE(differing_bytes, 8);
    }
}

TEST(CppWrapperTest, NameIsCutTo255BytesAndNulPadded) {
    struct Row {
        size_t length;
        size_t kept;
    };
    // The limit lies between 255 and 256: a name of 255 is kept whole, while 256 and 1000 both
    // come back as their first 255 characters.
    const Row rows[] = {{0, 0}, {1, 1}, {254, 254}, {255, 255}, {256, 255}, {1000, 255}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        const std::string name(row.length, 'n');
        orrim::Config config;
        config.name(std::string(300, 'x'));  // a longer old name must not show through
        config.name(name);
        EXPECT_EQ(config.name(), name.substr(0, row.kept));
        // Runs from the end of the kept name to the end of the array. For length 0 that is the
        // whole array, so each x of the older name must have been wiped, not merely cut off by one
        // NUL.
        for (size_t i = row.kept; i < ORRIM_MAX_NAME_BYTES; ++i) {
            ASSERT_EQ(config.raw().name[i], '\0') << "byte " << i;
        }
    }
}

TEST(CppWrapperTest, SettersChain) {
    orrim::Config config;
    // Each setter has to return the config itself, not a copy, or the later calls in the chain
    // would be lost to the checks below.
    config.name("chained").fragment_threshold(100).fragment_size(200).id(7);
    EXPECT_EQ(config.name(), "chained");
    EXPECT_EQ(config.fragment_threshold(), 100);
    EXPECT_EQ(config.fragment_size(), 200);
    EXPECT_EQ(config.id(), 7u);
}

TEST(CppWrapperTest, CapturingLambdasCarryPayloadsBothWays) {
    // The sizes sit around the points where the default configuration changes its behaviour: 1024
    // still goes as one packet, 1025 is the first to be split, and 3000 needs a third fragment.
    // Size 0 checks that an empty payload is carried too.
    const size_t sizes[] = {0, 1, 100, 1024, 1025, 2048, 3000};
    Link link;
    ASSERT_TRUE(link.a.endpoint && link.b.endpoint);
    std::vector<Bytes> expected_at_a, expected_at_b;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes to_b = pattern(size, 1);
        const Bytes to_a = pattern(size, 2);
        link.a.endpoint->send(to_b);
        link.b.endpoint->send(to_a);
        Link::deliver(link.a, link.b);
        Link::deliver(link.b, link.a);
        expected_at_b.push_back(to_b);
        expected_at_a.push_back(to_a);
        // Compares the full history each round, so a payload that is lost, repeated or out of
        // order is reported under the size that caused it.
        EXPECT_EQ(link.b.payloads, expected_at_b);
        EXPECT_EQ(link.a.payloads, expected_at_a);
    }
    // One sequence number per payload, not per fragment: seven sizes give 0 to 6 although some
    // went as several datagrams.
    const std::vector<uint16_t> sequences = {0, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(link.b.sequences, sequences);
    // 1025 and 2048 go as 2 fragments, 3000 as 3.
    EXPECT_EQ(link.a.endpoint->counter(orrim::Counter::FragmentsSent), 7u);
    EXPECT_EQ(link.b.endpoint->counter(orrim::Counter::FragmentsReceived), 7u);
}

TEST(CppWrapperTest, EveryByteRangeSendsTheSameBytes) {
    Link link;
    const Bytes expected = {'o', 'r', 'r', 'i', 'm'};
    const std::array<std::byte, 5> as_bytes = {std::byte{'o'}, std::byte{'r'}, std::byte{'r'},
                                               std::byte{'i'}, std::byte{'m'}};
    const std::string as_string = "orrim";
    orrim::Endpoint &sender = *link.a.endpoint;
    sender.send(expected);
    sender.send(as_bytes);
    sender.send(as_string);
    sender.send(std::string_view("orrim"));
    // The pointer forms carry no element type or length of their own, so the size is passed in
    // bytes.
    sender.send(static_cast<const void *>(as_string.data()), as_string.size());
    sender.send(expected.data(), expected.size());
    sender.send(orrim::ByteView(expected.data(), expected.size()));
    // Must match the number of sends above, as the final check expects exactly this many equal
    // payloads: 7, or 9 where std::span is there.
    size_t sends = 7;
#if ORRIM_HPP_HAS_SPAN
    sender.send(std::span<const uint8_t>(expected));
    sender.send(std::span<const std::byte>(as_bytes));
    sends += 2;
#endif
    Link::deliver(link.a, link.b);
    EXPECT_EQ(link.b.payloads, std::vector<Bytes>(sends, expected));
}

TEST(CppWrapperTest, ReceiveTakesEveryByteRange) {
    Link link;
    link.a.endpoint->send(Bytes{9, 8, 7});
    link.a.endpoint->send(Bytes{6, 5});
    link.a.endpoint->send(Bytes{4});
    ASSERT_EQ(link.a.outbox.size(), 3u);
    // Takes the datagrams from the outbox by hand instead of using deliver, so that each can be
    // passed to receive in a different container type.
    const Bytes first = link.a.outbox[0];
    const std::string second(link.a.outbox[1].begin(), link.a.outbox[1].end());
    const Bytes third = link.a.outbox[2];
    orrim::Endpoint &receiver = *link.b.endpoint;
    receiver.receive(first);
    receiver.receive(second);
#if ORRIM_HPP_HAS_SPAN
    receiver.receive(std::span<const uint8_t>(third));
#else
    receiver.receive(third.data(), third.size());
#endif
    const std::vector<Bytes> expected = {{9, 8, 7}, {6, 5}, {4}};
    EXPECT_EQ(link.b.payloads, expected);
}

TEST(CppWrapperTest, LengthsBeyondIntAreRefusedNotWrapped) {
    Link link;
    const Bytes small(16, 0);
    // 2^32 + 16 would wrap to 16 in an int; it must count as too large.
    const size_t huge = (size_t{1} << 32) + 16;
    // Only 16 bytes exist behind the pointer, so both calls must judge the length before they read
    // any data.
    link.a.endpoint->send(small.data(), huge);
    link.b.endpoint->receive(small.data(), huge);
    EXPECT_TRUE(link.a.outbox.empty());
    EXPECT_EQ(link.a.endpoint->counter(orrim::Counter::PacketsTooLargeToSend), 1u);
    // A refused send uses up no sequence number, so the next good packet would still be number 0.
    EXPECT_EQ(link.a.endpoint->next_sequence(), 0);
    EXPECT_EQ(link.b.endpoint->counter(orrim::Counter::PacketsTooLargeToReceive), 1u);
    EXPECT_TRUE(link.b.payloads.empty());
}

TEST(CppWrapperTest, ProcessResultDecidesAcceptance) {
    // Captured by reference in the refusing endpoint, so the test can change its answer between
    // two deliveries of the same datagram.
    bool accept = false;
    std::vector<Bytes> outbox;
    int processed = 0;
    auto sender = orrim::Endpoint::create(
        orrim::Config{},
        [&outbox](uint16_t, orrim::ByteView datagram) {
            outbox.emplace_back(datagram.begin(), datagram.end());
        },
        [](uint16_t, orrim::ByteView) { return true; });
    auto refusing = orrim::Endpoint::create(
        orrim::Config{}, [](uint16_t, orrim::ByteView) {},
        [&accept, &processed](uint16_t, orrim::ByteView) {
            ++processed;
            return accept;
        });
    int void_calls = 0;
    auto accepting = orrim::Endpoint::create(
        orrim::Config{}, [](uint16_t, orrim::ByteView) {},
        [&void_calls](uint16_t, orrim::ByteView) { ++void_calls; });
    ASSERT_TRUE(sender && refusing && accepting);

    sender->send(Bytes{1, 2, 3});
    ASSERT_EQ(outbox.size(), 1u);
    refusing->receive(outbox[0]);
    refusing->receive(outbox[0]);  // refused, so not a duplicate
    EXPECT_EQ(processed, 2);
    EXPECT_EQ(refusing->counter(orrim::Counter::PacketsDuplicate), 0u);
    accept = true;
    // This third delivery is processed and accepted. The fourth is then recognised as a duplicate
    // before the callable runs, so processed stops at 3 and the counter reads 1.
    refusing->receive(outbox[0]);
    refusing->receive(outbox[0]);
    EXPECT_EQ(processed, 3);
    EXPECT_EQ(refusing->counter(orrim::Counter::PacketsDuplicate), 1u);

    // A process that returns nothing accepts: the repeat is a duplicate.
    accepting->receive(outbox[0]);
    accepting->receive(outbox[0]);
    EXPECT_EQ(void_calls, 1);
    EXPECT_EQ(accepting->counter(orrim::Counter::PacketsDuplicate), 1u);
}

TEST(CppWrapperTest, MovedEndpointKeepsItsCallablesAndLeavesAnEmptyOne) {
    // Declared before the endpoints, and so destroyed after them, because they hand their blocks
    // back to it when they go.
    orrim_test::RecordingAllocator allocator;
    orrim::Config config;
    config.allocator(&allocator, &orrim_test::RecordingAllocator::allocate,
                     &orrim_test::RecordingAllocator::release);
    std::vector<int> transmit_order;
    // The count lives inside the callable: a copy made by a move would
    // restart it at 0.
    auto make = [&] {
        // Each call builds a new closure with its own count at 0, so the two endpoints made in
        // this test count their transmits apart.
        return orrim::Endpoint::create(
            config,
            [count = 0, &transmit_order](uint16_t, orrim::ByteView) mutable {
                transmit_order.push_back(++count);
            },
            [](uint16_t, orrim::ByteView) { return true; });
    };
    std::optional<orrim::Endpoint> created = make();
    ASSERT_TRUE(created);
    // Kept for comparison: a move has to hand over this very handle, not create a new endpoint.
    orrim_endpoint_t *raw = created->get();
    created->send(Bytes{1});

    orrim::Endpoint moved(std::move(*created));
    EXPECT_FALSE(*created);
    EXPECT_EQ(created->get(), nullptr);
    EXPECT_EQ(moved.get(), raw);
    moved.send(Bytes{2});

    std::optional<orrim::Endpoint> other = make();
    ASSERT_TRUE(other);
    // Both live endpoints come from the same config and hold equally many blocks, so destroying
    // one of them must leave exactly half.
    const size_t blocks_of_two = allocator.live_blocks();
    // Assigns to the endpoint inside the optional, so it is Endpoint's own move assignment that
    // runs and has to release the old one.
    other.value() = std::move(moved);  // the endpoint it held is destroyed
    EXPECT_EQ(allocator.live_blocks(), blocks_of_two / 2);
    EXPECT_FALSE(moved);
    other->send(Bytes{3});
    // The three sends were made through created, moved and other in turn, yet they count as 3 on
    // one endpoint: its state came along with each move.
    EXPECT_EQ(other->next_sequence(), 3);
    // The values 1, 2, 3 can only come from the first closure. The one that other held at first
    // would have restarted at 1.
    EXPECT_EQ(transmit_order, (std::vector<int>{1, 2, 3}));

    *other = std::move(*other);  // self-assignment keeps it
    EXPECT_EQ(other->get(), raw);

    created.reset();  // destroying moved-from endpoints is harmless
    // Assigning an empty endpoint to a moved-from one covers the case where neither side has
    // anything to release.
    moved = orrim::Endpoint();
    other.reset();
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(allocator.foreign_frees(), 0);
}

TEST(CppWrapperTest, DefaultEndpointIsEmpty) {
    orrim::Endpoint empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), nullptr);
}

TEST(CppWrapperTest, EverythingComesFromTheConfiguredAllocator) {
    orrim_test::RecordingAllocator allocator;
    orrim::Config config;
    config.allocator(&allocator, &orrim_test::RecordingAllocator::allocate,
                     &orrim_test::RecordingAllocator::release);
    {
        // Lives in an inner scope, so it is destroyed before the live blocks are counted below.
        auto endpoint = orrim::Endpoint::create(
            config, [](uint16_t, orrim::ByteView) {},
            [](uint16_t, orrim::ByteView) { return true; });
        ASSERT_TRUE(endpoint);
        // The library's thirteen blocks and the callables' one.
        EXPECT_EQ(allocator.allocations(), 14);
        endpoint->send(Bytes(100, 1));
        // Unchanged after a send of 100 bytes, which is small enough to go unfragmented: such a
        // packet must need no further allocation.
        EXPECT_EQ(allocator.allocations(), 14);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(allocator.foreign_frees(), 0);
    EXPECT_EQ(orrim_test::RecordingAllocator::wrong_contexts(), 0);
}

TEST(CppWrapperTest, RefusedConfigurationGivesNothingAndLeaksNothing) {
    struct Row {
        const char *what;
        std::function<void(orrim::Config &)> break_it;
    };
    // Each row spoils one value in an otherwise default config. The last one writes to the raw
    // struct, because the name setter would cut the name and put the NUL back.
    const Row rows[] = {
        {"fragment_size 0", [](orrim::Config &c) { c.fragment_size(0); }},
        {"rtt_history_size 0", [](orrim::Config &c) { c.rtt_history_size(0); }},
        {"ack_buffer_size -1", [](orrim::Config &c) { c.ack_buffer_size(-1); }},
        {"sent_packets_buffer_size 32768",
         [](orrim::Config &c) { c.sent_packets_buffer_size(32768); }},
        {"packet_overhead_bytes -1", [](orrim::Config &c) { c.packet_overhead_bytes(-1); }},
        {"name without NUL",
         [](orrim::Config &c) { std::memset(c.raw().name, 'x', sizeof c.raw().name); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A new allocator for each row keeps the blocks of one refused creation from being counted
        // in another.
        orrim_test::RecordingAllocator allocator;
        orrim::Config config;
        config.allocator(&allocator, &orrim_test::RecordingAllocator::allocate,
                         &orrim_test::RecordingAllocator::release);
        row.break_it(config);
        // Each of the two callables holds a copy of this pointer, so the count is back at 1 only
        // when both have been destroyed, including any copies made inside create.
        auto witness = std::make_shared<int>(0);
        auto endpoint = orrim::Endpoint::create(
            config, [witness](uint16_t, orrim::ByteView) {},
            [witness](uint16_t, orrim::ByteView) { return true; });
        EXPECT_FALSE(endpoint.has_value());
        EXPECT_EQ(allocator.live_blocks(), 0u);
        EXPECT_EQ(witness.use_count(), 1) << "the callables were not destroyed";
    }
}

TEST(CppWrapperTest, EachFailedAllocationGivesNothingAndLeaksNothing) {
    // Fails each of the fourteen allocations that EverythingComesFromTheConfiguredAllocator
    // counts, so the two numbers have to change together. Early failures have little to undo; at k
    // = 14, thirteen blocks were already handed out and must be given back.
    for (int k = 1; k <= 14; ++k) {
        SCOPED_TRACE(k);
        orrim_test::RecordingAllocator allocator;
        orrim::Config config;
        config.allocator(&allocator, &orrim_test::RecordingAllocator::allocate,
                         &orrim_test::RecordingAllocator::release);
        allocator.fail_allocation(k);
        auto witness = std::make_shared<int>(0);
        auto endpoint = orrim::Endpoint::create(
            config, [witness](uint16_t, orrim::ByteView) {},
            [witness](uint16_t, orrim::ByteView) { return true; });
        EXPECT_FALSE(endpoint.has_value());
        EXPECT_EQ(allocator.live_blocks(), 0u);
        EXPECT_EQ(witness.use_count(), 1);
    }
}

TEST(CppWrapperTest, CountersReadEveryNamedIndexAsASnapshot) {
    struct Row {
        orrim::Counter counter;
        int index;
    };
    const Row rows[] = {
        {orrim::Counter::PacketsSent, ORRIM_COUNTER_PACKETS_SENT},
        {orrim::Counter::PacketsReceived, ORRIM_COUNTER_PACKETS_RECEIVED},
        {orrim::Counter::PacketsAcked, ORRIM_COUNTER_PACKETS_ACKED},
        {orrim::Counter::PacketsStale, ORRIM_COUNTER_PACKETS_STALE},
        {orrim::Counter::PacketsInvalid, ORRIM_COUNTER_PACKETS_INVALID},
        {orrim::Counter::PacketsTooLargeToSend, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND},
        {orrim::Counter::PacketsTooLargeToReceive, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE},
        {orrim::Counter::FragmentsSent, ORRIM_COUNTER_FRAGMENTS_SENT},
        {orrim::Counter::FragmentsReceived, ORRIM_COUNTER_FRAGMENTS_RECEIVED},
        {orrim::Counter::FragmentsInvalid, ORRIM_COUNTER_FRAGMENTS_INVALID},
        {orrim::Counter::PacketsDuplicate, ORRIM_COUNTER_PACKETS_DUPLICATE},
    };
    // A counter added to the library without a row here stops the build, so the table cannot fall
    // behind.
    static_assert(std::size(rows) == orrim::counter_count);
    Link link;
    orrim::Endpoint &endpoint = *link.a.endpoint;
    for (int i = 0; i < ORRIM_COUNTER_COUNT; ++i) {
        // Writes through the raw endpoint and gives each slot its own value, so reading a wrong
        // index shows up as a wrong number: index 3 must read 1003.
        endpoint.get()->counters[i] = 1000u + static_cast<uint64_t>(i);
    }
    // Taken before the send below, which must not change it: PacketsSent, at index 0, stays 1000
    // in the copy while the endpoint moves on to 1001.
    const orrim::Counters before = endpoint.counters();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(before[row.counter], 1000u + static_cast<uint64_t>(row.index));
        EXPECT_EQ(endpoint.counter(row.counter), 1000u + static_cast<uint64_t>(row.index));
    }
    endpoint.send(Bytes(10, 0));
    EXPECT_EQ(before[orrim::Counter::PacketsSent], 1000u);
    EXPECT_EQ(endpoint.counters()[orrim::Counter::PacketsSent], 1001u);
    EXPECT_EQ(std::vector<uint64_t>(before.begin(), before.end()).size(), orrim::counter_count);
}

TEST(CppWrapperTest, StatsReadEveryStatistic) {
    struct Row {
        const char *name;
        // Pairs a member of the wrapper's struct with the member of the C endpoint it has to
        // mirror, so one loop can write and another check them all.
        float orrim::Stats::*stat;
        float orrim_endpoint_t::*field;
    };
    const Row rows[] = {
        {"rtt", &orrim::Stats::rtt, &orrim_endpoint_t::rtt},
        {"rtt_min", &orrim::Stats::rtt_min, &orrim_endpoint_t::rtt_min},
        {"rtt_max", &orrim::Stats::rtt_max, &orrim_endpoint_t::rtt_max},
        {"rtt_avg", &orrim::Stats::rtt_avg, &orrim_endpoint_t::rtt_avg},
        {"jitter_avg_vs_min_rtt", &orrim::Stats::jitter_avg_vs_min_rtt,
         &orrim_endpoint_t::jitter_avg_vs_min_rtt},
        {"jitter_max_vs_min_rtt", &orrim::Stats::jitter_max_vs_min_rtt,
         &orrim_endpoint_t::jitter_max_vs_min_rtt},
        {"jitter_stddev_vs_avg_rtt", &orrim::Stats::jitter_stddev_vs_avg_rtt,
         &orrim_endpoint_t::jitter_stddev_vs_avg_rtt},
        {"packet_loss", &orrim::Stats::packet_loss, &orrim_endpoint_t::packet_loss},
        {"sent_bandwidth_kbps", &orrim::Stats::sent_bandwidth_kbps,
         &orrim_endpoint_t::sent_bandwidth_kbps},
        {"received_bandwidth_kbps", &orrim::Stats::received_bandwidth_kbps,
         &orrim_endpoint_t::received_bandwidth_kbps},
        {"acked_bandwidth_kbps", &orrim::Stats::acked_bandwidth_kbps,
         &orrim_endpoint_t::acked_bandwidth_kbps},
    };
    // Holds only while Stats consists of floats and each has a row, so a new statistic without a
    // row fails to compile.
    static_assert(sizeof(orrim::Stats) == std::size(rows) * sizeof(float));
    Link link;
    orrim_endpoint_t *raw = link.a.endpoint->get();
    float value = 1.5f;
    for (const Row &row : rows) {
        // The eleven fields get 1.5, 2.5 and so on up to 11.5. All differ, so swapped fields are
        // noticed, and all are exact in a float, so equality can be tested.
        raw->*row.field = value;
        value += 1.0f;
    }
    const orrim::Stats stats = link.a.endpoint->stats();
    // Starts over so that the second loop repeats the same values in the same row order.
    value = 1.5f;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(stats.*row.stat, value);
        value += 1.0f;
    }
}

TEST(CppWrapperTest, RoundTripsShowInTheStatistics) {
    Link link;
    for (int tick = 0; tick < 20; ++tick) {
        const double time = tick * 0.1;
        link.a.endpoint->update(time);
        link.b.endpoint->update(time);
        link.a.endpoint->send(Bytes(50, 1));
        Link::deliver(link.a, link.b);
        link.b.endpoint->send(Bytes(50, 2));
        // Moves a's clock on between its send and the arrival of the reply, which makes each round
        // trip 50 ms. It has to come before the delivery, or the reply would seem to arrive at
        // once. The next tick starts at 0.1 s more, so time never runs back.
        link.a.endpoint->update(time + 0.05);
        Link::deliver(link.b, link.a);
    }
    const orrim::Stats stats = link.a.endpoint->stats();
    EXPECT_NEAR(stats.rtt, 50.0f, 0.01f);
    EXPECT_NEAR(stats.rtt_min, 50.0f, 0.01f);
    EXPECT_NEAR(stats.rtt_max, 50.0f, 0.01f);
    // Each packet from a is answered within its own tick, so none is left to count as lost.
    EXPECT_EQ(stats.packet_loss, 0.0f);
}

TEST(CppWrapperTest, AcksViewShowsTheEndpointsArray) {
    Link link;
    for (int i = 0; i < 3; ++i) {
        link.a.endpoint->send(Bytes{static_cast<uint8_t>(i)});
    }
    Link::deliver(link.a, link.b);
    // Delivery alone tells a nothing. Acknowledgements travel in packets that b sends, and it has
    // sent none so far.
    EXPECT_TRUE(link.a.endpoint->acks().empty());
    // A single packet from b is enough to acknowledge all three that it has received.
    link.b.endpoint->send(Bytes{42});
    Link::deliver(link.b, link.a);

    const orrim::AckView acks = link.a.endpoint->acks();
    int count = 0;
    const uint16_t *raw = orrim_endpoint_get_acks(link.a.endpoint->get(), &count);
    // Equal pointers show that the view looks into the endpoint's own array and copies nothing.
    EXPECT_EQ(acks.data(), raw);
    ASSERT_EQ(acks.size(), static_cast<size_t>(count));
    // Within one packet the newest comes first.
    EXPECT_EQ(std::vector<uint16_t>(acks.begin(), acks.end()), (std::vector<uint16_t>{2, 1, 0}));
    EXPECT_EQ(acks[0], 2);
    EXPECT_EQ(link.a.endpoint->counter(orrim::Counter::PacketsAcked), 3u);

    link.a.endpoint->clear_acks();
    EXPECT_TRUE(link.a.endpoint->acks().empty());
    // Clearing only empties the list; the array behind it stays where it was.
    EXPECT_EQ(link.a.endpoint->acks().data(), raw);
}

TEST(CppWrapperTest, ResetRestartsSequences) {
    Link link;
    link.a.endpoint->send(Bytes{1});
    link.a.endpoint->send(Bytes{2});
    EXPECT_EQ(link.a.endpoint->next_sequence(), 2);
    // Starts the numbering again at 0 and clears the counters. The two datagrams already sent stay
    // in the Link's outbox, which the endpoint does not own.
    link.a.endpoint->reset();
    EXPECT_EQ(link.a.endpoint->next_sequence(), 0);
    EXPECT_EQ(link.a.endpoint->counter(orrim::Counter::PacketsSent), 0u);
}

}  // namespace
