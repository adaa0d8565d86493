// Receiving: the size tests, invalid, stale and duplicate packets, the
// process callback, the received-packets entry, the acknowledgement walk and
// the RTT samples it takes.

#include <gtest/gtest.h>

#include <orrim.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/log_capture.h"
#include "support/wire_model.h"

namespace {

using orrim_test::Bytes;
using orrim_test::EndpointHarness;
using orrim_test::LogCapture;
using orrim_test::regular_datagram;

using Lines = std::vector<std::string>;

// The term i / 256 shifts the pattern by one for each further 256 bytes, so chunks that lie 256
// bytes apart still differ: byte 0 is 0 and byte 256 is 9472 + 1, which masks to 1. A payload put
// together from the wrong offsets therefore fails a comparison.
Bytes payload_of(int bytes) {
    Bytes payload(static_cast<size_t>(bytes));
    for (int i = 0; i < bytes; ++i) {
        payload[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 37 + i / 256) & 0xFF);
    }
    return payload;
}

// A datagram from a peer that has received nothing: it acknowledges nothing.
Bytes plain_datagram(uint16_t sequence, int payload_bytes = 4) {
    // Bit 0 of the ack bits stands for the ack itself, so with bits of 0 not even sequence 65535
    // is acknowledged. Tests that are not about acknowledgements use this to leave the sent
    // packets alone.
    return regular_datagram(sequence, 65535, 0, payload_of(payload_bytes));
}

// The callers here dereference the result at once, so ask only for a sequence that was sent and
// still holds its slot in the table.
const orrim_sent_packet_data_t *sent_entry(const EndpointHarness &harness, uint16_t sequence) {
    return static_cast<const orrim_sent_packet_data_t *>(
        orrim_sequence_buffer_find(harness.endpoint->sent_packets, sequence));
}

bool was_received(const EndpointHarness &harness, uint16_t sequence) {
    return orrim_sequence_buffer_exists(harness.endpoint->received_packets, sequence) != 0;
}

// Every counter is 0 except those listed.
void expect_counters(const EndpointHarness &harness,
                     const std::vector<std::pair<int, uint64_t>> &nonzero) {
    // Walking the whole counter range, not just the listed pairs, also catches a counter that
    // moved when it should not have. Counters add up over the life of the endpoint, so a test that
    // used sequences has to list its sent packets too.
    for (int counter = 0; counter < ORRIM_COUNTER_COUNT; ++counter) {
        uint64_t expected = 0;
        for (const auto &[index, value] : nonzero) {
            if (index == counter) {
                expected = value;
            }
        }
        EXPECT_EQ(harness.counter(counter), expected) << "counter " << counter;
    }
}

// The elapsed time is narrowed to float before the multiplication. Tests compare the result with
// exact equality, so changing the order or the type of these steps could change the last bit and
// fail them.
float rtt_sample(double elapsed) { return static_cast<float>(elapsed) * 1000.0f; }

// The limit is 100 + 14 bytes, so 115 is the shortest length refused by the first size test. That
// test runs before the datagram is taken as regular or fragment, hence both kinds must give the
// same message and counter.
TEST(EndpointReceive, OversizedDatagramIsRefusedBeforeDispatch) {
    struct Case {
        const char *name;
        Bytes datagram;
    };
    // A fragment datagram of the same length: the fragment header of packet
    // 0, fragment 0 of 1, then zeros.
    Bytes fragment_like(115, 0);
    orrim_test::wire_model::write_fragment_header(fragment_like.data(), 0, 0, 1);
    // The regular case relies on an 8-byte packet header, so 107 payload bytes make 115. The size
    // assertion in the loop guards that sum.
    const Case cases[] = {
        {"regular", plain_datagram(5, 115 - 8)},
        {"fragment", fragment_like},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.datagram.size(), 115u);
        EndpointHarness harness([](orrim_config_t &config) { config.max_packet_size = 100; });
        // Taken after the harness is built, so that the endpoint's own setup is not counted and
        // the later comparison shows that a refusal allocates nothing.
        const int allocations = harness.allocator.allocations();
        {
            // The first capture has to end before the second begins, as the same datagram is
            // offered at two log levels. This is why the counter below stands at 2.
            LogCapture log(ORRIM_LOG_LEVEL_ERROR);
            harness.receive(c.datagram);
            EXPECT_TRUE(log.lines().empty()) << "the refusal is a debug message";
        }
        {
            LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
            harness.receive(c.datagram);
            // The message can give only a lower bound: 115 bytes less the largest overhead of 14
            // leaves 101.
            EXPECT_EQ(log.lines(), Lines{"[endpoint] packet too large to receive. packet is at "
                                         "least 101 bytes, maximum is 100\n"});
        }
        // A datagram stopped here is not counted as received, unlike one stopped later by the
        // payload limit.
        expect_counters(harness, {{ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE, 2}});
        EXPECT_TRUE(harness.processed.empty());
        EXPECT_EQ(harness.allocator.allocations(), allocations);
        // The table's sequence is one past the newest recorded packet, so 0 on a new endpoint
        // means that nothing was recorded.
        EXPECT_EQ(harness.endpoint->received_packets->sequence, 0);
    }
}

