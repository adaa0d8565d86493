// Fragment reassembly: fragments arriving in any order become one payload,
// refused fragments leave the reassembly state as it was, newer packets
// evict the entries they pass over, memory stays bounded by the number of
// reassembly slots, and the entry's store and clean-up work on their own.

#include <gtest/gtest.h>

#include <orrim.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/log_capture.h"
#include "support/recording_allocator.h"
#include "support/wire_model.h"

namespace {

using orrim_test::Bytes;
using orrim_test::EndpointHarness;
using orrim_test::LogCapture;
using orrim_test::RecordingAllocator;
using Lines = std::vector<std::string>;
using Adjust = std::function<void(orrim_config_t &)>;

constexpr int kFragmentSize = 100;
// The 250 bytes end in a half-full fragment, so a reassembled length of 300, the room three whole
// fragments take, would not pass for the right one.
constexpr int kPayloadBytes = 250;  // three fragments of 100, 100 and 50 bytes
// A reassembly block keeps this much room in front of the payload. The rebuilt packet header is
// written so that it ends here, which leaves the payload at one fixed offset whatever the header's
// length.
constexpr int kHeaderOffset = ORRIM_MAX_PACKET_HEADER_BYTES;

// The byte at index i is seed * 31 + i * 7 + 1, cut to 8 bits, so seed 0 gives 1, 8, 15 and so on.
// From one 100-byte chunk to the next each byte grows by 700 mod 256 = 188, so neighbouring chunks
// put in the wrong order, or a chunk of another packet, show up in a comparison.
Bytes pattern(size_t bytes, unsigned seed) {
    Bytes data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>(seed * 31u + i * 7u + 1u);
    }
    return data;
}

// `first` is taken by value and extended, so the caller's buffer keeps its contents.
Bytes concat(Bytes first, const Bytes &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Small fragments keep the datagrams short: payloads above 50 bytes go as
// fragments of 100 bytes.
Adjust small_fragments(const Adjust &more) {
    // `more` is captured by copy because the returned function outlives the argument, which is
    // often a temporary.
    return [more](orrim_config_t &config) {
        // 16 fragments of 100 bytes make exactly 1600, so the largest payload allowed here also
        // uses the largest fragment count.
        config.max_packet_size = 1600;
        config.fragment_threshold = 50;
        config.fragment_size = kFragmentSize;
        config.max_fragments = 16;
        // An empty function would throw if called, and the default arguments of Link pass one. The
        // caller's changes run last so that they can override the small values above.
        if (more) {
            more(config);
        }
    };
}

// A sender whose datagrams are handed to the receiver by hand, in any order.
class Link {
public:
    // The two ends are configured separately, so a test can tighten the receiver's limits while
    // the sender still produces the larger packets that must be refused.
    explicit Link(const Adjust &receiver_adjust = {}, const Adjust &sender_adjust = {})
        : sender(small_fragments(sender_adjust)), receiver(small_fragments(receiver_adjust)) {}

    // The datagrams of the sender's packet `sequence`, sent with a payload of
    // `bytes` on first use; the sender's packets before it are dropped.
    const std::vector<Bytes> &packet(uint16_t sequence, int bytes = kPayloadBytes) {
        // A packet is sent once and then served from the map, so `bytes` counts only on the first
        // request for a sequence. A test that wants another size must ask for it before deliver()
        // or payload() creates the packet with the default 250 bytes.
        auto found = packets_.find(sequence);
        if (found != packets_.end()) {
            return found->second;
        }
        // The sender only moves forward, so tests mostly ask for new sequences in ascending order.
        // One that was passed over is reached again only by sending on past 65535: packet 0 asked
        // for after packet 1 takes the sender round the whole 16-bit range.
        while (orrim_endpoint_next_packet_sequence(sender.endpoint) != sequence) {
            sender.send(Bytes(1));
        }
        // The one-byte packets sent to reach the sequence are still recorded here. They have to
        // go, or they would be taken for datagrams of this packet.
        sender.sent.clear();
        // The sequence is the seed, so bytes mixed up between two neighbouring packets make the
        // comparison with payload() fail.
        payloads_[sequence] = pattern(static_cast<size_t>(bytes), sequence);
        sender.send(payloads_[sequence]);
        std::vector<Bytes> datagrams;
        for (const auto &captured : sender.sent) {
            datagrams.push_back(captured.bytes);
        }
        sender.sent.clear();
        // The assignment yields the map's own element. References to std::map elements stay valid
        // as others are added, so a test can hold on to one packet's datagrams while it creates
        // more.
        return packets_[sequence] = std::move(datagrams);
    }
    // Calls packet() first so that the payload exists. If a test already created the packet with
    // its own size, that payload comes back, not one of 250 bytes.
    const Bytes &payload(uint16_t sequence) {
        packet(sequence);
        return payloads_.at(sequence);
    }
    // The ids index the datagrams in the order they were sent, which is fragment order. A regular
    // packet has one datagram and is delivered with {0}. An id beyond the packet makes at() throw
    // instead of passing silently.
    void deliver(uint16_t sequence, std::initializer_list<int> fragment_ids) {
        for (int id : fragment_ids) {
            receiver.receive(packet(sequence).at(static_cast<size_t>(id)));
        }
    }

    EndpointHarness sender;
    EndpointHarness receiver;

private:
    std::map<uint16_t, std::vector<Bytes>> packets_;
    std::map<uint16_t, Bytes> payloads_;
};

// A fragment other than fragment 0 that no sender of this link made.
Bytes forged_fragment(uint16_t sequence, int fragment_id, int num_fragments, int chunk_bytes) {
    // The chunk is made with seed 99, while the tests forge fragments only for packet 0, whose
    // payload has seed 0. A forged chunk that got stored would therefore change the reassembled
    // bytes.
    return orrim_test::wire_model::fragment_datagram(sequence, fragment_id, num_fragments,
                                                     pattern(static_cast<size_t>(chunk_bytes), 99));
}

// The last byte belongs to the chunk, not to a header, so the copy still looks like a plain
// repeat. If the receiver stored it over the first copy, the completed payload would differ by
// that byte. The datagram must not be empty.
Bytes with_last_byte_flipped(Bytes datagram) {
    datagram.back() ^= 0xFF;
    return datagram;
}

// Copies the values, so a vector taken before a step can be compared with one taken after it.
std::vector<uint64_t> counters(const EndpointHarness &harness) {
    const uint64_t *values = orrim_endpoint_counters(harness.endpoint);
    return std::vector<uint64_t>(values, values + ORRIM_COUNTER_COUNT);
}

// Gives null when no entry for `sequence` is being collected. Otherwise the pointer leads into the
// reassembly buffer itself, so look the entry up again after a delivery that may complete or evict
// it.
orrim_fragment_reassembly_data_t *entry_of(const EndpointHarness &harness, uint16_t sequence) {
    return static_cast<orrim_fragment_reassembly_data_t *>(
        orrim_sequence_buffer_find(harness.endpoint->fragment_reassembly, sequence));
}

// `baseline` has to be taken after the endpoint exists and before its first fragment, so that the
// endpoint's own tables cancel out. The subtraction is unsigned and would wrap if fewer blocks
// were live than at the baseline.
size_t reassembly_blocks(const EndpointHarness &harness, size_t baseline) {
    return harness.allocator.live_blocks() - baseline;
}

// An entry and its block as they stand, to tell whether a refusal left them
// alone.
struct EntrySnapshot {
    bool present = false;
    orrim_fragment_reassembly_data_t entry{};
    Bytes block;
};

// Copies both the entry and the block, since the live ones may be changed, freed or reused by the
// next delivery. A sequence without an entry gives a snapshot with `present` false and an empty
// block.
EntrySnapshot snapshot(const EndpointHarness &harness, uint16_t sequence) {
    EntrySnapshot taken;
    const orrim_fragment_reassembly_data_t *entry = entry_of(harness, sequence);
    if (entry == nullptr) {
        return taken;
    }
    taken.present = true;
    // A byte copy rather than an assignment, because same() compares with memcmp and an assignment
    // need not carry padding bytes over.
    std::memcpy(&taken.entry, entry, sizeof taken.entry);
    if (entry->packet_data != nullptr) {
        // The block has room for whole fragments whatever the last one holds: 9 + 3 * 100 = 309
        // bytes for a payload of 250. The copy covers the unwritten bytes too, so a stray write
        // anywhere in the block is noticed.
        const size_t bytes = static_cast<size_t>(kHeaderOffset) +
                             static_cast<size_t>(entry->num_fragments_total) *
                                 static_cast<size_t>(harness.endpoint->config.fragment_size);
        taken.block.assign(entry->packet_data, entry->packet_data + bytes);
    }
    return taken;
}

// The entry comparison includes the address in packet_data. A block that was freed and replaced by
// another with the same bytes at a different address therefore counts as a change.
bool same(const EntrySnapshot &a, const EntrySnapshot &b) {
    return a.present == b.present && std::memcmp(&a.entry, &b.entry, sizeof a.entry) == 0 &&
           a.block == b.block;
}

struct AckState {
    uint16_t ack;
    uint32_t ack_bits;
};

// The ack state that the endpoint puts in the header of its next datagram.
AckState next_ack_state(EndpointHarness &harness) {
    // Asking is not free of side effects: the endpoint really sends a one-byte packet, which uses
    // up a sequence number and moves its send counters. Compare counters before calling this. One
    // byte is under the fragment threshold of 50, so there is a single datagram to read.
    harness.send(Bytes(1));
    // Copied before pop_back() destroys the captured datagram. Removing it leaves `sent` as the
    // test had it.
    const Bytes datagram = harness.sent.back().bytes;
    harness.sent.pop_back();
    uint16_t sequence = 0;
    AckState state{};
    // The read must report a positive header length, otherwise the returned ack values mean
    // nothing.
    EXPECT_GT(orrim_read_packet_header("test", datagram.data(), static_cast<int>(datagram.size()),
                                       &sequence, &state.ack, &state.ack_bits),
              0);
    return state;
}

// What the process callback saw while a reassembled packet was offered.
struct ProcessProbe {
    uint64_t fragments_received;
    uint64_t packets_received;
    // True when the whole payload range lies inside a block that was allocated and not yet freed
    // at the time of the callback.
    bool payload_in_live_block;
    // Size of that block, or 0 when no live block holds the payload.
    uint64_t block_bytes;
};

// The process callback is a plain function whose context is already the harness, so its findings
// go into this shared list. It lives as long as the program, so each test that uses it clears it
// first.
std::vector<ProcessProbe> &probes() {
    static std::vector<ProcessProbe> recorded;
    return recorded;
}

// Takes the place of the harness's own process function, so it also has to record the payload in
// `processed` and return `process_result`. The counters are read here because their values during
// the callback are what the tests are after.
int probing_process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data, int bytes) {
    auto *harness = static_cast<EndpointHarness *>(context);
    harness->processed.push_back({id, sequence, Bytes(data, data + bytes)});
    ProcessProbe probe{harness->counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED),
                       harness->counter(ORRIM_COUNTER_PACKETS_RECEIVED), false, 0};
    // The addresses are compared as integers, since ordering pointers into unrelated blocks with <
    // has no specified result.
    const auto begin = reinterpret_cast<uintptr_t>(data);
    for (const auto &event : harness->allocator.events()) {
        // Frees, allocations that gave no block, and blocks released since are passed over, so
        // only memory still live can match.
        if (!event.is_allocation || event.block == nullptr ||
            !harness->allocator.owns(event.block)) {
            continue;
        }
        const auto start = reinterpret_cast<uintptr_t>(event.block);
        // Both ends must lie within the block. A payload of 250 bytes at offset 9 ends at 259 in a
        // block of 309.
        if (begin >= start && begin + static_cast<uintptr_t>(bytes) <= start + event.bytes) {
            probe.payload_in_live_block = true;
            probe.block_bytes = event.bytes;
        }
    }
    probes().push_back(probe);
    return harness->process_result;
}

