// Hostile traffic: floods of fragments, mismatched counts, ids out of range,
// every truncation of real datagrams, every prefix byte, sequences far ahead
// and far behind. Every datagram is handed over as an exactly sized heap
// copy (run under the asan preset to catch a read outside it). Checks: the
// endpoint's memory stays within its bound, and every rejection raises the
// counter documented for it, and no other.

#include <gtest/gtest.h>

#include <orrim.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/recording_allocator.h"
#include "support/wire_model.h"

namespace {

using orrim_test::Bytes;
using orrim_test::EndpointHarness;
namespace wire_model = orrim_test::wire_model;

// Builds datagrams by hand or cuts them from a real sender's output, hands them to endpoints with
// small tables, and compares counters, recorded deliveries and the allocator's log with exact
// expectations. `fragment` and `regular` make the bytes, `feed` delivers them, and `run_rows`
// drives the table tests by comparing a counter snapshot from before the datagram with one from
// after it. A test that expects a fixed outcome for one datagram needs a fresh receiver, since
// earlier packets move the sequence window. The constant below is both the number of live blocks
// after creation and the index of the first later allocator event, so it has to change with what
// creation allocates.
constexpr int kCreationAllocations = 13;
using Counters = std::array<uint64_t, ORRIM_COUNTER_COUNT>;

// Small tables, so that floods wrap and evict quickly.
void small_tables(orrim_config_t &config) {
    // The tests write these sizes out as literals (32-byte chunks, a 256-byte payload, windows of
    // 16 and 64), so a change here moves the boundaries that the rows below aim at.
    config.fragment_size = 32;
    // With the threshold at 32, a 30-byte payload leaves as one regular packet, while 80 bytes
    // leave as three fragments.
    config.fragment_threshold = 32;
    config.max_fragments = 8;
    // Equal to max_fragments × fragment_size, 8 × 32, so the largest payload needs exactly the
    // largest fragment count.
    config.max_packet_size = 256;
    config.fragment_reassembly_buffer_size = 16;
    config.received_packets_buffer_size = 64;
    config.sent_packets_buffer_size = 64;
}

Counters counters_of(const EndpointHarness &harness) {
    // A copy, not the endpoint's own pointer, so that a snapshot taken before a datagram keeps its
    // values while the live counters move on.
    Counters out{};
    std::memcpy(out.data(), orrim_endpoint_counters(harness.endpoint), sizeof out);
    return out;
}

// Hands the endpoint an exactly sized heap copy of the datagram.
void feed(EndpointHarness &harness, const Bytes &datagram) {
    const size_t size = datagram.size();
    // A vector's capacity can exceed its size, so a read just past the datagram could stay inside
    // the vector's block; here it leaves the allocation. The copy is freed on return, so a pointer
    // kept by the endpoint would dangle and show up under asan too.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(copy.get(), datagram.data(), size);
    }
    // An empty datagram is passed as a null pointer with length 0, so reading even one byte of it
    // would fault.
    orrim_endpoint_receive_packet(harness.endpoint, size == 0 ? nullptr : copy.get(),
                                  static_cast<int>(size));
}

// A fragment as a sender lays it out: fragment 0 with the canonical header.
Bytes fragment(uint16_t sequence, int id, int count, int chunk_bytes, uint16_t ack = 0,
               uint32_t ack_bits = 0xFFFFFFFFu) {
    // With ack 0 and all ack bits set, the packet header inside fragment 0 takes its short forms:
    // 4 bytes while the sequence is at most 255 ahead of the ack, 5 beyond that.
    return wire_model::fragment_datagram(
        sequence, id, count,
        Bytes(static_cast<size_t>(chunk_bytes), static_cast<uint8_t>(sequence)), ack, ack_bits);
}

Bytes regular(uint16_t sequence, int payload_bytes, uint16_t ack = 0, uint32_t ack_bits = 0) {
    // Ack bits of 0 put all four ack-bits bytes on the wire, so sequence 1 with ack 0 has an
    // 8-byte header. Rows that need a shorter one pass 0xFFFFFFFF, which brings it down to 4.
    return orrim_test::regular_datagram(sequence, ack, ack_bits,
                                        Bytes(static_cast<size_t>(payload_bytes), 0x5A));
}