// max_packet_size + 14 bytes is the longest datagram a sender produces:
// fragment 0 of a one-fragment packet with a 9-byte packet header and a full
// chunk. It passes, and so does a regular datagram of that length, which is
// then stopped by the payload limit instead.
TEST(EndpointReceive, DatagramOfMaxPlus14PassesSizeTest) {
    const auto small = [](orrim_config_t &config) {
        config.max_packet_size = 100;
        // The fragment size has to equal the packet limit, so that a 100-byte payload is one full
        // chunk and not split further.
        config.fragment_size = 100;
    };
    uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
    // Sequence 5 with ack 300 forces the long form: 5 - 300 wraps to 65241, too far for a one-byte
    // ack, and no byte of 0x12345678 is 0xFF. The 9 bytes here and the 5 of the fragment header
    // give the 14 above the limit.
    ASSERT_EQ(orrim_write_packet_header(header, 5, 300, 0x12345678), 9);
    const Bytes payload = payload_of(100);
    {
        SCOPED_TRACE("fragment");
        const Bytes fragment =
            orrim_test::wire_model::fragment_datagram(5, 0, 1, payload, 300, 0x12345678);
        ASSERT_EQ(fragment.size(), 114u);
        EndpointHarness harness(small);
        harness.receive(fragment);
        ASSERT_EQ(harness.processed.size(), 1u);
        EXPECT_EQ(harness.processed[0].bytes, payload);
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE), 0u);
    }
    {
        SCOPED_TRACE("regular");
        // 9 header bytes and 105 payload bytes reach the same 114 as the fragment, so only the
        // kind of datagram differs between the two blocks.
        const Bytes datagram = regular_datagram(5, 300, 0x12345678, payload_of(105));
        ASSERT_EQ(datagram.size(), 114u);
        EndpointHarness harness(small);
        LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
        harness.receive(datagram);
        // By now the header has been read, so the message gives the exact payload size in place of
        // a lower bound.
        EXPECT_EQ(log.lines(), Lines{"[endpoint] packet too large to receive. packet is at 105 "
                                     "bytes, maximum is 100\n"});
        expect_counters(harness, {{ORRIM_COUNTER_PACKETS_RECEIVED, 1},
                                  {ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE, 1}});
    }
}

// The two sides of the limit: 100 payload bytes are processed, 101 are refused. The capture is at
// error level, so this refusal is louder than the one made on the whole datagram, which shows only
// at debug level.
TEST(EndpointReceive, PayloadLimit) {
    EndpointHarness harness([](orrim_config_t &config) { config.max_packet_size = 100; });
    harness.receive(plain_datagram(5, 100));
    ASSERT_EQ(harness.processed.size(), 1u);
    EXPECT_EQ(harness.processed[0].bytes, payload_of(100));

    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    harness.receive(plain_datagram(6, 101));
    EXPECT_EQ(log.lines(), Lines{"[endpoint] packet too large to receive. packet is at 101 bytes, "
                                 "maximum is 100\n"});
    EXPECT_EQ(harness.processed.size(), 1u);
    EXPECT_FALSE(was_received(harness, 6));
    // Both datagrams count as received, because the payload limit is tested after that counter
    // moves.
    expect_counters(harness, {{ORRIM_COUNTER_PACKETS_RECEIVED, 2},
                              {ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE, 1}});
}