// ---------------------------------------------------------------------------
// Reassembly through the endpoint
// ---------------------------------------------------------------------------

TEST(EndpointReassembly, FragmentsOutOfOrderMakeOnePayload) {
    probes().clear();
    Link link([](orrim_config_t &config) { config.process_packet_function = &probing_process; });
    const std::vector<Bytes> &fragments = link.packet(0);
    ASSERT_EQ(fragments.size(), 3u);
    EndpointHarness &receiver = link.receiver;
    // Taken after both endpoints are built, so the difference later on is made up of reassembly
    // blocks alone.
    const size_t baseline = receiver.allocator.live_blocks();
    // Drops the allocations made while the endpoint was built. The event checks below then count
    // from the first fragment.
    receiver.allocator.clear_events();

    LogCapture log;
    // The last fragment comes first, so the entry has to be opened by a fragment that carries no
    // packet header.
    receiver.receive(fragments[2]);
    receiver.receive(fragments[0]);
    EXPECT_TRUE(receiver.processed.empty());
    // Two fragments but one event: the first arrival allocates for the whole packet and the second
    // finds that block.
    ASSERT_EQ(receiver.allocator.events().size(), 1u);
    EXPECT_TRUE(receiver.allocator.events()[0].is_allocation);
    // Sized from the fragment count, 9 + 3 * 100 = 309, although the 50-byte last fragment has
    // already arrived and the payload will fill only 250 of the 300.
    EXPECT_EQ(receiver.allocator.events()[0].bytes, uint64_t{kHeaderOffset + 3 * kFragmentSize});
    void *block = receiver.allocator.events()[0].block;
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 2u);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 0u);

    receiver.receive(fragments[1]);
    EXPECT_EQ(log.lines(), (Lines{"[endpoint] received fragment 2 of packet 0 (1/3)\n",
                                  "[endpoint] received fragment 0 of packet 0 (2/3)\n",
                                  "[endpoint] received fragment 1 of packet 0 (3/3)\n",
                                  "[endpoint] completed reassembly of packet 0\n",
                                  "[endpoint] processing packet 0\n",
                                  "[endpoint] process packet 0 successful\n"}));
    ASSERT_EQ(receiver.processed.size(), 1u);
    EXPECT_EQ(receiver.processed[0].sequence, 0);
    EXPECT_EQ(receiver.processed[0].bytes, link.payload(0));

    // The payload is offered in place, from the block, and the completing
    // fragment is counted after the packet.
    ASSERT_EQ(probes().size(), 1u);
    EXPECT_TRUE(probes()[0].payload_in_live_block);
    EXPECT_EQ(probes()[0].block_bytes, uint64_t{kHeaderOffset + 3 * kFragmentSize});
    // The packet is already counted when the callback runs, while the fragment that completed it
    // is not, hence 1 and 2 here against 1 and 3 afterwards.
    EXPECT_EQ(probes()[0].packets_received, 1u);
    EXPECT_EQ(probes()[0].fragments_received, 2u);

    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 3u);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 1u);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID), 0u);
    EXPECT_EQ(entry_of(receiver, 0), nullptr);
    // The address was noted while the entry was live, since the entry itself is gone by now.
    EXPECT_FALSE(receiver.allocator.owns(block));
    EXPECT_EQ(receiver.allocator.live_blocks(), baseline);
    EXPECT_EQ(receiver.allocator.events().size(), 2u);  // the one block, allocated and freed
    EXPECT_EQ(receiver.allocator.foreign_frees(), 0);
}

TEST(EndpointReassembly, PacketsOfEveryShapeReassemble) {
    struct Shape {
        const char *name;
        int payload_bytes;
        size_t fragments;
    };
    // With 100-byte fragments, 80 bytes are over the threshold of 50 and still go as one fragment,
    // 201 leave 1 byte for the third, 300 fill it, and 1600 use the full 16.
    const Shape shapes[] = {
        {"single fragment", 80, 1},
        {"short last fragment", 250, 3},
        {"one-byte last fragment", 201, 3},
        {"full last fragment", 300, 3},
        {"max_fragments fragments", 1600, 16},
    };
    // The sender has received nothing: ack 65535, ack bits 0.
    uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
    // Written with the library's own writer to learn the length. The header of the sender's packet
    // 0 depends only on its sequence and ack state, so this length holds for each shape.
    const int header_bytes = orrim_write_packet_header(header, 0, 65535, 0);

    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        Link link;
        const std::vector<Bytes> &fragments = link.packet(0, shape.payload_bytes);
        ASSERT_EQ(fragments.size(), shape.fragments);
        EndpointHarness &receiver = link.receiver;
        const size_t baseline = receiver.allocator.live_blocks();

        LogCapture log;
        // Counts down to 0 with an unsigned index, so the test comes before the decrement takes
        // effect in the body. The last fragment arrives first and fragment 0, with the packet
        // header, completes the packet.
        for (size_t i = fragments.size(); i-- > 0;) {
            receiver.receive(fragments[i]);
        }
        // The completing line must show the full count on both sides, such as (16/16) for 1600
        // bytes.
        const std::string last = "[endpoint] received fragment 0 of packet 0 (" +
                                 std::to_string(shape.fragments) + "/" +
                                 std::to_string(shape.fragments) + ")\n";
        EXPECT_TRUE(log.contains(last));
        EXPECT_TRUE(log.contains("[endpoint] completed reassembly of packet 0\n"));
        ASSERT_EQ(receiver.processed.size(), 1u);
        EXPECT_EQ(receiver.processed[0].bytes, link.payload(0));
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), shape.fragments);
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 1u);
        EXPECT_EQ(receiver.allocator.live_blocks(), baseline);

        // Recorded as the rebuilt packet, not as the sum of its datagrams.
        const auto *received = static_cast<const orrim_received_packet_data_t *>(
            orrim_sequence_buffer_find(receiver.endpoint->received_packets, 0));
        ASSERT_NE(received, nullptr);
        // For 250 bytes this is the rebuilt header, the 250 bytes and the configured overhead
        // once. Adding up the three datagrams would count three fragment headers as well.
        EXPECT_EQ(received->packet_bytes,
                  static_cast<uint32_t>(header_bytes + shape.payload_bytes +
                                        receiver.endpoint->config.packet_overhead_bytes));
    }
}