// The endpoint holds at most fragment_reassembly_buffer_size blocks beyond
// its creation blocks, none larger than 9 + max_fragments * fragment_size.
void expect_within_memory_bound(const EndpointHarness &harness, uint64_t creation_bytes) {
    const orrim_config_t &config = harness.endpoint->config;
    // For the small tables this is 9 + 8 × 32 = 265 bytes, and 16 slots allow 4240 bytes above
    // creation. max_fragments enters as configured, without a cap at 256, so the bound is only
    // tight for values up to 256.
    const uint64_t largest =
        ORRIM_MAX_PACKET_HEADER_BYTES +
        static_cast<uint64_t>(config.max_fragments) * static_cast<uint64_t>(config.fragment_size);
    EXPECT_LE(harness.allocator.live_blocks(),
              static_cast<size_t>(kCreationAllocations + config.fragment_reassembly_buffer_size));
    EXPECT_LE(
        harness.allocator.live_bytes(),
        creation_bytes + largest * static_cast<uint64_t>(config.fragment_reassembly_buffer_size));
    const auto &events = harness.allocator.events();
    // The live figures above miss a block that was too large but has already been freed; the log
    // still has it. Starting at kCreationAllocations assumes that creation made the first 13
    // events and nothing else did.
    for (size_t i = kCreationAllocations; i < events.size(); ++i) {
        if (events[i].is_allocation) {
            EXPECT_LE(events[i].bytes, largest);
        }
    }
}

TEST(EndpointHostile, FragmentFloodAtTheLargestCountStaysWithinTheMemoryBound) {
    EndpointHarness receiver(small_tables);
    const uint64_t creation_bytes = receiver.allocator.live_bytes();
    const int count = receiver.config.max_fragments;
    // Two passes over every sequence, so that the flood wraps around 65535
    // and every reassembly slot is taken over again and again; fragment 0
    // and a middle fragment, neither completing its packet.
    int accepted = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // 7 shares no factor with the 16 reassembly slots, so any 16 fragments in a row within a
        // pass have 16 different remainders modulo 16. Each sequence is also newer than the one
        // before it, including from 65534 to 1 between the passes, so none is stale and all of
        // them count as accepted.
        for (int s = 0; s < 65536; s += 7) {
            const auto sequence = static_cast<uint16_t>(s + pass);
            feed(receiver, fragment(sequence, pass == 0 ? 0 : 3, count, 32));
            ++accepted;
            // 1001 is 7 × 143, so the check runs at every 143rd fragment. Each check walks the
            // whole event log, which grows with the flood; a divisor that is no multiple of 7
            // would be hit more rarely.
            if (s % 1001 == 0) {
                expect_within_memory_bound(receiver, creation_bytes);
            }
        }
    }
    expect_within_memory_bound(receiver, creation_bytes);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), static_cast<uint64_t>(accepted));
    EXPECT_TRUE(receiver.processed.empty());
    // Reset has to give back every unfinished reassembly block and keep the tables made at
    // creation, so the count returns to exactly the starting one.
    orrim_endpoint_reset(receiver.endpoint);
    EXPECT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationAllocations));
}

// A fragment header counts at most 256 fragments, so a max_fragments above
// 256 never makes a block larger than 9 + 256 × fragment_size.
TEST(EndpointHostile, MaxFragmentsAbove256AllowsBlocksOf256Fragments) {
    EndpointHarness receiver([](orrim_config_t &config) {
        small_tables(config);
        config.max_fragments = 1000;
        config.max_packet_size = 1000 * 32;
    });
    const size_t creation_events = receiver.allocator.events().size();
    feed(receiver, fragment(5, 1, 256, 32));
    // The last fragment carries only 7 bytes, yet its block must be as large as the first one: the
    // size follows from the fragment count, not from the bytes that arrived.
    feed(receiver, fragment(6, 255, 256, 7));
    const auto &events = receiver.allocator.events();
    // Exactly two new events also means that nothing was freed: sequences 5 and 6 take separate
    // slots. ASSERT stops here because the loop below treats all later events as these two blocks.
    ASSERT_EQ(events.size(), creation_events + 2);
    for (size_t i = creation_events; i < events.size(); ++i) {
        EXPECT_TRUE(events[i].is_allocation);
        EXPECT_EQ(events[i].bytes, ORRIM_MAX_PACKET_HEADER_BYTES + 256u * 32u);
    }
}