// Datagrams whose header cannot be read, the empty and negative ones
// included: the reader's reason comes first, then the endpoint's own line.
TEST(EndpointReceive, InvalidHeader) {
    // Says which pointer goes with the length, since a null pointer, an empty block and real bytes
    // reach the endpoint by different calls below.
    enum class Source { bytes, null_pointer, empty_block };
    struct Case {
        const char *name;
        Bytes bytes;
        Source source;
        int length;  // used for the null pointer and the empty block
        std::string reason;
    };
    const std::string too_small = "[endpoint] packet too small for packet header ";
    // The number in brackets tells at which point the reader ran out of bytes. Each truncated case
    // is one byte short of what its prefix byte asks for: 0x3E announces a one-byte ack and four
    // bytes of ack bits, 8 bytes in all, and only 7 are given.
    const Case cases[] = {
        {"two bytes", {0x00, 0x01}, Source::bytes, 0, too_small + "(1)\n"},
        {"one-byte ack cut off", {0x20, 0x01, 0x00}, Source::bytes, 0, too_small + "(2)\n"},
        {"two-byte ack cut off", {0x00, 0x01, 0x00, 0x00}, Source::bytes, 0, too_small + "(3)\n"},
        {"ack bits cut off",
         {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
         Source::bytes,
         0,
         too_small + "(4)\n"},
        {"empty, null pointer", {}, Source::null_pointer, 0, too_small + "(1)\n"},
        {"empty, zero-length block", {}, Source::empty_block, 0, too_small + "(1)\n"},
        {"negative length", {}, Source::empty_block, -3, too_small + "(1)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EndpointHarness harness;
        // A block of no bytes, so that a sanitizer sees any read of it.
        const std::unique_ptr<uint8_t[]> empty = std::make_unique<uint8_t[]>(0);
        LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
        switch (c.source) {
            case Source::bytes:
                harness.receive(c.bytes);
                break;
            case Source::null_pointer:
                orrim_endpoint_receive_packet(harness.endpoint, nullptr, c.length);
                break;
            case Source::empty_block:
                orrim_endpoint_receive_packet(harness.endpoint, empty.get(), c.length);
                break;
        }
        // The order is part of the check: the line from the header reader has to come before the
        // endpoint's own.
        EXPECT_EQ(log.lines(),
                  (Lines{c.reason,
                         "[endpoint] ignoring invalid packet. could not read packet header\n"}));
        // An unreadable datagram still counts as received, so the received and invalid counters
        // move together.
        expect_counters(harness,
                        {{ORRIM_COUNTER_PACKETS_RECEIVED, 1}, {ORRIM_COUNTER_PACKETS_INVALID, 1}});
        EXPECT_TRUE(harness.processed.empty());
    }
}

// With 256 received-packet entries the window reaches back 256 sequences
// from the buffer's sequence, across the wrap too.
TEST(EndpointReceive, StaleBoundary) {
    struct Case {
        uint16_t newest;
        uint16_t candidate;
        bool stale;
    };
    // After 299 the buffer's sequence is 300, and 300 - 256 = 44 is the oldest one accepted. After
    // 99 it is 100, and 100 - 256 wraps to 65380. Each pair tests the last accepted sequence and
    // the one just before it.
    const Case cases[] = {
        {299, 44, false},
        {299, 43, true},
        {99, 65380, false},
        {99, 65379, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.newest) + " then " + std::to_string(c.candidate));
        EndpointHarness harness;
        harness.receive(plain_datagram(c.newest));
        // The window is measured from this value, one past the newest, so the cases mean nothing
        // if it is off.
        ASSERT_EQ(harness.endpoint->received_packets->sequence, c.newest + 1);
        LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
        harness.receive(plain_datagram(c.candidate));
        if (c.stale) {
            EXPECT_EQ(log.lines(), Lines{"[endpoint] ignoring stale packet " +
                                         std::to_string(c.candidate) + "\n"});
            // The one processed packet is the newest, sent to set the window; the stale one did
            // not reach the callback.
            EXPECT_EQ(harness.processed.size(), 1u);
            EXPECT_FALSE(was_received(harness, c.candidate));
            expect_counters(
                harness, {{ORRIM_COUNTER_PACKETS_RECEIVED, 2}, {ORRIM_COUNTER_PACKETS_STALE, 1}});
        } else {
            ASSERT_EQ(harness.processed.size(), 2u);
            EXPECT_EQ(harness.processed[1].sequence, c.candidate);
            EXPECT_TRUE(was_received(harness, c.candidate));
            expect_counters(harness, {{ORRIM_COUNTER_PACKETS_RECEIVED, 2}});
        }
    }
}

TEST(EndpointReceive, DuplicateIsProcessedOnce) {
    EndpointHarness harness;
    const Bytes datagram = plain_datagram(5);
    harness.receive(datagram);
    // The capture starts after the first copy, so the log holds only what the second one causes.
    LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
    harness.receive(datagram);
    EXPECT_EQ(log.lines(), Lines{"[endpoint] ignoring duplicate packet 5\n"});
    EXPECT_EQ(harness.processed.size(), 1u);
    expect_counters(harness,
                    {{ORRIM_COUNTER_PACKETS_RECEIVED, 2}, {ORRIM_COUNTER_PACKETS_DUPLICATE, 1}});
}

// The process callback sees the configured context and id, the sequence, and
// the payload in place inside the caller's datagram.
struct ProcessCall {
    void *context;
    uint64_t id;
    uint16_t sequence;
    // Points into the datagram given to the endpoint and is not a copy, so it may be used only
    // while that buffer is alive.
    const uint8_t *data;
    int bytes;
};

// The callback is a plain function pointer and cannot capture a test's local variables, so the
// calls go to one static list. It outlives the test, which is why the test empties it both before
// and after use.
std::vector<ProcessCall> &process_calls() {
    static std::vector<ProcessCall> calls;
    return calls;
}

int record_process_call(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                        int bytes) {
    process_calls().push_back({context, id, sequence, data, bytes});
    // A nonzero result accepts the packet; 0 would make the endpoint treat it as refused.
    return 1;
}

TEST(EndpointReceive, ProcessCallbackArguments) {
    process_calls().clear();
    EndpointHarness harness([](orrim_config_t &config) {
        config.id = 77;
        config.process_packet_function = &record_process_call;
    });
    const Bytes datagram = regular_datagram(12, 3, 0x7FFFFFFF, payload_of(30));
    // Derived from the datagram's size, since the header's length depends on the ack and the ack
    // bits.
    const size_t header_bytes = datagram.size() - 30;
    harness.receive(datagram);
    ASSERT_EQ(process_calls().size(), 1u);
    const ProcessCall &call = process_calls()[0];
    EXPECT_EQ(call.context, &harness);
    EXPECT_EQ(call.id, 77u);
    EXPECT_EQ(call.sequence, 12);
    // Compares addresses, not contents: a copied payload with equal bytes would fail here.
    EXPECT_EQ(call.data, datagram.data() + header_bytes);
    EXPECT_EQ(call.bytes, 30);
    process_calls().clear();
}

// A refused payload leaves no trace: not recorded, no acknowledgement taken,
// and the same datagram is offered again.
TEST(EndpointReceive, RefusedByProcessCallback) {
    EndpointHarness harness;
    // Sends sequence 0, so that the ack bit in the datagram has a packet to acknowledge. Without
    // it the empty ack list below would prove nothing.
    harness.use_sequences(1);
    const Bytes datagram = regular_datagram(5, 0, 0x1, payload_of(4));
    harness.process_result = 0;
    {
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        harness.receive(datagram);
        EXPECT_EQ(log.lines(), Lines{"[endpoint] process packet failed\n"});
    }
    // The harness records the call even when it answers 0, which shows that the callback was asked
    // and did not just get skipped.
    EXPECT_EQ(harness.processed.size(), 1u);
    EXPECT_FALSE(was_received(harness, 5));
    EXPECT_EQ(harness.endpoint->received_packets->sequence, 0);
    EXPECT_TRUE(harness.acks().empty());
    EXPECT_EQ(sent_entry(harness, 0)->acked, 0u);
    // The refused packet counts as received, yet no counter marks it as invalid, stale or
    // duplicate.
    expect_counters(harness,
                    {{ORRIM_COUNTER_PACKETS_SENT, 1}, {ORRIM_COUNTER_PACKETS_RECEIVED, 1}});

    // The second offer is accepted only because the refusal left no received entry; otherwise the
    // same sequence would be dropped as a duplicate.
    harness.process_result = 1;
    harness.receive(datagram);
    EXPECT_EQ(harness.processed.size(), 2u);
    EXPECT_TRUE(was_received(harness, 5));
    EXPECT_EQ(harness.acks(), std::vector<uint16_t>{0});
    expect_counters(harness, {{ORRIM_COUNTER_PACKETS_SENT, 1},
                              {ORRIM_COUNTER_PACKETS_RECEIVED, 2},
                              {ORRIM_COUNTER_PACKETS_ACKED, 1}});
}

TEST(EndpointReceive, NoProcessFunction) {
    EndpointHarness harness(
        [](orrim_config_t &config) { config.process_packet_function = nullptr; });
    harness.use_sequences(1);
    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    harness.receive(regular_datagram(5, 0, 0x1, payload_of(4)));
    EXPECT_EQ(log.lines(), Lines{"[endpoint] no process packet function. packet ignored\n"});
    // Only the packet sent in the setup is counted: without a process function the datagram is
    // dropped before the received counter moves.
    expect_counters(harness, {{ORRIM_COUNTER_PACKETS_SENT, 1}});
    EXPECT_EQ(harness.endpoint->received_packets->sequence, 0);
    EXPECT_TRUE(harness.acks().empty());
    EXPECT_EQ(sent_entry(harness, 0)->acked, 0u);
}

TEST(EndpointReceive, DebugTraceOfAcceptedPacket) {
    EndpointHarness harness;
    harness.use_sequences(3);
    LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
    // Bits 0x5 set bit 0 and bit 2, counted back from ack 2, so 2 and 0 are acknowledged and 1 is
    // passed over. The trace also fixes the order: the payload is processed before any
    // acknowledgement is taken.
    harness.receive(regular_datagram(5, 2, 0x5, payload_of(4)));
    EXPECT_EQ(log.lines(),
              (Lines{"[endpoint] processing packet 5\n", "[endpoint] process packet 5 successful\n",
                     "[endpoint] acked packet 2\n", "[endpoint] acked packet 0\n"}));
}

TEST(EndpointReceive, ReceivedEntryRecordsDatagramBytes) {
    EndpointHarness harness([](orrim_config_t &config) { config.packet_overhead_bytes = 7; });
    // The received entry takes its time from the last update, so the clock has to be set before
    // the datagram arrives.
    orrim_endpoint_update(harness.endpoint, 2.5);
    const Bytes datagram = regular_datagram(9, 1000, 0, payload_of(50));
    harness.receive(datagram);
    const auto *entry = static_cast<const orrim_received_packet_data_t *>(
        orrim_sequence_buffer_find(harness.endpoint->received_packets, 9));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->time, 2.5);
    // The entry counts the whole datagram, header included, plus the configured overhead, and not
    // just the 50 payload bytes.
    EXPECT_EQ(entry->packet_bytes, datagram.size() + 7);
}