TEST(EndpointReassembly, RefusedFragmentLeavesEverythingAsItWas) {
    struct Refusal {
        const char *name;
        // Brings the receiver into the state in which the datagram is to be refused. It runs
        // before the snapshot and counters are taken, so its own effects are not held against the
        // refusal.
        std::function<void(Link &)> before;
        // Takes the link because the genuine repeats come from the sender's stored datagrams. The
        // forged ones ignore it.
        std::function<Bytes(Link &)> datagram;
        uint16_t watched;   // the entry that must stay as it was, or stay absent
        Lines debug_lines;  // the refusal's own line is the last
        int level;          // of that last line
        // Repeats and fragments of a packet already received are ignored without being counted as
        // invalid, so those rows have 0 and the others 1.
        uint64_t fragments_invalid;
    };
    // The forged chunks have sizes that fit the count they claim: 100 bytes for fragment 1 of 4,
    // and 30 bytes for fragment 1 of 2, which would be the last one. That leaves the count as the
    // reason for the refusal.
    const Refusal refusals[] = {
        {"repeated fragment",
         [](Link &link) { link.deliver(0, {1}); },
         [](Link &link) { return with_last_byte_flipped(link.packet(0)[1]); },
         0,
         {"[endpoint] ignoring fragment 1 of packet 0. fragment already received\n"},
         ORRIM_LOG_LEVEL_ERROR,
         0},
        {"repeated fragment 0",
         [](Link &link) {
             // Fragment 1 stays out, so packet 0 is still being collected when its fragment 0
             // comes a second time.
             link.deliver(0, {0, 2});
         },
         [](Link &link) { return with_last_byte_flipped(link.packet(0)[0]); },
         0,
         {"[endpoint] ignoring fragment 0 of packet 0. fragment already received\n"},
         ORRIM_LOG_LEVEL_ERROR,
         0},
        {"larger fragment count",
         [](Link &link) { link.deliver(0, {0}); },
         [](Link &) { return forged_fragment(0, 1, 4, kFragmentSize); },
         0,
         {"[endpoint] ignoring invalid fragment. fragment count mismatch. expected 3, got 4\n"},
         ORRIM_LOG_LEVEL_ERROR,
         1},
        {"smaller fragment count",
         [](Link &link) { link.deliver(0, {2}); },
         [](Link &) { return forged_fragment(0, 1, 2, 30); },
         0,
         {"[endpoint] ignoring invalid fragment. fragment count mismatch. expected 3, got 2\n"},
         ORRIM_LOG_LEVEL_ERROR,
         1},
        {"too short for a fragment header",
         [](Link &link) { link.deliver(0, {0}); },
         [](Link &) {
             // Fragment 0 of packet 0, cut before its count byte.
             const Bytes fragment = orrim_test::wire_model::fragment_datagram(0, 0, 3, {});
             // The end of the copy is the position of the count byte itself, so the datagram is
             // one byte short of a complete fragment header.
             return Bytes(fragment.begin(),
                          fragment.begin() + orrim_test::wire_model::kFragmentCountAt);
         },
         0,
         {"[endpoint] packet is too small to read fragment header\n",
          "[endpoint] ignoring invalid fragment. could not read fragment header\n"},
         ORRIM_LOG_LEVEL_DEBUG,
         1},
        {"more fragments than max_fragments",
         [](Link &link) { link.deliver(0, {0}); },
         [](Link &) { return forged_fragment(0, 1, 17, kFragmentSize); },
         0,
         {"[endpoint] num fragments 17 outside of range of max fragments 16\n",
          "[endpoint] ignoring invalid fragment. could not read fragment header\n"},
         ORRIM_LOG_LEVEL_DEBUG,
         1},
        {"packet already processed",
         [](Link &link) {
             // Completing the packet removes its entry. The snapshot is then absent, and the check
             // becomes that the late fragment opens no new entry.
             link.deliver(0, {0, 1, 2});
         },
         [](Link &link) { return link.packet(0)[1]; },
         0,
         {"[endpoint] ignoring fragment 1 of packet 0. packet already received\n"},
         ORRIM_LOG_LEVEL_DEBUG,
         0},
        {"stale after its slot was taken",
         [](Link &link) {
             link.deliver(0, {0});
             // With 64 slots, packets 0 and 64 share slot 0, so this evicts packet 0. The entry to
             // watch is then packet 64's, which the late fragment of packet 0 must not disturb.
             link.deliver(64, {0});
         },
         [](Link &link) { return link.packet(0)[1]; },
         64,
         {"[endpoint] ignoring invalid fragment. could not insert in reassembly buffer (stale)\n"},
         ORRIM_LOG_LEVEL_ERROR,
         1},
    };

    for (const Refusal &refusal : refusals) {
        // The level decides more than the messages: with only errors captured, later fragments can
        // take the short path, while at debug level they go through the full tests. Each refusal
        // has to hold on both.
        for (int level : {ORRIM_LOG_LEVEL_ERROR, ORRIM_LOG_LEVEL_DEBUG}) {
            SCOPED_TRACE(std::string(refusal.name) + " at log level " + std::to_string(level));
            Link link;
            LogCapture log(level);
            refusal.before(link);
            const Bytes datagram = refusal.datagram(link);
            EndpointHarness &receiver = link.receiver;
            const EntrySnapshot entry_before = snapshot(receiver, refusal.watched);
            std::vector<uint64_t> expected_counters = counters(receiver);
            // The one counter that may move. Comparing the whole vector afterwards also catches a
            // refused fragment that was counted as received.
            expected_counters[ORRIM_COUNTER_FRAGMENTS_INVALID] += refusal.fragments_invalid;
            // Allocations and frees are compared separately, because a block freed and allocated
            // again would leave the number of live blocks unchanged.
            const int allocations = receiver.allocator.allocations();
            const int frees = receiver.allocator.frees();
            const size_t processed = receiver.processed.size();

            // Removes the lines printed while the state was being set up, so that only the
            // refusal's own lines are compared.
            log.clear();
            receiver.receive(datagram);

            Lines expected_lines;
            // At debug level all the lines are expected. At error level only the last one can
            // appear, and only if it is itself an error: the fragment count mismatch prints there,
            // while the header that could not be read, reported at debug level, prints nothing.
            if (level >= ORRIM_LOG_LEVEL_DEBUG) {
                expected_lines = refusal.debug_lines;
            } else if (refusal.level <= level) {
                expected_lines = {refusal.debug_lines.back()};
            }
            EXPECT_EQ(log.lines(), expected_lines);
            EXPECT_EQ(counters(receiver), expected_counters);
            EXPECT_TRUE(same(snapshot(receiver, refusal.watched), entry_before));
            EXPECT_EQ(receiver.allocator.allocations(), allocations);
            EXPECT_EQ(receiver.allocator.frees(), frees);
            EXPECT_EQ(receiver.processed.size(), processed);

            // The packet being collected completes with its own bytes.
            if (entry_before.present) {
                // Delivers what was missing at the time of the refusal: after a repeat of fragment
                // 1 that is 0 and 2. The loop reads the snapshot, since the live entry changes
                // with each delivery and is gone after the last.
                for (int id = 0; id < entry_before.entry.num_fragments_total; ++id) {
                    if (entry_before.entry.fragment_received[id] == 0) {
                        link.deliver(refusal.watched, {id});
                    }
                }
                ASSERT_EQ(receiver.processed.size(), processed + 1);
                EXPECT_EQ(receiver.processed.back().sequence, refusal.watched);
                // This would fail if the refused datagram had overwritten a stored chunk or had
                // marked a fragment as received without its bytes.
                EXPECT_EQ(receiver.processed.back().bytes, link.payload(refusal.watched));
            }
        }
    }
}