TEST(EndpointHostile, FloodOfOneSequenceHoldsOneBlock) {
    EndpointHarness receiver(small_tables);
    for (int i = 0; i < 1000; ++i) {
        // Ids run from 1 to 7 and fragment 0 never comes, so the packet cannot complete and
        // release its block. The 993 repeats after the first round are dropped without raising the
        // invalid counter.
        feed(receiver, fragment(9, 1 + i % 7, 8, 32));
    }
    EXPECT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationAllocations + 1));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 7u);  // ids 1 to 7, once each
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID), 0u);
}

// One row: a state built by `prepare`, one datagram, and the counters that
// must move (by one each) while all others stay.
struct Row {
    const char *name;
    // May be null: the datagram then meets a newly created endpoint.
    std::function<void(EndpointHarness &)> prepare;
    Bytes datagram;
    // Indices into the counter array. Empty means that the datagram is dropped without any counter
    // moving, as for a repeated fragment.
    std::vector<int> raised;
    // Whether the process callback is called, not whether it accepts the packet.
    bool processed;
};

void run_rows(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new receiver for each row keeps rows independent, so they can be reordered or added to
        // without changing the others.
        EndpointHarness receiver(small_tables);
        const uint64_t creation_bytes = receiver.allocator.live_bytes();
        if (row.prepare) {
            row.prepare(receiver);
        }
        // Taken after `prepare`, so that a row lists only what its own datagram raises and not
        // what the setup did.
        const Counters before = counters_of(receiver);
        const size_t processed_before = receiver.processed.size();
        feed(receiver, row.datagram);
        Counters expected = before;
        for (int counter : row.raised) {
            ++expected[static_cast<size_t>(counter)];
        }
        // Comparing the whole array also catches a counter that moves without being listed.
        EXPECT_EQ(counters_of(receiver), expected);
        EXPECT_EQ(receiver.processed.size() - processed_before, row.processed ? 1u : 0u);
        expect_within_memory_bound(receiver, creation_bytes);
    }
}

void receive_fragments_of(EndpointHarness &receiver, uint16_t sequence, int count) {
    for (int id = 0; id < count; ++id) {
        // The last chunk is a full 32 bytes as well, which is allowed, so the packet completes
        // once the final id arrives.
        feed(receiver, fragment(sequence, id, count, 32));
    }
}