// Ack bits of 0 acknowledge nothing; all ones acknowledge the 32 sequences
// from ack back, newest first; repeating them acknowledges nothing new.
TEST(EndpointReceive, AckWalk) {
    // The second start puts the wrap inside the 32 sequences: 65520 to 65535, then 0 to 15, so the
    // newest is 65551 - 65536 = 15.
    for (const uint16_t first : {uint16_t{0}, uint16_t{65520}}) {
        SCOPED_TRACE("first sent sequence " + std::to_string(first));
        EndpointHarness harness;
        // Only moves the next sequence up to the start value; the 32 sent after it are the ones
        // under test.
        harness.use_sequences(first);
        harness.use_sequences(32);
        const auto newest = static_cast<uint16_t>(first + 31);

        // The peer's own sequence rises from 10 to 12 over the three datagrams, as a repeated one
        // would be dropped as a duplicate before its acks were looked at.
        harness.receive(regular_datagram(10, newest, 0, payload_of(4)));
        EXPECT_TRUE(harness.acks().empty());
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 0u);

        harness.receive(regular_datagram(11, newest, 0xFFFFFFFF, payload_of(4)));
        std::vector<uint16_t> expected;
        for (int i = 0; i < 32; ++i) {
            expected.push_back(static_cast<uint16_t>(newest - i));
        }
        EXPECT_EQ(harness.acks(), expected);
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 32u);
        for (uint16_t sequence : expected) {
            EXPECT_EQ(sent_entry(harness, sequence)->acked, 1u) << sequence;
        }

        harness.receive(regular_datagram(12, newest, 0xFFFFFFFF, payload_of(4)));
        // The ack list was not cleared, so an unchanged list shows that packets already marked as
        // acked are not reported again.
        EXPECT_EQ(harness.acks(), expected);
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 32u);
    }
}