TEST(EndpointReassembly, NewerPacketFreesEntriesItPassesOver) {
    struct Eviction {
        const char *name;
        // Packets that each get their fragment 0 first, listed in ascending order because the
        // link's sender moves forward.
        std::vector<uint16_t> collecting;
        uint16_t newer;
        // A regular packet evicts without taking a reassembly slot of its own.
        bool newer_is_regular;
        std::vector<uint16_t> evicted;
    };
    // Going from 10 to 70 passes over sequences 11 to 70. Sequence 69 falls on slot 69 mod 64 = 5
    // and evicts packet 5, while slot 10 is not reached. A regular packet 100 drops what is 64 or
    // more behind it: 36 goes and 37, at a distance of 63, stays.
    const Eviction evictions[] = {
        {"fragment takes the same slot", {0}, 64, false, {0}},
        {"fragment one short of the slot", {0}, 63, false, {}},
        {"fragment passes over a slot", {5, 10}, 70, false, {5}},
        {"fragment passes over every slot", {5, 10, 40}, 200, false, {5, 10, 40}},
        {"regular packet 64 or more ahead", {30, 36, 37, 80}, 100, true, {30, 36}},
        {"regular packet 63 ahead", {0}, 63, true, {}},
    };

    for (const Eviction &eviction : evictions) {
        SCOPED_TRACE(eviction.name);
        Link link;
        EndpointHarness &receiver = link.receiver;
        const size_t baseline = receiver.allocator.live_blocks();
        std::map<uint16_t, void *> blocks;
        for (uint16_t sequence : eviction.collecting) {
            link.deliver(sequence, {0});
            const orrim_fragment_reassembly_data_t *entry = entry_of(receiver, sequence);
            ASSERT_NE(entry, nullptr);
            // The address has to be kept now, as an evicted entry can no longer be asked for it.
            blocks[sequence] = entry->packet_data;
        }
        const int frees = receiver.allocator.frees();
        // From here on the events come from the newer packet alone, so a free found among them was
        // caused by it.
        receiver.allocator.clear_events();

        if (eviction.newer_is_regular) {
            // Creates the packet with 10 bytes before deliver() asks for it. With the default size
            // it would be sent as fragments and the row would test the wrong thing.
            ASSERT_EQ(link.packet(eviction.newer, 10).size(), 1u);
        }
        link.deliver(eviction.newer, {0});

        auto is_evicted = [&](uint16_t sequence) {
            return std::find(eviction.evicted.begin(), eviction.evicted.end(), sequence) !=
                   eviction.evicted.end();
        };
        // The newer packet's block may reuse a freed address, so frees are
        // told apart by the events, not by what is live.
        auto was_freed = [&](void *block) {
            const auto &events = receiver.allocator.events();
            return std::any_of(events.begin(), events.end(), [block](const auto &event) {
                return !event.is_allocation && event.block == block;
            });
        };
        for (uint16_t sequence : eviction.collecting) {
            SCOPED_TRACE("packet " + std::to_string(sequence));
            if (is_evicted(sequence)) {
                EXPECT_TRUE(was_freed(blocks[sequence]));
                EXPECT_EQ(entry_of(receiver, sequence), nullptr);
            } else {
                EXPECT_FALSE(was_freed(blocks[sequence]));
                ASSERT_NE(entry_of(receiver, sequence), nullptr);
                // The same address as before shows that the entry was kept, not dropped and opened
                // again.
                EXPECT_EQ(entry_of(receiver, sequence)->packet_data, blocks[sequence]);
            }
        }
        // Together with the check per packet this rules out further frees, for example of a kept
        // packet's block or a second free of an evicted one.
        EXPECT_EQ(receiver.allocator.frees() - frees, static_cast<int>(eviction.evicted.size()));
        // For packets 5 and 10 passed by 70 this is 2 - 1 + 1 = 2. For the regular packet 100 it
        // is 4 - 2 + 0 = 2.
        EXPECT_EQ(reassembly_blocks(receiver, baseline), eviction.collecting.size() -
                                                             eviction.evicted.size() +
                                                             (eviction.newer_is_regular ? 0u : 1u));

        // An evicted packet is behind the window now; a kept one completes.
        for (uint16_t sequence : eviction.collecting) {
            SCOPED_TRACE("later fragments of packet " + std::to_string(sequence));
            const uint64_t invalid = receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID);
            const size_t processed = receiver.processed.size();
            if (is_evicted(sequence)) {
                LogCapture log(ORRIM_LOG_LEVEL_ERROR);
                link.deliver(sequence, {1});
                EXPECT_EQ(log.lines(), (Lines{"[endpoint] ignoring invalid fragment. could not "
                                              "insert in reassembly buffer (stale)\n"}));
                EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID), invalid + 1);
                // The late fragment must not open a fresh entry for a packet that can no longer be
                // completed.
                EXPECT_EQ(entry_of(receiver, sequence), nullptr);
            } else {
                link.deliver(sequence, {1, 2});
                ASSERT_EQ(receiver.processed.size(), processed + 1);
                EXPECT_EQ(receiver.processed.back().bytes, link.payload(sequence));
            }
        }
    }
}

TEST(EndpointReassembly, PacketRefusedByProcessIsDroppedAndCanArriveAgain) {
    Link link;
    EndpointHarness &receiver = link.receiver;
    const size_t baseline = receiver.allocator.live_blocks();
    // The harness returns this value from the process callback, and 0 means that the packet is
    // refused.
    receiver.process_result = 0;
    {
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        link.deliver(0, {0, 1, 2});
        EXPECT_EQ(log.lines(), (Lines{"[endpoint] process packet failed\n"}));
    }
    ASSERT_EQ(receiver.processed.size(), 1u);
    EXPECT_EQ(receiver.processed[0].bytes, link.payload(0));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 3u);
    // Counted although the application refused it, since the packet is counted before the callback
    // is asked.
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 1u);
    EXPECT_EQ(entry_of(receiver, 0), nullptr);
    EXPECT_EQ(reassembly_blocks(receiver, baseline), 0u);
    // The packet must not be marked as received. With such a mark the second round of fragments
    // below would be ignored as belonging to a packet already received.
    EXPECT_FALSE(orrim_sequence_buffer_exists(receiver.endpoint->received_packets, 0));

    receiver.process_result = 1;
    // All three fragments are needed again, in another order this time, because the refusal
    // discarded the first round together with its block.
    link.deliver(0, {1, 2, 0});
    ASSERT_EQ(receiver.processed.size(), 2u);
    EXPECT_EQ(receiver.processed[1].bytes, link.payload(0));
    // Both rounds count, 3 + 3 fragments and 1 + 1 packets.
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 6u);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 2u);
    EXPECT_EQ(reassembly_blocks(receiver, baseline), 0u);
    EXPECT_TRUE(orrim_sequence_buffer_exists(receiver.endpoint->received_packets, 0));
}

TEST(EndpointReassembly, ReassembledPacketAboveMaxPacketSizeIsRefused) {
    // Four fragments of 100 bytes make room for more than 250 bytes.
    struct TooLarge {
        const char *name;
        int payload_bytes;
        std::string message;
        uint64_t packets_received;
    };
    // With an 8-byte header the rebuilt datagrams have 261 and 308 bytes. The first gets far
    // enough to be counted as a received packet before its payload of 253 is refused. The second
    // is turned away ahead of that count.
    const TooLarge cases[] = {
        {"payload over the limit", 253,
         "[endpoint] packet too large to receive. packet is at 253 bytes, maximum is 250\n", 1},
        {"rebuilt datagram over the limit", 300,
         "[endpoint] packet too large to receive. packet is at least 294 bytes, maximum is 250\n",
         0},
    };
    for (const TooLarge &too_large : cases) {
        SCOPED_TRACE(too_large.name);
        // Only the receiver is limited. The sender keeps its maximum of 1600 and can therefore
        // produce these packets.
        Link link([](orrim_config_t &config) {
            config.max_packet_size = 250;
            config.max_fragments = 4;
        });
        EndpointHarness &receiver = link.receiver;
        ASSERT_EQ(link.packet(0, too_large.payload_bytes).size(), 3u);
        const size_t baseline = receiver.allocator.live_blocks();

        LogCapture log;
        link.deliver(0, {0, 1, 2});
        // The size is judged on the complete packet, so reassembly finishes before the refusal.
        EXPECT_TRUE(log.contains("[endpoint] completed reassembly of packet 0\n"));
        EXPECT_TRUE(log.contains(too_large.message));
        EXPECT_TRUE(receiver.processed.empty());
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE), 1u);
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), too_large.packets_received);
        // The fragments themselves were in order and count as received, none as invalid. The
        // refusal is booked under the packet counter alone.
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 3u);
        EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID), 0u);
        EXPECT_EQ(entry_of(receiver, 0), nullptr);
        EXPECT_EQ(reassembly_blocks(receiver, baseline), 0u);
        EXPECT_FALSE(orrim_sequence_buffer_exists(receiver.endpoint->received_packets, 0));
    }
}

TEST(EndpointReassembly, FirstFragmentMovesTheAckButNotItsBit) {
    struct AckCase {
        const char *name;
        std::optional<uint16_t> earlier_regular;
        uint16_t fragmented;
        uint16_t expected_ack;
        // Bit n of the ack bits stands for packet ack - n. With ack 9 the fragmented packet 5 is
        // bit 4, and when it is itself the newest it is bit 0.
        uint32_t packet_bit;  // the fragmented packet's bit in the ack bits
    };
    const AckCase cases[] = {
        {"newest packet", std::nullopt, 5, 5, 1u << 0},
        {"older than a packet received", 9, 5, 9, 1u << 4},
    };
    for (const AckCase &ack_case : cases) {
        SCOPED_TRACE(ack_case.name);
        Link link;
        EndpointHarness &receiver = link.receiver;
        // Created before the regular packet 9 because the sender only moves forward. Creating it
        // delivers nothing.
        link.packet(ack_case.fragmented);
        uint32_t earlier_bit = 0;
        if (ack_case.earlier_regular) {
            link.receiver.receive(link.packet(*ack_case.earlier_regular, 10).at(0));
            // The regular packet is complete, so it is acknowledged at once as the newest, in bit
            // 0.
            earlier_bit = 1u << 0;
        }

        // Any fragment can open the entry. With one of three stored the ack may move to this
        // sequence, but a set bit would tell the sender that the whole packet had arrived.
        link.deliver(ack_case.fragmented, {1});
        AckState state = next_ack_state(receiver);
        EXPECT_EQ(state.ack, ack_case.expected_ack);
        EXPECT_EQ(state.ack_bits, earlier_bit);

        link.deliver(ack_case.fragmented, {2, 0});
        // Checks that the packet was completed, as its bit is to be set only now.
        ASSERT_EQ(receiver.processed.size(), ack_case.earlier_regular ? 2u : 1u);
        state = next_ack_state(receiver);
        EXPECT_EQ(state.ack, ack_case.expected_ack);
        EXPECT_EQ(state.ack_bits, earlier_bit | ack_case.packet_bit);
    }
}