TEST(EndpointHostile, EachFragmentRejectionRaisesItsDocumentedCounter) {
    constexpr int invalid = ORRIM_COUNTER_FRAGMENTS_INVALID;
    constexpr int fragments_received = ORRIM_COUNTER_FRAGMENTS_RECEIVED;
    const auto start_at = [](uint16_t sequence, int count) {
        // Sequence and count are captured by value because the lambda runs later, from inside
        // run_rows. Id 1 leaves fragment 0 missing, so a packet of two or more fragments stays
        // open.
        return [sequence, count](EndpointHarness &r) { feed(r, fragment(sequence, 1, count, 32)); };
    };
    Bytes wrong_prefix = fragment(5, 1, 4, 32);
    wrong_prefix[wire_model::kFragmentPrefixAt] = 0x03;  // the fragment bit and another
    Bytes other_embedded_sequence = fragment(5, 0, 4, 32);
    // The fragment header still says 5; only the sequence in the embedded packet header differs.
    other_embedded_sequence[wire_model::kEmbeddedHeaderAt + wire_model::kPacketSequenceAt] = 6;
    // Fragment 0 of packet 5 whose header spells ack 4 in the two-byte form,
    // which a distance of 1 never takes.
    Bytes non_canonical(wire_model::kFragmentHeaderBytes);
    wire_model::write_fragment_header(non_canonical.data(), 5, 0, 4);
    // Prefix 0x00 announces two ack bytes and no ack-bits bytes, then come sequence 5 and ack 4,
    // low byte first. A full 32-byte chunk follows, so the length gives no other reason to reject
    // it.
    non_canonical.insert(non_canonical.end(), {0x00, 0x05, 0x00, 0x04, 0x00});
    non_canonical.insert(non_canonical.end(), 32, 0x11);
    const Bytes whole = fragment(5, 1, 4, 32);
    // Cuts just before the count byte, one short of a whole fragment header.
    const Bytes four_bytes(whole.begin(), whole.begin() + wire_model::kFragmentCountAt);

    // The window rows start with newest sequence 200 and 16 slots: 185 is the oldest that fits and
    // is taken, 183 is stale. The oversized row carries 266 chunk bytes and a 5-byte header, 271
    // in all, one more than max_packet_size plus 14 bytes for both headers. In the completing row,
    // id 1 of 2 is already there, so fragment 0 finishes the packet and raises the packet counter
    // along with the fragment counter.
    run_rows({
        {"fragment count above max_fragments", nullptr, fragment(5, 1, 9, 32), {invalid}, false},
        {"fragment count at max_fragments",
         nullptr,
         fragment(5, 1, 8, 32),
         {fragments_received},
         false},
        {"fragment id equal to the count", nullptr, fragment(5, 4, 4, 32), {invalid}, false},
        {"fragment id 255 of one fragment", nullptr, fragment(5, 255, 1, 3), {invalid}, false},
        {"prefix byte 0x03", nullptr, wrong_prefix, {invalid}, false},
        {"four bytes", nullptr, four_bytes, {invalid}, false},
        {"middle fragment one byte short", nullptr, fragment(5, 1, 4, 31), {invalid}, false},
        {"last fragment one byte over", nullptr, fragment(5, 3, 4, 33), {invalid}, false},
        {"last fragment empty", nullptr, fragment(5, 3, 4, 0), {fragments_received}, false},
        {"fragment 0 of another sequence", nullptr, other_embedded_sequence, {invalid}, false},
        {"fragment 0 with a non-canonical header", nullptr, non_canonical, {invalid}, false},
        {"fragment count mismatch", start_at(5, 4), fragment(5, 2, 5, 32), {invalid}, false},
        {"fragment already received", start_at(5, 4), fragment(5, 1, 4, 32), {}, false},
        {"fragment of a packet already received",
         [](EndpointHarness &r) { receive_fragments_of(r, 5, 3); },
         fragment(5, 1, 3, 32),
         {},
         false},
        {"stale fragment", start_at(200, 4), fragment(200 - 17, 1, 4, 32), {invalid}, false},
        {"oldest fragment the reassembly buffer takes",
         start_at(200, 4),
         fragment(200 - 15, 1, 4, 32),
         {fragments_received},
         false},
        {"fragment far ahead",
         start_at(200, 4),
         fragment(200 + 32000, 1, 4, 32),
         {fragments_received},
         false},
        {"fragment datagram too large to receive",
         nullptr,
         fragment(5, 1, 4, 256 + 14 - 4),
         {ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE},
         false},
        {"completing fragment",
         start_at(5, 2),
         fragment(5, 0, 2, 32),
         {fragments_received, ORRIM_COUNTER_PACKETS_RECEIVED},
         true},
    });
}

TEST(EndpointHostile, EachRegularRejectionRaisesItsDocumentedCounter) {
    constexpr int received = ORRIM_COUNTER_PACKETS_RECEIVED;
    const auto after = [](uint16_t sequence) {
        return [sequence](EndpointHarness &r) { feed(r, regular(sequence, 4)); };
    };
    const auto refusing = [](EndpointHarness &r) { r.process_result = 0; };
    // An oversized datagram is refused before it counts as received; every other rejection here
    // raises the received counter too. The oversized row is 265 + 8 = 273 bytes, while a 257-byte
    // payload with a 4-byte header makes 261, passes the datagram limit and fails on the payload
    // limit. With newest sequence 1000 and 64 entries, 937 is still taken and 935 is stale. A
    // distance of exactly 32768 counts as behind, 32000 as ahead.
    run_rows({
        {"empty datagram", nullptr, Bytes{}, {received, ORRIM_COUNTER_PACKETS_INVALID}, false},
        {"header cut short",
         nullptr,
         Bytes{0x00, 0x05, 0x00, 0x01},
         {received, ORRIM_COUNTER_PACKETS_INVALID},
         false},
        {"datagram too large",
         nullptr,
         regular(1, 256 + 14 - 5),
         {ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE},
         false},
        {"payload too large",
         nullptr,
         regular(1, 257, 0, 0xFFFFFFFFu),
         {received, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE},
         false},
        {"largest payload", nullptr, regular(1, 256), {received}, true},
        {"duplicate",
         after(1000),
         regular(1000, 4),
         {received, ORRIM_COUNTER_PACKETS_DUPLICATE},
         false},
        {"stale",
         after(1000),
         regular(1000 - 65, 4),
         {received, ORRIM_COUNTER_PACKETS_STALE},
         false},
        {"oldest not stale", after(1000), regular(1000 + 1 - 64, 4), {received}, true},
        {"far behind",
         after(1000),
         regular(1000 - 32000, 4),
         {received, ORRIM_COUNTER_PACKETS_STALE},
         false},
        {"far ahead", after(1000), regular(1000 + 32000, 4), {received}, true},
        {"half the circle ahead",
         after(1000),
         regular(1000 + 32768, 4),
         {received, ORRIM_COUNTER_PACKETS_STALE},
         false},
        {"refused by the process callback", refusing, regular(1, 4), {received}, true},
        {"acks of packets never sent", nullptr, regular(1, 4, 500, 0xFFFFFFFFu), {received}, true},
    });
}