TEST(EndpointReceive, FullAckBufferDropsAndLaterTakesTheAck) {
    EndpointHarness harness([](orrim_config_t &config) { config.ack_buffer_size = 2; });
    harness.use_sequences(3);
    {
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        // Bits 0x7 name 2, 1 and 0. The walk goes from the newest back, so 2 and 1 fill the two
        // places and 0 is the one dropped.
        harness.receive(regular_datagram(10, 2, 0x7, payload_of(4)));
        EXPECT_EQ(log.lines(), Lines{"[endpoint] ack buffer is full. dropped ack for packet 0. "
                                     "make sure you call orrim_endpoint_clear_acks\n"});
    }
    EXPECT_EQ(harness.acks(), (std::vector<uint16_t>{2, 1}));
    EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 2u);
    // The entry must stay unmarked when its ack is dropped. That is what lets a later datagram
    // acknowledge it again.
    EXPECT_EQ(sent_entry(harness, 0)->acked, 0u);
    // The clock stayed at 0, so a sample would have been stored as 0; -1 is the value of an empty
    // history entry.
    EXPECT_EQ(harness.endpoint->rtt_history_buffer[0], -1.0f) << "a dropped ack takes no sample";

    // Makes room again. The next datagram repeats the same bits, but 2 and 1 are already marked,
    // so only 0 enters the buffer.
    orrim_endpoint_clear_acks(harness.endpoint);
    harness.receive(regular_datagram(11, 2, 0x7, payload_of(4)));
    EXPECT_EQ(harness.acks(), std::vector<uint16_t>{0});
    EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 3u);
    EXPECT_EQ(sent_entry(harness, 0)->acked, 1u);
}

TEST(EndpointReceive, AckBufferOfZeroTakesNoAck) {
    EndpointHarness harness([](orrim_config_t &config) { config.ack_buffer_size = 0; });
    harness.use_sequences(3);
    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    harness.receive(regular_datagram(10, 2, 0x7, payload_of(4)));
    harness.receive(regular_datagram(11, 2, 0x7, payload_of(4)));
    Lines expected;
    // Nothing is marked as acked when the buffer has no room, so both datagrams go through the
    // same three drops, six messages in all.
    for (int round = 0; round < 2; ++round) {
        for (int sequence : {2, 1, 0}) {
            expected.push_back("[endpoint] ack buffer is full. dropped ack for packet " +
                               std::to_string(sequence) +
                               ". make sure you call orrim_endpoint_clear_acks\n");
        }
    }
    EXPECT_EQ(log.lines(), expected);
    EXPECT_TRUE(harness.acks().empty());
    EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 0u);
}

// With 16 sent-packet entries sequence 16 has taken the slot of 0, so a bit
// for 0 finds nothing.
TEST(EndpointReceive, ReusedSentSlotIsNotAckedByOldSequence) {
    EndpointHarness harness([](orrim_config_t &config) { config.sent_packets_buffer_size = 16; });
    harness.use_sequences(17);
    // Bit 0 stands for 16 and bit 16 for 16 - 16 = 0. The slot holds 16 by then, so the lookup of
    // 0 must fail and must not match by slot alone.
    harness.receive(regular_datagram(10, 16, 0x1u | (1u << 16), payload_of(4)));
    EXPECT_EQ(harness.acks(), std::vector<uint16_t>{16});
    EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 1u);
}