TEST(EndpointReassembly, ReassembledPacketCarriesTheSendersAcks) {
    Link link;
    EndpointHarness &receiver = link.receiver;
    // These become the receiver's packets 0, 1 and 2, the ones to be acknowledged.
    for (int i = 0; i < 3; ++i) {
        receiver.send(Bytes(4));
    }
    // Has to happen before the link creates packet 0 below. A packet's acks are fixed when it is
    // sent, so one made earlier would acknowledge nothing.
    receiver.deliver_to(link.sender);
    ASSERT_EQ(link.sender.processed.size(), 3u);

    // The acks travel in fragment 0's header and count once the packet is
    // processed.
    link.deliver(0, {0, 2});
    // Fragment 0 with the acks has been stored at this point, but nothing may be acknowledged on
    // the strength of an incomplete packet.
    EXPECT_TRUE(receiver.acks().empty());
    link.deliver(0, {1});
    ASSERT_EQ(receiver.processed.size(), 1u);
    EXPECT_EQ(receiver.processed[0].bytes, link.payload(0));
    // The list starts with the ack itself, 2, and goes on through the ack bits to older packets.
    EXPECT_EQ(receiver.acks(), (std::vector<uint16_t>{2, 1, 0}));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_ACKED), 3u);
}

TEST(EndpointReassembly, BlockThatCannotBeAllocatedLeavesNoEntry) {
    // A name of its own on the receiver shows in the message prefix, so the lines below are known
    // to come from this endpoint.
    Link link(
        [](orrim_config_t &config) { orrim_copy_string(config.name, "rx", sizeof config.name); });
    EndpointHarness &receiver = link.receiver;
    const std::vector<Bytes> &fragments = link.packet(3);
    const size_t baseline = receiver.allocator.live_blocks();
    // Noted to show later that a fragment without a block does not advance the window of received
    // packets.
    const uint16_t received_sequence = receiver.endpoint->received_packets->sequence;
    const std::string refusal =
        "[rx] ignoring invalid fragment. could not allocate reassembly buffer\n";

    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    const int allocations = receiver.allocator.allocations();
    receiver.allocator.fail_allocation(1);
    receiver.receive(fragments[1]);
    // One attempt was made and failed, so the refusal comes from the allocator and not from an
    // earlier test.
    EXPECT_EQ(receiver.allocator.allocations(), allocations + 1);
    EXPECT_EQ(log.lines(), (Lines{refusal}));
    std::vector<uint64_t> expected(ORRIM_COUNTER_COUNT, 0);
    expected[ORRIM_COUNTER_FRAGMENTS_INVALID] = 1;
    // Must come before next_ack_state(), whose packet would move the send counters.
    EXPECT_EQ(counters(receiver), expected);
    EXPECT_EQ(entry_of(receiver, 3), nullptr);
    EXPECT_EQ(orrim_sequence_buffer_available(receiver.endpoint->fragment_reassembly, 3), 1);
    EXPECT_EQ(receiver.endpoint->received_packets->sequence, received_sequence);
    const AckState state = next_ack_state(receiver);
    // An ack of 65535 with no bits set is what an endpoint reports that has received nothing, so
    // the refused fragment has left no trace in the acks either.
    EXPECT_EQ(state.ack, 65535);
    EXPECT_EQ(state.ack_bits, 0u);

    // No later fragment of the packet finds a half-made entry to write to.
    receiver.allocator.fail_from_now_on(true);
    log.clear();
    // With the allocator failing throughout, each fragment has to try for a block and be refused
    // by itself. One missing refusal line would mean that a fragment had found an entry.
    link.deliver(3, {0, 2, 1});
    EXPECT_EQ(log.lines(), (Lines{refusal, refusal, refusal}));
    // One from the first attempt and three from this round.
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_INVALID), 4u);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 0u);
    EXPECT_TRUE(receiver.processed.empty());
    EXPECT_EQ(reassembly_blocks(receiver, baseline), 0u);

    receiver.allocator.fail_from_now_on(false);
    // All three are delivered again, since none of the refused ones was remembered.
    link.deliver(3, {1, 0, 2});
    ASSERT_EQ(receiver.processed.size(), 1u);
    EXPECT_EQ(receiver.processed[0].bytes, link.payload(3));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 3u);
    EXPECT_EQ(reassembly_blocks(receiver, baseline), 0u);
}

TEST(EndpointReassembly, LiveBlocksNeverExceedReassemblySlots) {
    // The count is shared by all recording allocators in the program, so the test compares it with
    // its value at the start rather than with 0.
    const int wrong_contexts = RecordingAllocator::wrong_contexts();
    const Adjust four_slots = [](orrim_config_t &config) {
        config.fragment_reassembly_buffer_size = 4;
    };
    {
        // Fragment 0 of each packet in turn: each newer packet takes the slot
        // of the one four behind it.
        Link link(four_slots);
        EndpointHarness &receiver = link.receiver;
        const size_t baseline = receiver.allocator.live_blocks();
        for (uint16_t sequence = 0; sequence < 10; ++sequence) {
            SCOPED_TRACE("packet " + std::to_string(sequence));
            link.deliver(sequence, {0});
            // Grows with the first packets and then stays level: 1, 2, 3, 4, and still 4 for
            // packet 9.
            EXPECT_EQ(reassembly_blocks(receiver, baseline), std::min<size_t>(sequence + 1u, 4u));
        }
    }
    {
        // Every fragment of twenty packets, shuffled.
        Link link(four_slots);
        EndpointHarness &receiver = link.receiver;
        std::vector<Bytes> arrivals;
        for (uint16_t sequence = 0; sequence < 20; ++sequence) {
            // Only creates the datagrams, 20 * 3 = 60 of them. Nothing is delivered until they are
            // shuffled.
            for (const Bytes &fragment : link.packet(sequence)) {
                arrivals.push_back(fragment);
            }
        }
        // A fixed start value and arithmetic written out here give the same order on each run and
        // platform, which the exact maximum expected below relies on. The order std::shuffle
        // produces differs between standard libraries.
        uint32_t state = 12345;
        for (size_t i = arrivals.size() - 1; i > 0; --i) {
            state = state * 1103515245u + 12345u;
            // Swaps each position with one at or before it. The low 8 bits of the state are
            // dropped because in a generator that wraps at a power of two they repeat after short
            // periods.
            std::swap(arrivals[i], arrivals[(state >> 8) % (i + 1)]);
        }
        const size_t baseline = receiver.allocator.live_blocks();
        size_t most = 0;
        for (const Bytes &fragment : arrivals) {
            receiver.receive(fragment);
            // Measured after each fragment, as a peak in the middle would be hidden by the blocks
            // freed later.
            most = std::max(most, reassembly_blocks(receiver, baseline));
        }
        // The shuffle fills every slot at some point, and never more.
        EXPECT_EQ(most, 4u);
        // Shows that some packets do complete. Not all twenty need to, as a late fragment can find
        // its packet already passed over.
        EXPECT_GT(receiver.processed.size(), 0u);
        EXPECT_EQ(receiver.allocator.foreign_frees(), 0);
    }
    // Checked after both links are gone, so the frees made while the endpoints were destroyed are
    // covered as well.
    EXPECT_EQ(RecordingAllocator::wrong_contexts(), wrong_contexts);
}

// Everything a fragment can change, as it stands after a run.
struct Outcome {
    Lines lines;
    std::vector<uint64_t> counters;
    std::vector<std::pair<uint16_t, Bytes>> processed;
    // Kept in slot order, with an empty snapshot for a free slot, so that two runs are compared
    // slot by slot.
    std::vector<EntrySnapshot> entries;  // every reassembly slot
    // The raw keys of the received-packets table, which also show a packet stored in the wrong
    // slot.
    std::vector<uint32_t> received_keys;
    size_t live_blocks = 0;
};