TEST(EndpointHostile, FullAcksArrayDropsAcknowledgementsWithoutCounting) {
    EndpointHarness receiver([](orrim_config_t &config) {
        small_tables(config);
        config.ack_buffer_size = 2;
    });
    for (int i = 0; i < 5; ++i) {
        receiver.send(Bytes(4, 1));
    }
    // Ack 4 with bits 0x1F names packets 4, 3, 2, 1 and 0. Bit 0 is handled first, so the two
    // places go to the newest packets and the other three are left out of both the list and the
    // counter.
    feed(receiver, regular(1, 0, 4, 0x1F));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_ACKED), 2u);
    EXPECT_EQ(receiver.acks(), (std::vector<uint16_t>{4, 3}));
}

// Every length of a real datagram short of the whole, from an exact copy:
// nothing outside it is read, and each cut lands in the documented counter.
TEST(EndpointHostile, EveryTruncationOfARealRegularPacket) {
    EndpointHarness sender(small_tables);
    sender.send(Bytes(30, 0x42));  // below the fragment threshold
    ASSERT_EQ(sender.sent.size(), 1u);
    const Bytes whole = sender.sent[0].bytes;
    // Everything before the 30 payload bytes is header: 8 bytes for this first packet, since the
    // sender has received nothing to acknowledge.
    const int header = static_cast<int>(whole.size()) - 30;
    for (size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        EndpointHarness receiver(small_tables);
        feed(receiver, Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
        // A regular packet carries no payload length, so a cut behind the header cannot be
        // noticed: 8 of the 38 bytes arrive as an empty payload, 20 as a payload of 12.
        const bool readable = static_cast<int>(length) >= header;
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 1u);
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_INVALID), readable ? 0u : 1u);
        ASSERT_EQ(receiver.processed.size(), readable ? 1u : 0u);
        if (readable) {
            EXPECT_EQ(receiver.processed[0].bytes.size(), length - static_cast<size_t>(header));
        }
    }
}

TEST(EndpointHostile, EveryTruncationOfEachRealFragment) {
    EndpointHarness sender(small_tables);
    sender.send(Bytes(80, 0x42));  // three fragments: 32, 32 and 16 bytes
    ASSERT_EQ(sender.sent.size(), 3u);
    for (size_t id = 0; id < 3; ++id) {
        const Bytes whole = sender.sent[id].bytes;
        const bool last = id == 2;
        const size_t header = id == 0 ? whole.size() - 32 : ORRIM_FRAGMENT_HEADER_BYTES;
        for (size_t length = 0; length <= whole.size(); ++length) {
            SCOPED_TRACE("fragment " + std::to_string(id) + ", length " + std::to_string(length));
            EndpointHarness receiver(small_tables);
            feed(receiver, Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
            // Only the last fragment may carry a short chunk. An empty
            // datagram has no prefix byte and goes the regular way.
            const bool accepted = length == whole.size() || (last && length >= header);
            EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), accepted ? 1u : 0u);
            EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID),
                      accepted || length == 0 ? 0u : 1u);
            EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_INVALID), length == 0 ? 1u : 0u);
            // An accepted fragment opens one reassembly block; a rejected one must not leave a
            // block behind.
            EXPECT_EQ(receiver.allocator.live_blocks(),
                      static_cast<size_t>(kCreationAllocations) + (accepted ? 1u : 0u));
        }
    }
}