// The first positive sample is taken whole; later ones move rtt by the
// smoothing factor. Samples land in the history at sequence modulo its size.
TEST(EndpointReceive, RttSamplesAndSmoothing) {
    EndpointHarness harness;
    harness.use_sequences(1);
    orrim_endpoint_update(harness.endpoint, 0.125);
    // Sent after the update, so sequence 1 carries time 0.125 and sequence 0 carries time 0. The
    // two samples are thus 125 ms and 0.375 - 0.125 = 250 ms.
    harness.use_sequences(1);
    harness.receive(regular_datagram(10, 0, 0x1, payload_of(4)));
    EXPECT_EQ(orrim_endpoint_rtt(harness.endpoint), 125.0f);
    EXPECT_EQ(harness.endpoint->rtt_history_buffer[0], 125.0f);

    orrim_endpoint_update(harness.endpoint, 0.375);
    harness.receive(regular_datagram(11, 1, 0x1, payload_of(4)));
    // A step of 125 ms from 125 to 250 moves rtt by 0.3125, a factor of 0.0025. The sum may round,
    // hence the tolerant comparison here and the exact ones for stored samples.
    EXPECT_FLOAT_EQ(orrim_endpoint_rtt(harness.endpoint), 125.3125f);
    EXPECT_EQ(harness.endpoint->rtt_history_buffer[1], 250.0f);
}

TEST(EndpointReceive, RttHistoryIndexWrapsAtItsSize) {
    EndpointHarness harness([](orrim_config_t &config) { config.rtt_history_size = 5; });
    harness.use_sequences(8);
    orrim_endpoint_update(harness.endpoint, 0.5);
    harness.receive(regular_datagram(10, 7, 0x1, payload_of(4)));
    const float *history = harness.endpoint->rtt_history_buffer;
    // Sequence 7 in a history of 5 goes to 7 % 5 = 2. It was sent at time 0, so the sample is 500
    // ms, and the other entries keep their empty value of -1.
    EXPECT_EQ(history[2], 500.0f);
    for (int i : {0, 1, 3, 4}) {
        EXPECT_EQ(history[i], -1.0f) << "entry " << i;
    }
}

// A sample within 0.00001 ms of rtt replaces it exactly. A smoothing factor
// of 0 makes the rule visible: smoothing alone would never move rtt.
TEST(EndpointReceive, RttCloseSampleReplacesExactly) {
    const double near_elapsed = 0.001000005;
    const double far_elapsed = 0.00102;
    const float first = rtt_sample(0.001);
    const float near = rtt_sample(near_elapsed);
    const float far = rtt_sample(far_elapsed);
    // These three checks guard the constants themselves: after rounding to float, near must still
    // differ from first, yet lie within 0.00001 ms of it, and far must lie outside that distance
    // from near.
    ASSERT_NE(near, first);
    ASSERT_LT(std::fabs(static_cast<double>(near - first)), 0.00001);
    ASSERT_GT(std::fabs(static_cast<double>(far - near)), 0.00001);

    EndpointHarness harness([](orrim_config_t &config) { config.rtt_smoothing_factor = 0.0f; });
    // All three are sent at time 0, so each sample equals the time of the update before its
    // acknowledgement.
    harness.use_sequences(3);
    orrim_endpoint_update(harness.endpoint, 0.001);
    harness.receive(regular_datagram(10, 0, 0x1, payload_of(4)));
    EXPECT_EQ(orrim_endpoint_rtt(harness.endpoint), first);
    orrim_endpoint_update(harness.endpoint, near_elapsed);
    harness.receive(regular_datagram(11, 1, 0x1, payload_of(4)));
    EXPECT_EQ(orrim_endpoint_rtt(harness.endpoint), near);
    orrim_endpoint_update(harness.endpoint, far_elapsed);
    harness.receive(regular_datagram(12, 2, 0x1, payload_of(4)));
    // The far sample differs by about 0.02 ms, so it goes through smoothing, and a factor of 0
    // leaves rtt at near. The history still stores it.
    EXPECT_EQ(orrim_endpoint_rtt(harness.endpoint), near);
    EXPECT_EQ(harness.endpoint->rtt_history_buffer[2], far);
}

TEST(EndpointReceive, RttZeroSampleWhileZeroStaysZero) {
    EndpointHarness harness;
    harness.use_sequences(2);
    // Sent and acknowledged at time 0, the packet gives a sample of 0. It is stored as 0, distinct
    // from the empty value of -1.
    harness.receive(regular_datagram(10, 0, 0x1, payload_of(4)));
    EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 1u);
    EXPECT_EQ(orrim_endpoint_rtt(harness.endpoint), 0.0f);
    EXPECT_EQ(harness.endpoint->rtt_history_buffer[0], 0.0f);

    orrim_endpoint_update(harness.endpoint, 0.05);
    harness.receive(regular_datagram(11, 1, 0x1, payload_of(4)));
    // With rtt still 0 the next positive sample counts as the first one and is taken whole,
    // without smoothing.
    EXPECT_EQ(orrim_endpoint_rtt(harness.endpoint), rtt_sample(0.05));
}