// The bytes of a block that the stored fragments wrote: the rebuilt header
// with fragment 0, each chunk, the last one as long as the packet says.
Bytes written_part(const EntrySnapshot &taken) {
    Bytes written;
    const orrim_fragment_reassembly_data_t &entry = taken.entry;
    // Covers both a free slot and an entry that has no block.
    if (taken.block.empty()) {
        return written;
    }
    // The header length is meaningful only once fragment 0 is stored. The header ends at offset 9,
    // so one of 8 bytes is taken from offsets 1 to 8.
    if (entry.fragment_received[0] != 0) {
        written.assign(taken.block.begin() + kHeaderOffset - entry.packet_header_bytes,
                       taken.block.begin() + kHeaderOffset);
    }
    for (int id = 0; id < entry.num_fragments_total; ++id) {
        if (entry.fragment_received[id] == 0) {
            continue;
        }
        const int start = id * kFragmentSize;
        // The last chunk ends where the packet does: with 250 bytes, fragment 2 covers 200 to 250.
        // packet_bytes is known only after that fragment has been stored, which the test above
        // makes sure of.
        const int end =
            id == entry.num_fragments_total - 1 ? entry.packet_bytes : start + kFragmentSize;
        written.insert(written.end(), taken.block.begin() + kHeaderOffset + start,
                       taken.block.begin() + kHeaderOffset + end);
    }
    return written;
}

// Two entries alike but for where their blocks lie and what the
// allocator left in the bytes not yet written.
bool alike(const EntrySnapshot &a, const EntrySnapshot &b) {
    orrim_fragment_reassembly_data_t first = a.entry;
    orrim_fragment_reassembly_data_t second = b.entry;
    // Has to be checked before the addresses are cleared, or an entry that has a block would match
    // one that has none.
    if ((first.packet_data == nullptr) != (second.packet_data == nullptr)) {
        return false;
    }
    // Two runs get their blocks at different addresses, which says nothing about the state.
    first.packet_data = second.packet_data = nullptr;
    return a.present == b.present && std::memcmp(&first, &second, sizeof first) == 0 &&
           written_part(a) == written_part(b);
}

// Lines are compared only between runs at the same log level.
void expect_same(const Outcome &a, const Outcome &b, bool with_lines) {
    if (with_lines) {
        EXPECT_EQ(a.lines, b.lines);
    }
    EXPECT_EQ(a.counters, b.counters);
    EXPECT_EQ(a.processed, b.processed);
    // This form of std::equal takes both ends and so also fails when the numbers of slots differ.
    EXPECT_TRUE(
        std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(), alike));
    EXPECT_EQ(a.received_keys, b.received_keys);
    EXPECT_EQ(a.live_blocks, b.live_blocks);
}

enum class FragmentPath {
    short_path,  // errors captured: later fragments take the short path
    limit_off,   // the same, with the short path's limit set to 0 by hand
    debug,       // debug messages captured, which the short path never prints
};

// Runs `script` on a fresh link whose two ends `adjust` configures.
Outcome run_fragments(const std::function<void(Link &)> &script, FragmentPath path,
                      const Adjust &adjust) {
    // Both ends get the same settings, as a larger fragment count is of use only if the sender
    // produces it and the receiver accepts it.
    Link link(adjust, adjust);
    EndpointHarness &receiver = link.receiver;
    if (path == FragmentPath::limit_off) {
        // Set before the script runs, so that no fragment of this run takes the short path.
        receiver.endpoint->internal.fragment_fast_limit = 0;
    }
    Outcome outcome;
    {
        // Picks the log level that belongs to the path, since the level is what keeps the debug
        // run off the short path.
        LogCapture log(path == FragmentPath::debug ? ORRIM_LOG_LEVEL_DEBUG : ORRIM_LOG_LEVEL_ERROR);
        script(link);
        // Taken inside the block, while the capture still exists.
        outcome.lines = log.lines();
    }
    outcome.counters = counters(receiver);
    for (const auto &payload : receiver.processed) {
        outcome.processed.emplace_back(payload.sequence, payload.bytes);
    }
    const orrim_sequence_buffer_t *reassembly = receiver.endpoint->fragment_reassembly;
    for (int slot = 0; slot < reassembly->num_entries; ++slot) {
        const uint32_t key = reassembly->entry_sequence[slot];
        // A free slot holds the empty marker, not a sequence, and must not be cut down to 16 bits
        // and looked up.
        outcome.entries.push_back(key == ORRIM_SEQUENCE_BUFFER_EMPTY
                                      ? EntrySnapshot{}
                                      : snapshot(receiver, static_cast<uint16_t>(key)));
    }
    const orrim_sequence_buffer_t *received = receiver.endpoint->received_packets;
    outcome.received_keys.assign(received->entry_sequence,
                                 received->entry_sequence + received->num_entries);
    outcome.live_blocks = receiver.allocator.live_blocks();
    return outcome;
}

// The short path against the full tests, which a run at debug level takes
// for every fragment, and against a run with the short path's limit at 0,
// whose error messages it must print alike.
TEST(EndpointReassembly, ShortPathAgreesWithTheFullTests) {
    struct Script {
        const char *name;
        std::function<void(Link &)> run;
        // Left empty by most scripts, which then run with the small default configuration.
        Adjust adjust = {};
    };
    // 256 * 100 = 25600 bytes, so that neither limit stops the largest script.
    const Adjust most_fragments = [](orrim_config_t &config) {
        config.max_fragments = 256;
        config.max_packet_size = 256 * kFragmentSize;
    };
    const Script scripts[] = {
        {"in order",
         [](Link &link) {
             link.deliver(0, {0, 1, 2});
         }},
        {"reversed",
         [](Link &link) {
             link.deliver(0, {2, 1, 0});
         }},
        {"later fragments first",
         [](Link &link) {
             link.deliver(0, {1, 2, 0});
         }},
        {"duplicates",
         [](Link &link) {
             // The second 2 is a different case from the other repeats: the packet was completed
             // by the first one, so no entry is left to recognise it by.
             link.deliver(0, {0, 1, 1, 0, 2, 2});
         }},
        {"sixteen fragments shuffled",
         [](Link &link) {
             // Asked for first so that packet 0 has 16 fragments. deliver() alone would create it
             // with three.
             link.packet(0, 1600);
             link.deliver(0, {5, 0, 15, 3, 1, 14, 2, 4, 6, 13, 7, 9, 8, 12, 10, 11});
         }},
        {"two packets interleaved",
         [](Link &link) {
             link.deliver(0, {0});
             link.deliver(1, {0});
             link.deliver(0, {1});
             link.deliver(1, {2});
             link.deliver(0, {2});
             link.deliver(1, {1});
         }},
        {"a fragment of a received packet",
         [](Link &link) {
             link.deliver(0, {0, 1, 2, 1});
         }},
        {"a count that differs",
         [](Link &link) {
             link.deliver(0, {0});
             // Comes while the entry expects 3 fragments, and the genuine ones that follow must
             // still complete the packet.
             link.receiver.receive(forged_fragment(0, 1, 4, kFragmentSize));
             link.deliver(0, {1, 2});
         }},
        {"a count beyond max_fragments",
         [](Link &link) {
             // Sent once before packet 0 has an entry and once after, since only later fragments
             // have an entry for the short path to work with.
             link.receiver.receive(forged_fragment(0, 1, 17, kFragmentSize));
             link.deliver(0, {1});
             link.receiver.receive(forged_fragment(0, 2, 17, kFragmentSize));
         }},
        {"chunks of the wrong size",
         [](Link &link) {
             link.deliver(0, {0});
             // 99 and 101 bytes for a middle fragment, which has to be 100, and then 101 for the
             // last one, which may be shorter but not longer.
             link.receiver.receive(forged_fragment(0, 1, 3, kFragmentSize - 1));
             link.receiver.receive(forged_fragment(0, 1, 3, kFragmentSize + 1));
             link.receiver.receive(forged_fragment(0, 2, 3, kFragmentSize + 1));
             link.deliver(0, {2, 1});
         }},
        {"an empty last chunk",
         [](Link &link) {
             // Here the empty chunk opens the entry, while a later script sends it to an entry
             // that already holds the other two.
             link.receiver.receive(forged_fragment(0, 2, 3, 0));
             link.deliver(0, {1, 0});
         }},
        {"a header cut short",
         [](Link &link) {
             link.deliver(0, {0});
             // The entry is already open, so the cut datagram meets the path meant for later
             // fragments.
             const Bytes fragment = link.packet(0)[1];
             link.receiver.receive(Bytes(
                 fragment.begin(), fragment.begin() + orrim_test::wire_model::kFragmentCountAt));
             link.deliver(0, {1, 2});
         }},
        {"a newer packet in the same slot",
         [](Link &link) {
             link.deliver(0, {0, 1});
             // Takes slot 0 from packet 0, which had two of its three fragments. The fragment 2
             // that follows comes too late, and packet 64 must still complete.
             link.deliver(64, {1});
             link.deliver(0, {2});
             link.deliver(64, {0, 2});
         }},
        {"a reassembled packet refused",
         [](Link &link) {
             link.receiver.process_result = 0;
             // Refusing the packet leaves it unmarked, so the same fragments in a new order have
             // to be accepted from the start.
             link.deliver(0, {0, 2, 1});
             link.receiver.process_result = 1;
             link.deliver(0, {1, 2, 0});
         }},
        {"a regular packet of the same sequence",
         [](Link &link) {
             link.deliver(0, {0});
             // Marks sequence 0 as received while its entry is still open. The two fragments that
             // follow find both an entry and a received packet.
             link.receiver.receive(orrim_test::regular_datagram(0, 0, 0, Bytes(10)));
             link.deliver(0, {1, 2});
         }},
        {"an empty last chunk after the others",
         [](Link &link) {
             link.deliver(0, {0, 1});
             link.receiver.receive(forged_fragment(0, 2, 3, 0));
         }},
        {"256 fragments",
         [](Link &link) {
             // One byte below the maximum, so the last fragment has 99 bytes and the payload
             // 25599.
             link.packet(0, 256 * kFragmentSize - 1);
             for (int i = 0; i < 256; ++i) {
                 // The ids run 0, 97, 194, 35 and so on, and each of the 256 comes up once.
                 link.deliver(0, {i * 97 % 256});  // 97 and 256 share no factor
             }
         },
         most_fragments},
        {"a reset from the completing packet's callback",
         [](Link &link) {
             link.receiver.on_process = [&link](const orrim_test::Captured &) {
                 link.receiver.on_process = nullptr;
                 orrim_endpoint_reset(link.receiver.endpoint);
             };
             // Packet 1 is left incomplete, so that the reset in packet 0's callback happens with
             // another entry open. The deliveries after it show how each path carries on from the
             // emptied state.
             link.deliver(1, {0, 2});
             link.deliver(0, {0, 1, 2});
             link.deliver(1, {1});
             link.deliver(2, {0, 1, 2});
         }},
        {"a fragment received in the completing packet's callback",
         [](Link &link) {
             // Opens packet 1 so that the fragment delivered from the callback is a later one,
             // received while the receive of packet 0's last fragment is still under way.
             link.deliver(1, {0});
             link.receiver.on_process = [&link](const orrim_test::Captured &) {
                 link.receiver.on_process = nullptr;
                 link.deliver(1, {1});
             };
             link.deliver(0, {0, 2, 1});
             link.deliver(1, {2});
         }},
    };
    for (const Script &script : scripts) {
        SCOPED_TRACE(script.name);
        const Outcome short_path =
            run_fragments(script.run, FragmentPath::short_path, script.adjust);
        // Both runs capture errors only, so their messages must match line for line.
        expect_same(short_path, run_fragments(script.run, FragmentPath::limit_off, script.adjust),
                    true);
        // The debug run prints more lines than the others, so only counters, payloads and tables
        // are compared.
        expect_same(short_path, run_fragments(script.run, FragmentPath::debug, script.adjust),
                    false);
    }
}