// Length of the regular header that a prefix byte announces.
int announced_header_length(uint8_t prefix) {
    // Prefix, two sequence bytes and an ack of one byte (bit 0x20 set) or two make 4 or 5; each
    // bit of 0x1E adds one ack-bits byte. So 0x20 gives 4 and 0x1E gives 9. The two top bits do
    // not change the length.
    return ((prefix & 0x20) != 0 ? 4 : 5) + std::popcount(static_cast<unsigned>(prefix & 0x1E));
}

TEST(EndpointHostile, EveryPrefixByteOnShortAndLongDatagrams) {
    for (int prefix = 0; prefix < 256; ++prefix) {
        for (size_t length : {1u, 2u, 3u, 4u, 5u, 9u, 40u}) {
            SCOPED_TRACE("prefix " + std::to_string(prefix) + ", length " + std::to_string(length));
            EndpointHarness receiver(small_tables);
            Bytes datagram(length, 0x00);
            datagram[0] = static_cast<uint8_t>(prefix);
            if (length > 1) {
                datagram[1] = 0x05;  // sequence 5; a fragment's id 0 then never matches
            }
            feed(receiver, datagram);
            const Counters counters = counters_of(receiver);
            Counters expected{};
            bool processed = false;
            // Bit 0 alone selects the fragment path. Lengths 1 to 4 cannot hold a fragment header,
            // and at 40 the embedded packet header reads sequence 0 against the fragment's 5, so
            // no such datagram is accepted.
            if ((prefix & 0x01) != 0) {
                expected[ORRIM_COUNTER_FRAGMENTS_INVALID] = 1;
            } else {
                expected[ORRIM_COUNTER_PACKETS_RECEIVED] = 1;
                // With 4 bytes, prefix 0x20 is delivered with an empty payload while 0x00, which
                // needs 5, is invalid. From 9 bytes on every regular prefix has a complete header.
                processed = static_cast<int>(length) >=
                            announced_header_length(static_cast<uint8_t>(prefix));
                expected[ORRIM_COUNTER_PACKETS_INVALID] = processed ? 0 : 1;
            }
            EXPECT_EQ(counters, expected);
            // Has to be an ASSERT, as the lines below index the first recorded packet.
            ASSERT_EQ(receiver.processed.size(), processed ? 1u : 0u);
            if (processed) {
                EXPECT_EQ(receiver.processed[0].sequence, 5);
                EXPECT_EQ(receiver.processed[0].bytes.size(),
                          length - static_cast<size_t>(
                                       announced_header_length(static_cast<uint8_t>(prefix))));
            }
            EXPECT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationAllocations));
        }
    }
}

// A forged packet far ahead moves the window; everything from the real
// sender behind it is stale afterwards, and memory stays put.
TEST(EndpointHostile, ForgedSequenceFarAheadMakesRealTrafficStale) {
    EndpointHarness sender(small_tables);
    EndpointHarness receiver(small_tables);
    for (int i = 0; i < 3; ++i) {
        sender.send(Bytes(4, 1));
    }
    sender.deliver_to(receiver);
    // With 64 entries the oldest sequence still taken becomes 29937, far ahead of the sender's
    // next ones, 3 to 5.
    feed(receiver, regular(30000, 4));
    for (int i = 0; i < 3; ++i) {
        sender.send(Bytes(4, 1));
    }
    sender.deliver_to(receiver);
    // Three and not six: packets 0 to 2 were delivered before the jump and must not be handed over
    // again by the second deliver_to.
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_STALE), 3u);
    // The first three real packets and the forged one.
    EXPECT_EQ(receiver.processed.size(), 4u);
    EXPECT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationAllocations));
}

// Forged acknowledgements are believed: the library authenticates nothing.
TEST(EndpointHostile, ForgedAcknowledgementsAreTakenAsReal) {
    EndpointHarness receiver(small_tables);
    for (int i = 0; i < 32; ++i) {
        receiver.send(Bytes(4, 1));
    }
    // Ack 31 with all 32 bits set names 31 down to 0, exactly the packets sent. All of them are
    // still in the 64-entry sent table, which is needed for each to be acknowledged.
    feed(receiver, regular(7, 0, 31, 0xFFFFFFFFu));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_ACKED), 32u);
}

}  // namespace