// Time that ran backwards between a send and its acknowledgement gives a
// negative sample; times further apart than a float holds give an infinite
// one. The history keeps the first (the update skips it) and stores the
// second as empty; the smoothed RTT takes neither.
TEST(EndpointReceive, RttTakesNoNegativeOrInfiniteSample) {
    EndpointHarness harness;
    orrim_endpoint_update(harness.endpoint, 10.0);
    harness.use_sequences(3);
    orrim_endpoint_update(harness.endpoint, 10.5);
    harness.receive(regular_datagram(10, 0, 0x1, payload_of(4)));
    ASSERT_EQ(orrim_endpoint_rtt(harness.endpoint), 500.0f);

    orrim_endpoint_update(harness.endpoint, 4.0);
    harness.receive(regular_datagram(11, 1, 0x1, payload_of(4)));
    // The packet was sent at 10.0 and acknowledged at 4.0, which gives -6 seconds.
    EXPECT_EQ(harness.endpoint->rtt_history_buffer[1], -6000.0f);
    EXPECT_EQ(orrim_endpoint_rtt(harness.endpoint), 500.0f);

    orrim_endpoint_update(harness.endpoint, 1e300);
    harness.receive(regular_datagram(12, 2, 0x1, payload_of(4)));
    EXPECT_EQ(harness.endpoint->rtt_history_buffer[2], -1.0f);
    EXPECT_EQ(orrim_endpoint_rtt(harness.endpoint), 500.0f);
    // A rejected sample does not undo its acknowledgement: all three packets count as acked.
    EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 3u);

    // One more update runs now that all three samples have been handled, so the minimum and
    // maximum are worked out with the negative entry present. Both must come from the 500 ms
    // sample alone.
    orrim_endpoint_update(harness.endpoint, 10.5);
    EXPECT_EQ(orrim_endpoint_rtt_min(harness.endpoint), 500.0f);
    EXPECT_EQ(orrim_endpoint_rtt_max(harness.endpoint), 500.0f);
}

// A processed regular packet moves the reassembly window: a packet still
// collecting 64 sequences behind it is dropped and its block freed.
TEST(EndpointReceive, ProcessedPacketAdvancesReassembly) {
    EndpointHarness sender;
    sender.use_sequences(10);
    // 1500 bytes go out as two fragments of packet 10. Only the first is passed on, so the
    // receiver is left with an unfinished packet.
    sender.send(payload_of(1500));
    ASSERT_EQ(sender.sent.size(), 2u);

    EndpointHarness receiver;
    orrim_sequence_buffer_t *reassembly = receiver.endpoint->fragment_reassembly;
    // A baseline taken before the first fragment, so that the count can show both the block gained
    // and its release.
    const size_t blocks_without_reassembly = receiver.allocator.live_blocks();
    receiver.receive(sender.sent[0].bytes);
    ASSERT_TRUE(orrim_sequence_buffer_exists(reassembly, 10));
    ASSERT_EQ(receiver.allocator.live_blocks(), blocks_without_reassembly + 1);

    // 73 moves the sequence to 74, and 74 - 64 = 10 is still inside the window, so packet 10
    // survives by one. The next packet moves it to 75, which pushes 10 out.
    receiver.receive(plain_datagram(73));
    EXPECT_EQ(reassembly->sequence, 74);
    EXPECT_TRUE(orrim_sequence_buffer_exists(reassembly, 10));
    EXPECT_EQ(receiver.allocator.live_blocks(), blocks_without_reassembly + 1);

    receiver.receive(plain_datagram(74));
    EXPECT_EQ(reassembly->sequence, 75);
    EXPECT_FALSE(orrim_sequence_buffer_exists(reassembly, 10));
    EXPECT_EQ(receiver.allocator.live_blocks(), blocks_without_reassembly);

    // An older packet leaves the window where it is.
    receiver.receive(plain_datagram(20));
    EXPECT_TRUE(was_received(receiver, 20));
    EXPECT_EQ(reassembly->sequence, 75);
}

// ---------------------------------------------------------------------------
// Tables whose size does not divide 65536, across the wrap

// The ack and ack bits of an outgoing header.
struct HeaderAcks {
    uint16_t ack;
    uint32_t ack_bits;
};

// Sends a small packet and reads back its header, which uses up one of the endpoint's sequences.
// The read is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value; if it fails, the returned acks mean nothing.
HeaderAcks acks_of_next_send(EndpointHarness &harness) {
    harness.sent.clear();
    harness.send(payload_of(4));
    const Bytes &datagram = harness.sent.at(0).bytes;
    uint16_t sequence = 0;
    HeaderAcks acks{};
    EXPECT_GT(orrim_read_packet_header("test", datagram.data(), static_cast<int>(datagram.size()),
                                       &sequence, &acks.ack, &acks.ack_bits),
              0);
    return acks;
}