// Where a mask and a modulo give different slots, a path that took the
// mask on a table of another size would store the later fragments of a
// packet already received.
TEST(EndpointReassembly, FragmentsOfAReceivedPacketAreIgnoredOnEveryTableShape) {
    // For a table of 100, sequence 4 belongs in slot 4, but 4 & 99 is 0. For 48, sequence 50
    // belongs in slot 2, but 50 & 47 is 34. For 16 received slots under 64 reassembly slots, 20
    // belongs in slot 4, while the larger table's mask gives 20.
    const struct {
        const char *name;
        Adjust adjust;
        uint16_t sequence;
    } cases[] = {
        {"default sizes, sequence 64", {}, 64},
        {"default sizes, sequence 65535", {}, 65535},
        {"received of 100, sequence 4",
         [](orrim_config_t &c) { c.received_packets_buffer_size = 100; }, 4},
        {"received of 16 under reassembly of 64, sequence 20",
         [](orrim_config_t &c) { c.received_packets_buffer_size = 16; }, 20},
        {"reassembly of 48, sequence 50",
         [](orrim_config_t &c) { c.fragment_reassembly_buffer_size = 48; }, 50},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Link link(c.adjust);
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        link.deliver(c.sequence, {0});
        // A regular packet with the same sequence marks it as received while the entry opened by
        // fragment 0 is still there.
        link.receiver.receive(orrim_test::regular_datagram(c.sequence, 0, 0, Bytes(10)));
        link.deliver(c.sequence, {1, 2});
        // The one processed packet is the regular one. The fragments must not add a second packet
        // with the same sequence.
        EXPECT_EQ(link.receiver.processed.size(), 1u);
        // Only fragment 0 counts, as it came before the packet was received.
        EXPECT_EQ(link.receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 1u);
        // Such fragments are ignored with a debug message, not reported as errors.
        EXPECT_TRUE(log.lines().empty());
    }
}

// On either path the completing fragment counts after its packet, as the
// process callback sees the counters.
TEST(EndpointReassembly, CompletingFragmentCountsAfterItsPacket) {
    // The level selects the path: the short one when only errors are captured, the full tests at
    // debug level.
    for (const int level : {ORRIM_LOG_LEVEL_ERROR, ORRIM_LOG_LEVEL_DEBUG}) {
        SCOPED_TRACE("log level " + std::to_string(level));
        // The list outlives a pass of this loop, so without clearing it the second pass would find
        // two probes.
        probes().clear();
        Link link(
            [](orrim_config_t &config) { config.process_packet_function = &probing_process; });
        LogCapture log(level);
        link.deliver(0, {0, 1, 2});
        ASSERT_EQ(probes().size(), 1u);
        EXPECT_EQ(probes()[0].packets_received, 1u);
        EXPECT_EQ(probes()[0].fragments_received, 2u);
        EXPECT_EQ(link.receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 3u);
    }
}

// ---------------------------------------------------------------------------
// The reassembly entry on its own
// ---------------------------------------------------------------------------

struct FreeCall {
    void *context;
    void *block;
};

std::vector<FreeCall> &free_calls() {
    static std::vector<FreeCall> calls;
    return calls;
}

// Only records the call and releases nothing, so a test can hand over a block that did not come
// from an allocator.
void recording_free(void *context, void *block) { free_calls().push_back({context, block}); }

TEST(FragmentReassemblyCleanup, UnusedEntryFreesNothing) {
    free_calls().clear();
    orrim_fragment_reassembly_data_t entry;
    // Filled with memset so that padding is zero as well, since the comparison at the end covers
    // every byte of the struct.
    std::memset(&entry, 0, sizeof entry);
    // Only its address matters, as a value that has to reach the free function unchanged.
    int context = 0;
    orrim_fragment_reassembly_data_cleanup(&entry, &context, &recording_free);
    EXPECT_TRUE(free_calls().empty());
    orrim_fragment_reassembly_data_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&entry, &zero, sizeof entry), 0);
}

TEST(FragmentReassemblyCleanup, FreesTheBlockOnceAndTouchesNothingElse) {
    free_calls().clear();
    uint8_t block[16] = {};
    int context = 0;
    orrim_fragment_reassembly_data_t entry;
    // A fill other than zero makes it visible if the clean-up clears a field it should leave
    // alone, including those not set below.
    std::memset(&entry, 0x5A, sizeof entry);
    entry.sequence = 1234;
    entry.num_fragments_received = 2;
    entry.num_fragments_total = 3;
    entry.packet_data = block;
    entry.packet_bytes = 250;
    entry.packet_header_bytes = 8;
    orrim_fragment_reassembly_data_t expected = entry;
    // Clearing the pointer is the one change allowed. It is also what makes the second clean-up
    // below do nothing.
    expected.packet_data = nullptr;

    orrim_fragment_reassembly_data_cleanup(&entry, &context, &recording_free);
    ASSERT_EQ(free_calls().size(), 1u);
    EXPECT_EQ(free_calls()[0].context, &context);
    EXPECT_EQ(free_calls()[0].block, block);
    EXPECT_EQ(std::memcmp(&entry, &expected, sizeof entry), 0);

    orrim_fragment_reassembly_data_cleanup(&entry, &context, &recording_free);
    // Still 1, so the block is not freed twice.
    EXPECT_EQ(free_calls().size(), 1u);
    EXPECT_EQ(std::memcmp(&entry, &expected, sizeof entry), 0);
}

constexpr int kStoreFragmentSize = 16;
// Bytes that still hold this value count as not written.
constexpr uint8_t kUntouched = 0xAA;

// An entry of `total` fragments of 16 bytes over a block of sentinel bytes.
class StoreTarget {
public:
    // The block has the size the endpoint would allocate, 9 + 3 * 16 = 57 bytes for three
    // fragments, so a bounds test based on the fragment count matches the real buffer.
    explicit StoreTarget(int total)
        : block(static_cast<size_t>(kHeaderOffset + total * kStoreFragmentSize), kUntouched) {
        std::memset(&entry, 0, sizeof entry);
        entry.sequence = 0;
        entry.num_fragments_total = total;
        entry.packet_data = block.data();
        // No length comes out as -7 in these tests, so finding it afterwards shows that the field
        // was not written.
        entry.packet_bytes = -7;
        entry.packet_header_bytes = -7;
    }
    // Copying is ruled out because the entry points into this object's own block, and a copy's
    // entry would still point into the original.
    StoreTarget(const StoreTarget &) = delete;
    StoreTarget &operator=(const StoreTarget &) = delete;