// The header says which of the 32 sequences up to the newest arrived, from
// the packets received: each within the table's reach of the newest, so the
// table holds them all, and the table's own ack bits say the same.
TEST(EndpointReceive, AckBitsAcrossTheWrapOnEveryTableSize) {
    struct Case {
        int entries;
        std::vector<uint16_t> received;  // the newest at the back
        uint32_t ack_bits;
    };
    // Bit n stands for the sequence n before the newest. From 30 back to 65535 is 31 steps, which
    // sets bit 31 beside bit 0. From 113, 107 is 6 back and gives 0x40 + 1, while 65507 is 142
    // back and outside the 32 bits. From 1, the others are 2 and 4 back, hence 0x15.
    const Case cases[] = {
        {33, {65535, 30}, 0x80000001u},   // 30 once emptied 65535's slot
        {255, {65535, 0}, 0x00000003u},   // 0 once took 65535's slot
        {200, {107, 65507, 113}, 0x41u},  // late 65507 once took 107's slot
        {256, {65535, 30}, 0x80000001u},  // a size that divides 65536
        {7, {65533, 65535, 1}, 0x15u},    // a table shorter than the bits
    };
    for (const Case &test : cases) {
        SCOPED_TRACE("entries " + std::to_string(test.entries));
        EndpointHarness harness(
            [&](orrim_config_t &config) { config.received_packets_buffer_size = test.entries; });
        for (uint16_t sequence : test.received) {
            harness.receive(plain_datagram(sequence));
        }
        // Each packet must have been accepted, the late one included, before the ack bits can say
        // anything about the table.
        ASSERT_EQ(harness.processed.size(), test.received.size());
        const HeaderAcks acks = acks_of_next_send(harness);
        EXPECT_EQ(acks.ack, test.received.back());
        EXPECT_EQ(acks.ack_bits, test.ack_bits);
        uint16_t table_ack = 0;
        uint32_t table_bits = 0;
        orrim_sequence_buffer_generate_ack_bits(harness.endpoint->received_packets, &table_ack,
                                                &table_bits);
        EXPECT_EQ(table_ack, acks.ack);
        EXPECT_EQ(table_bits, acks.ack_bits);
    }
}

// Sent at times 0 (up to 65534), 1 (65535) and 2 (0, the next lap's): the
// peer's acknowledgement of 65535 alone finds 65535's entry, not 0's, and
// gives its sample of 2000 ms at time 3; 0's, at time 4, is its own too.
TEST(EndpointReceive, AckAcrossTheWrapFindsItsOwnSentEntry) {
    for (int entries : {65, 255, 257, 4095, 32767}) {
        SCOPED_TRACE("entries " + std::to_string(entries));
        EndpointHarness harness(
            [&](orrim_config_t &config) { config.sent_packets_buffer_size = entries; });
        orrim_endpoint_t *endpoint = harness.endpoint;
        // Sends 0 to 65534 at time 0, so the next two sends, at times 1 and 2, are 65535 and then
        // 0 again.
        harness.use_sequences(65535);
        orrim_endpoint_update(endpoint, 1.0);
        harness.use_sequences(1);
        orrim_endpoint_update(endpoint, 2.0);
        harness.use_sequences(1);
        const float *history = endpoint->rtt_history_buffer;

        orrim_endpoint_update(endpoint, 3.0);
        harness.receive(regular_datagram(0, 65535, 0x1u, payload_of(4)));
        EXPECT_EQ(harness.acks(), std::vector<uint16_t>{65535});
        // The value tells the entries apart: 65535 was sent at 1 and gives 2000 ms at time 3,
        // whereas the entry of 0, sent at 2, would give 1000.
        EXPECT_EQ(history[65535 % 512], 2000.0f);
        EXPECT_EQ(sent_entry(harness, 0)->acked, 0u);
        orrim_endpoint_clear_acks(endpoint);

        orrim_endpoint_update(endpoint, 4.0);
        // Bits 0x3 name 0 and 65535. The latter is already marked as acked, so only 0 is reported,
        // with 4 - 2 seconds as its sample.
        harness.receive(regular_datagram(1, 0, 0x3u, payload_of(4)));
        EXPECT_EQ(harness.acks(), std::vector<uint16_t>{0});
        EXPECT_EQ(history[0], 2000.0f);
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_ACKED), 2u);
    }
}

// 65535 and 65535 % size once shared a slot, so that each took the other's
// place and every copy of either passed for a new packet.
TEST(EndpointReceive, CopiesAcrossTheWrapAreDuplicatesOnEveryTableSize) {
    for (int entries : {7, 33, 100, 255, 4095}) {
        SCOPED_TRACE("entries " + std::to_string(entries));
        EndpointHarness harness(
            [&](orrim_config_t &config) { config.received_packets_buffer_size = entries; });
        // The sequence after the wrap with the same remainder as 65535, for example 30 for 33
        // entries and 0 for 255. None of these sizes divides 65536, so the remainder is at most
        // the size less 2 and 65535 stays within reach, a duplicate and not stale.
        const auto after_wrap = static_cast<uint16_t>(65535 % entries);
        for (int round = 0; round < 3; ++round) {
            harness.receive(plain_datagram(65535));
            harness.receive(plain_datagram(after_wrap));
        }
        ASSERT_EQ(harness.processed.size(), 2u);
        EXPECT_EQ(harness.processed[0].sequence, 65535);
        EXPECT_EQ(harness.processed[1].sequence, after_wrap);
        // Six datagrams arrive in three rounds. The first round is new, and the two after it bring
        // four copies.
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_DUPLICATE), 4u);
    }
}

}  // namespace