    // Passes `fragment_bytes` on without comparing it with the size of `data`, so that a test can
    // claim a length that is negative or too large.
    void store(uint16_t sequence, uint16_t ack, uint32_t ack_bits, int fragment_id,
               const Bytes &data, int fragment_bytes) {
        orrim_store_fragment_data(&entry, sequence, ack, ack_bits, fragment_id, kStoreFragmentSize,
                                  data.data(), fragment_bytes);
    }
    // Stores all of `data` but for one trailing byte that must not be
    // copied; the trailing byte also keeps an empty fragment's pointer valid.
    void store(int fragment_id, const Bytes &data) {
        // Sequence 0, ack 65535 and no ack bits give an 8-byte header, the one that the tests put
        // in front of fragment 0.
        store(0, 65535, 0, fragment_id, concat(data, {0x77}), static_cast<int>(data.size()));
    }
    // `begin` and `end` count from the start of the block, and `end` is not included.
    Bytes range(size_t begin, size_t end) const {
        return Bytes(block.begin() + static_cast<std::ptrdiff_t>(begin),
                     block.begin() + static_cast<std::ptrdiff_t>(end));
    }
    Bytes untouched(size_t bytes) const { return Bytes(bytes, kUntouched); }

    orrim_fragment_reassembly_data_t entry{};
    Bytes block;
};

TEST(StoreFragmentData, FragmentZeroRebuildsTheHeaderAgainstOffsetNine) {
    struct HeaderCase {
        uint16_t sequence;
        uint16_t ack;
        uint32_t ack_bits;
        Bytes header;
    };
    // The headers are 4, 5, 7, 8 and 9 bytes long, so their first byte moves from offset 5 down to
    // offset 0 while the payload stays at offset 9.
    const HeaderCase cases[] = {
        {1000, 998, 0xFFFFFFFF, {0x20, 0xE8, 0x03, 0x02}},
        {256, 0, 0xFFFFFFFF, {0x00, 0x00, 0x01, 0x00, 0x00}},
        {0x1234, 0x0F00, 0xFFF0FFFE, {0x0A, 0x34, 0x12, 0x00, 0x0F, 0xFE, 0xF0}},
        {0, 65535, 0, {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {5, 300, 0x12345678, {0x1E, 0x05, 0x00, 0x2C, 0x01, 0x78, 0x56, 0x34, 0x12}},
    };
    for (const HeaderCase &header_case : cases) {
        const size_t length = header_case.header.size();
        SCOPED_TRACE("header of " + std::to_string(length) + " bytes");
        StoreTarget target(2);
        // The header is written from the values, not copied from the data.
        const Bytes chunk = pattern(kStoreFragmentSize, 1);
        // Filler stands where the header would be in the data. The store has to skip exactly as
        // many bytes as the header it writes, or filler would end up in the chunk or part of the
        // chunk would be lost.
        const Bytes data = concat(Bytes(length, 0xEE), chunk);
        LogCapture log;
        target.store(header_case.sequence, header_case.ack, header_case.ack_bits, 0, data,
                     static_cast<int>(data.size()));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(target.entry.packet_header_bytes, static_cast<int>(length));
        // Fragment 0 of two is not the last, so the packet's length is not known yet.
        EXPECT_EQ(target.entry.packet_bytes, -7);
        // For the 9-byte header this range is empty, as the header then fills all the room in
        // front of the payload.
        EXPECT_EQ(target.range(0, kHeaderOffset - length),
                  target.untouched(kHeaderOffset - length));
        EXPECT_EQ(target.range(kHeaderOffset - length, kHeaderOffset), header_case.header);
        EXPECT_EQ(target.range(kHeaderOffset, kHeaderOffset + kStoreFragmentSize), chunk);
        // The room of the second fragment must stay untouched by the first.
        EXPECT_EQ(target.range(kHeaderOffset + kStoreFragmentSize, target.block.size()),
                  target.untouched(kStoreFragmentSize));
    }
}

TEST(StoreFragmentData, FragmentLandsAtItsOffsetAndTheLastSetsPacketBytes) {
    struct Placement {
        const char *name;
        int total;
        int fragment_id;
        int chunk_bytes;
        int packet_bytes;  // -7: left alone
    };
    // The last fragment gives the length as id * 16 plus its own bytes: 2 * 16 + 7 = 39, 48 when
    // full and 32 when empty. An only fragment is first and last at once, and its 8 header bytes
    // are not counted, which leaves 5.
    const Placement placements[] = {
        {"middle fragment", 3, 1, 16, -7},    {"short last fragment", 3, 2, 7, 39},
        {"full last fragment", 3, 2, 16, 48}, {"empty last fragment", 3, 2, 0, 32},
        {"only fragment", 1, 0, 5, 5},
    };
    const Bytes header = {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    for (const Placement &placement : placements) {
        SCOPED_TRACE(placement.name);
        StoreTarget target(placement.total);
        const Bytes chunk = pattern(static_cast<size_t>(placement.chunk_bytes), 2);
        LogCapture log;
        target.store(placement.fragment_id,
                     placement.fragment_id == 0 ? concat(header, chunk) : chunk);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(target.entry.packet_bytes, placement.packet_bytes);

        // Fragment 1 starts at 9 + 16 = 25, whatever the length of the header in front of fragment
        // 0.
        const size_t begin =
            static_cast<size_t>(kHeaderOffset + placement.fragment_id * kStoreFragmentSize);
        const size_t end = begin + chunk.size();
        // Only fragment 0 also writes in front of its chunk, here from offset 9 - 8 = 1. For the
        // others the untouched part reaches right up to the chunk.
        const size_t header_begin =
            placement.fragment_id == 0 ? kHeaderOffset - header.size() : begin;
        EXPECT_EQ(target.range(0, header_begin), target.untouched(header_begin));
        EXPECT_EQ(target.range(begin, end), chunk);
        EXPECT_EQ(target.range(end, target.block.size()),
                  target.untouched(target.block.size() - end));
    }
}

TEST(StoreFragmentData, FragmentThatDoesNotFitCopiesNothing) {
    struct Misfit {
        const char *name;
        int fragment_id;
        int fragment_bytes;
        std::string message;
        int packet_bytes;  // -7: left alone
    };
    // Three fragments of 16 bytes: the block holds 9 + 48 = 57 bytes.
    const Misfit misfits[] = {
        {"last fragment past the block", 2, 17,
         "[orrim] invalid fragment size 17 (would write past 58/57)\n", 49},
        {"negative length", 1, -1, "[orrim] invalid fragment size -1 (would write past 24/57)\n",
         -7},
        {"negative length of the last fragment", 2, -3,
         "[orrim] invalid fragment size -3 (would write past 38/57)\n", 29},
        {"id past the count", 3, 5, "[orrim] invalid fragment size 5 (would write past 62/57)\n",
         -7},
        {"negative id", -1, 5,
         "[orrim] invalid fragment size 5 (would write past 18446744073709551614/57)\n", -7},
    };
    for (const Misfit &misfit : misfits) {
        // The message belongs to the debug level only, but the copy has to be refused at both
        // levels.
        for (int level : {ORRIM_LOG_LEVEL_ERROR, ORRIM_LOG_LEVEL_DEBUG}) {
            SCOPED_TRACE(std::string(misfit.name) + " at log level " + std::to_string(level));
            StoreTarget target(3);
            // 32 bytes are more than the largest length claimed, 17, so the source is never the
            // limit.
            const Bytes data = pattern(32, 3);
            LogCapture log(level);
            target.store(0, 65535, 0, misfit.fragment_id, data, misfit.fragment_bytes);
            EXPECT_EQ(log.lines(),
                      level >= ORRIM_LOG_LEVEL_DEBUG ? Lines{misfit.message} : Lines{});
            EXPECT_EQ(target.block, target.untouched(target.block.size()));
            EXPECT_EQ(target.entry.packet_bytes, misfit.packet_bytes);
            EXPECT_EQ(target.entry.packet_header_bytes, -7);
        }
    }
}

TEST(StoreFragmentData, EntryWithoutBlockIsLeftAlone) {
    StoreTarget target(3);
    // The vector still owns the memory, so taking the pointer away leaks nothing.
    target.entry.packet_data = nullptr;
    orrim_fragment_reassembly_data_t before;
    std::memcpy(&before, &target.entry, sizeof before);
    const Bytes header = {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    // Fragment 0 would set the header length and fragment 2 the packet length, so the three calls
    // cover each field that a store can write. None of them may change without a block.
    target.store(0, concat(header, pattern(kStoreFragmentSize, 4)));
    target.store(1, pattern(kStoreFragmentSize, 5));
    target.store(2, pattern(7, 6));
    EXPECT_EQ(std::memcmp(&target.entry, &before, sizeof before), 0);
}

}  // namespace
