// Sending: sequence and ack state per payload, the sent-packets entry, the
// choice between one regular datagram and fragments, the fragment layout,
// the refusals and the trace.

#include <gtest/gtest.h>

#include <orrim.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/log_capture.h"

namespace {

using orrim_test::Bytes;
using orrim_test::Captured;
using orrim_test::EndpointHarness;
using orrim_test::LogCapture;
using orrim_test::regular_datagram;

using Adjust = std::function<void(orrim_config_t &)>;

// Bytes without a short period, so that a chunk taken from the wrong offset
// (even a multiple of 256 away) does not match by accident.
Bytes payload_of(int bytes) {
    // The size must not be negative, because the cast to size_t would turn -1 into a huge
    // allocation; RefusedPayloads passes 16 in place of its negative size.
    Bytes payload(static_cast<size_t>(bytes));
    for (int i = 0; i < bytes; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the product is well defined however large the
        // payload is. Multiplying i + 1 keeps the first byte from being 0: byte 0 comes out as
        // 0x9E and byte 1 as 0x3C.
        uint32_t x = static_cast<uint32_t>(i + 1) * 2654435761u;
        x ^= x >> 15;
        payload[static_cast<size_t>(i)] = static_cast<uint8_t>(x >> 24);
    }
    return payload;
}

// Makes the endpoint's received-packets buffer hold these sequences. The
// headers acknowledge nothing, so the endpoint's own sent packets stay as
// they are.
void receive_sequences(EndpointHarness &harness, const std::vector<uint16_t> &sequences) {
    for (uint16_t sequence : sequences) {
        harness.receive(regular_datagram(sequence, 65535, 0, Bytes(4, 0xAB)));
    }
    // The harness has recorded what these datagrams delivered; dropping that lets a test start
    // with an empty list.
    harness.processed.clear();
}

// Looks the sequence up in the endpoint's own buffer and gives nullptr when it is not held, which
// the tests use to show that nothing was recorded or that a slot was taken over. The pointer
// refers to the buffer itself, so look the entry up again after a send that may reuse the slot.
const orrim_sent_packet_data_t *sent_entry(const EndpointHarness &harness, uint16_t sequence) {
    return static_cast<const orrim_sent_packet_data_t *>(
        orrim_sequence_buffer_find(harness.endpoint->sent_packets, sequence));
}

// The sequence is little-endian after the first byte: 0x07 0x00 gives 7. The datagram needs at
// least three bytes, which carried_payload makes sure of before it calls this.
uint16_t sequence_on_wire(const Bytes &datagram) {
    return static_cast<uint16_t>(datagram[1] | (datagram[2] << 8));
}

// Reads back the payload that the datagrams of one send carry, checking the
// layout of each datagram on the way: one regular datagram, or fragments
// with consecutive ids, the right count byte, the packet header in fragment
// 0 only, and full chunks in all but the last.
Bytes carried_payload(const std::vector<Captured> &datagrams, uint16_t sequence,
                      int fragment_size) {
    Bytes carried;
    if (datagrams.empty()) {
        // ADD_FAILURE records the failure and carries on, because a fatal ASSERT cannot be used in
        // a function that returns a value. The return then keeps datagrams[0] from being read in
        // an empty list.
        ADD_FAILURE() << "nothing transmitted";
        return carried;
    }
    uint16_t read_sequence = 0;
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    const Bytes &first = datagrams[0].bytes;
    // The lowest bit of the first byte tells the two kinds apart: a fragment starts with 0x01,
    // while a regular header byte such as 0x3E has the bit clear.
    if ((first[0] & 0x01) == 0) {
        EXPECT_EQ(datagrams.size(), 1u) << "a regular packet is one datagram";
        // The return value is the length of the header and so marks where the payload starts: 8 of
        // the 108 bytes in the 100 byte example. The ack values are read but not checked here;
        // HeaderCarriesReceivedState looks at those.
        const int header_bytes = orrim_read_packet_header(
            "check", first.data(), static_cast<int>(first.size()), &read_sequence, &ack, &ack_bits);
        EXPECT_GE(header_bytes, 4);
        EXPECT_EQ(read_sequence, sequence);
        carried.assign(first.begin() + header_bytes, first.end());
        return carried;
    }
    const size_t num_fragments = datagrams.size();
    for (size_t i = 0; i < num_fragments; ++i) {
        SCOPED_TRACE("fragment " + std::to_string(i));
        const Bytes &fragment = datagrams[i].bytes;
        // The expectation only records a fragment that is too short; the condition after it is
        // what stops the reads of bytes 0 to 4 from running past the end.
        EXPECT_GE(fragment.size(), static_cast<size_t>(ORRIM_FRAGMENT_HEADER_BYTES));
        if (fragment.size() < static_cast<size_t>(ORRIM_FRAGMENT_HEADER_BYTES)) {
            return carried;
        }
        EXPECT_EQ(fragment[0], 0x01);
        EXPECT_EQ(sequence_on_wire(fragment), sequence);
        EXPECT_EQ(fragment[3], static_cast<uint8_t>(i));
        // The count byte holds the number of fragments less one, so that 256 fragments still fit
        // in a byte, as 255. The loop index serves as the expected id, so fragments sent out of
        // order fail as well.
        EXPECT_EQ(fragment[4], static_cast<uint8_t>(num_fragments - 1));
        // In fragment 0 the packet header sits between the fragment header and the chunk: of 1037
        // bytes, 5 + 8 are headers and 1024 are payload. A header read that fails adds 0 to the
        // start, not a negative length cast to size_t.
        size_t chunk_start = ORRIM_FRAGMENT_HEADER_BYTES;
        if (i == 0) {
            const int header_bytes = orrim_read_packet_header(
                "check", fragment.data() + chunk_start,
                static_cast<int>(fragment.size() - chunk_start), &read_sequence, &ack, &ack_bits);
            EXPECT_GE(header_bytes, 4);
            EXPECT_EQ(read_sequence, sequence);
            chunk_start += static_cast<size_t>(header_bytes > 0 ? header_bytes : 0);
        }
        const size_t chunk = fragment.size() - chunk_start;
        // 2500 bytes split into chunks of 1024, 1024 and 452. The lower bound of 1 for the last
        // chunk means that a payload of an exact multiple ends in a full chunk, with no empty
        // fragment after it.
        if (i + 1 < num_fragments) {
            EXPECT_EQ(chunk, static_cast<size_t>(fragment_size));
        } else {
            EXPECT_GE(chunk, 1u);
            EXPECT_LE(chunk, static_cast<size_t>(fragment_size));
        }
        carried.insert(carried.end(), fragment.begin() + static_cast<ptrdiff_t>(chunk_start),
                       fragment.end());
    }
    return carried;
}

// The examples worked out by hand: exact datagram lengths and leading bytes.
TEST(EndpointSend, WorkedExamples) {
    struct Datagram {
        size_t length;
        // A prefix, not the whole datagram; the payload behind it is compared through
        // carried_payload.
        Bytes first_bytes;
    };
    struct Case {
        const char *name;
        std::vector<uint16_t> received;
        // Sequences taken before the send under test, so 7 makes that send sequence 7.
        int sequences_used_before;
        int payload_bytes;
        std::vector<Datagram> datagrams;
        uint64_t fragments_sent;
        // The payload plus 28 bytes, added once per packet whatever the number of fragments, and
        // without the headers: 2500 gives 2528.
        uint32_t entry_bytes;
        uint16_t next_sequence;
    };
    // The packet header in these rows is a first byte, the sequence, the distance from the
    // sequence back to the ack, and four bytes of ack bits. In the first row sequence 7
    // acknowledges 6, a distance of 1, and the bits for 6, 5 and 3 are 1 + 2 + 8 = 0x0B. With
    // nothing received the ack stands at 65535, so the distance is 1 for sequence 0 and 0 for
    // sequence 65535.
    const Case cases[] = {
        {"2500 bytes as sequence 7 after receiving 3, 5 and 6",
         {3, 5, 6},
         7,
         2500,
         {{1037, {0x01, 0x07, 0x00, 0x00, 0x02, 0x3E, 0x07, 0x00, 0x01, 0x0B, 0x00, 0x00, 0x00}},
          {1029, {0x01, 0x07, 0x00, 0x01, 0x02}},
          {457, {0x01, 0x07, 0x00, 0x02, 0x02}}},
         3,
         2528,
         8},
        {"first payload of a new endpoint",
         {},
         0,
         100,
         {{108, {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}}},
         0,
         128,
         1},
        {"sequence 65535 with nothing received",
         {},
         65535,
         10,
         {{18, {0x3E, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}}},
         0,
         38,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EndpointHarness harness;
        receive_sequences(harness, c.received);
        harness.use_sequences(c.sequences_used_before);
        const uint16_t sequence = orrim_endpoint_next_packet_sequence(harness.endpoint);
        // Read after the set-up, so that the differences below cover this one send and not the
        // sequences used before it.
        const uint64_t packets_before = harness.counter(ORRIM_COUNTER_PACKETS_SENT);
        const uint64_t fragments_before = harness.counter(ORRIM_COUNTER_FRAGMENTS_SENT);
        const Bytes payload = payload_of(c.payload_bytes);

        harness.send(payload);

        // Fatal, because the loop below indexes harness.sent by the expected count.
        ASSERT_EQ(harness.sent.size(), c.datagrams.size());
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            SCOPED_TRACE("datagram " + std::to_string(i));
            const Bytes &bytes = harness.sent[i].bytes;
            EXPECT_EQ(bytes.size(), c.datagrams[i].length);
            const Bytes &expected = c.datagrams[i].first_bytes;
            // Without this check the range of the prefix could run past the end of a short
            // datagram.
            ASSERT_GE(bytes.size(), expected.size());
            EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(expected.size())),
                      expected);
            // The callback is given the packet's sequence for each datagram, so the fragments of
            // one packet share it.
            EXPECT_EQ(harness.sent[i].sequence, sequence);
        }
        EXPECT_EQ(carried_payload(harness.sent, sequence, harness.config.fragment_size), payload);
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_SENT) - packets_before, 1u);
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_FRAGMENTS_SENT) - fragments_before,
                  c.fragments_sent);
        const orrim_sent_packet_data_t *entry = sent_entry(harness, sequence);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->packet_bytes, c.entry_bytes);
        EXPECT_EQ(orrim_endpoint_next_packet_sequence(harness.endpoint), c.next_sequence);
    }
}

// Payloads that are sent: the size boundaries and the choice between one
// datagram and fragments. Every row is the first send of a new endpoint, so
// the packet header is 8 bytes.
TEST(EndpointSend, AcceptedPayloadsAndTheirDatagrams) {
    struct Case {
        const char *name;
        Adjust adjust;
        int payload_bytes;
        bool fragmented;
        size_t num_datagrams;
        // For a send of one datagram both lengths describe that same datagram.
        size_t first_length;
        size_t last_length;
    };
    const Adjust defaults = [](orrim_config_t &) {};
    // 256 fragments of 16 bytes hold 4096 bytes, well under max_packet_size, so with these
    // settings the number of fragments is the limit that counts.
    const Adjust tiny_fragments = [](orrim_config_t &config) {
        config.fragment_size = 16;
        config.max_packet_size = 16384;
        config.fragment_threshold = 1024;
    };
    // Lengths are the headers plus the chunk. 1025 bytes split into 1024 and 1, giving 5 + 8 +
    // 1024 = 1037 and 5 + 1 = 6; 16384 bytes fill 16 fragments of 1024, the last one 5 + 1024 =
    // 1029 bytes long.
    const Case cases[] = {
        {"empty payload is the header alone", defaults, 0, false, 1, 8, 8},
        {"exactly fragment_threshold", defaults, 1024, false, 1, 1032, 1032},
        {"one byte over fragment_threshold", defaults, 1025, true, 2, 5 + 8 + 1024, 6},
        {"two full fragments", defaults, 2048, true, 2, 1037, 1029},
        {"exactly max_packet_size as fragments", defaults, 16384, true, 16, 1037, 1029},
        {"exactly max_packet_size in one datagram",
         [](orrim_config_t &config) {
             // The payload equals both limits, and neither is exceeded by an equal size, so it
             // goes out whole as 8 + 2000 bytes.
             config.max_packet_size = 2000;
             config.fragment_threshold = 2000;
         },
         2000, false, 1, 2008, 2008},
        {"over the threshold but within one fragment",
         [](orrim_config_t &config) {
             // The threshold alone decides on fragmenting: 600 bytes exceed 512 and go out as a
             // single fragment with id 0 and count byte 0, although one fragment could hold 1024.
             config.fragment_threshold = 512;
             config.fragment_size = 1024;
         },
         600, true, 1, 5 + 8 + 600, 5 + 8 + 600},
        {"exactly 256 fragments", tiny_fragments, 4096, true, 256, 5 + 8 + 16, 5 + 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EndpointHarness harness(c.adjust);
        const Bytes payload = payload_of(c.payload_bytes);

        harness.send(payload);

        ASSERT_EQ(harness.sent.size(), c.num_datagrams);
        EXPECT_EQ(harness.sent.front().bytes.size(), c.first_length);
        EXPECT_EQ(harness.sent.back().bytes.size(), c.last_length);
        EXPECT_EQ((harness.sent.front().bytes[0] & 0x01) != 0, c.fragmented);
        EXPECT_EQ(carried_payload(harness.sent, 0, harness.endpoint->config.fragment_size),
                  payload);
        for (size_t i = 0; i < harness.sent.size(); ++i) {
            EXPECT_EQ(harness.sent[i].sequence, 0) << "datagram " << i;
            // The same endpoint buffer is handed over for each datagram with new contents, so a
            // transmit callback that needs the bytes later has to copy them before it returns.
            EXPECT_EQ(harness.transmit_pointers[i], harness.endpoint->temp_packet_data)
                << "datagram " << i;
        }
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_SENT), 1u);
        // A packet sent as a single fragment counts as 1 here, a regular one as 0.
        EXPECT_EQ(harness.counter(ORRIM_COUNTER_FRAGMENTS_SENT),
                  c.fragmented ? c.num_datagrams : 0u);
        const orrim_sent_packet_data_t *entry = sent_entry(harness, 0);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->packet_bytes, static_cast<uint32_t>(c.payload_bytes + 28));
        EXPECT_EQ(orrim_endpoint_next_packet_sequence(harness.endpoint), 1);
    }
}

TEST(EndpointSend, TransmitCallbackGetsConfiguredId) {
    EndpointHarness harness([](orrim_config_t &config) { config.id = 0x1122334455667788ull; });
    harness.send(payload_of(10));
    harness.send(payload_of(1500));
    // One datagram for the 10 bytes and two for the 1500, split into 1024 and 476, so the id is
    // checked for both kinds.
    ASSERT_EQ(harness.sent.size(), 3u);
    for (const Captured &datagram : harness.sent) {
        EXPECT_EQ(datagram.id, 0x1122334455667788ull);
    }
}

// Refused payloads: one error message, nothing transmitted or recorded, and
// the sequence kept for the next accepted payload.
TEST(EndpointSend, RefusedPayloads) {
    struct Case {
        const char *name;
        Adjust adjust;
        int payload_bytes;
        // The complete log line with its newline. The name in brackets is taken from config.name,
        // so the rows that rename the endpoint expect the new name.
        std::string message;
        uint64_t too_large;
    };
    const Adjust defaults = [](orrim_config_t &) {};
    const Case cases[] = {
        {"one byte over max_packet_size", defaults, 16385,
         "[endpoint] packet too large to send. packet is 16385 bytes, maximum is 16384\n", 1},
        {"one byte over a small max_packet_size",
         [](orrim_config_t &config) {
             orrim_copy_string(config.name, "small", sizeof config.name);
             config.max_packet_size = 100;
         },
         101, "[small] packet too large to send. packet is 101 bytes, maximum is 100\n", 1},
        {"more than 256 fragments",
         [](orrim_config_t &config) {
             orrim_copy_string(config.name, "tiny", sizeof config.name);
             // 4097 bytes would need 257 fragments of 16. The message then gives 256 * 16 = 4096
             // as the maximum, not the configured max_packet_size.
             config.fragment_size = 16;
             config.max_packet_size = 16384;
             config.fragment_threshold = 1024;
         },
         4097, "[tiny] packet too large to send. packet is 4097 bytes, maximum is 4096\n", 1},
        {"negative size", defaults, -1, "[endpoint] packet size -1 is negative. packet not sent\n",
         0},
        {"no transmit function",
         [](orrim_config_t &config) { config.transmit_packet_function = nullptr; }, 10,
         "[endpoint] no transmit packet function. packet not sent\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EndpointHarness harness(c.adjust);
        const Bytes payload = payload_of(c.payload_bytes > 0 ? c.payload_bytes : 16);
        {
            // The inner block ends the capture before the accepted send further down, which is not
            // part of the expected output.
            LogCapture log(ORRIM_LOG_LEVEL_ERROR);
            // Called directly because harness.send takes the payload without a separate size and
            // so cannot pass -1.
            orrim_endpoint_send_packet(harness.endpoint, payload.data(), c.payload_bytes);
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
        }
        EXPECT_TRUE(harness.sent.empty());
        // Going through the whole range of counters also shows that a refused payload does not
        // count as sent, and that a negative size or a lacking callback does not count as too
        // large.
        for (int counter = 0; counter < ORRIM_COUNTER_COUNT; ++counter) {
            const uint64_t expected =
                counter == ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND ? c.too_large : 0;
            EXPECT_EQ(harness.counter(counter), expected) << "counter " << counter;
        }
        EXPECT_EQ(orrim_endpoint_next_packet_sequence(harness.endpoint), 0);
        EXPECT_EQ(harness.endpoint->sent_packets->sequence, 0);
        EXPECT_EQ(sent_entry(harness, 0), nullptr);

        // Without a transmit function the next send would be refused as well, so that row stops
        // here.
        if (harness.endpoint->config.transmit_packet_function != nullptr) {
            harness.send(payload_of(10));
            ASSERT_EQ(harness.sent.size(), 1u);
            EXPECT_EQ(harness.sent[0].sequence, 0) << "the refused payload used no sequence";
        }
    }
}

TEST(EndpointSend, DebugTraceInOrder) {
    struct Case {
        int payload_bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {100,
         {"[endpoint] sending packet 7\n", "[endpoint] sending packet 7 without fragmentation\n"}},
        {2500, {"[endpoint] sending packet 7\n", "[endpoint] sending packet 7 as 3 fragments\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload_bytes);
        EndpointHarness harness;
        // The sequences are used up before the capture starts, which keeps their trace out of the
        // compared lines.
        harness.use_sequences(7);
        LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
        harness.send(payload_of(c.payload_bytes));
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(EndpointSend, NothingPrintedBelowDebug) {
    EndpointHarness harness;
    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    // One regular send and one in fragments, so that both paths are shown to stay silent.
    harness.send(payload_of(100));
    harness.send(payload_of(2500));
    EXPECT_TRUE(log.lines().empty());
}

// The sent-packets entry is stamped with the time of the last create or
// update, and a reused slot starts unacknowledged whatever its previous
// occupant was.
TEST(EndpointSend, SentEntryFields) {
    // With four slots, sequence 4 lands on the slot of sequence 0. The overhead of 3 replaces the
    // 28 seen elsewhere, so 20 bytes are recorded as 23, and the clock starts at 3.0.
    EndpointHarness harness(
        [](orrim_config_t &config) {
            config.sent_packets_buffer_size = 4;
            config.packet_overhead_bytes = 3;
        },
        3.0);
    harness.send(payload_of(20));
    const orrim_sent_packet_data_t *entry = sent_entry(harness, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->time, 3.0);
    EXPECT_EQ(entry->acked, 0u);
    EXPECT_EQ(entry->packet_bytes, 23u);

    orrim_endpoint_update(harness.endpoint, 4.25);
    harness.send(payload_of(3000));
    entry = sent_entry(harness, 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->time, 4.25);
    EXPECT_EQ(entry->acked, 0u);
    // The 3000 bytes leave as three fragments, yet the overhead of 3 is added once.
    EXPECT_EQ(entry->packet_bytes, 3003u);
    EXPECT_EQ(sent_entry(harness, 0)->time, 3.0) << "the earlier entry is left alone";

    // Have sequence 0 acknowledged, then send until its slot is taken again.
    harness.send(payload_of(1));
    harness.send(payload_of(1));
    // Bit 0 of the ack bits stands for the ack itself, so ack 0 with 0x1 acknowledges sequence 0
    // and none of 1 to 3.
    harness.receive(regular_datagram(0, 0, 0x1, Bytes(4, 0)));
    ASSERT_EQ(harness.acks(), std::vector<uint16_t>{0});
    // The old occupant has to be acknowledged before its slot is reused; otherwise the check for 0
    // on the new entry would prove nothing.
    ASSERT_EQ(sent_entry(harness, 0)->acked, 1u);

    orrim_endpoint_update(harness.endpoint, 5.5);
    harness.send(payload_of(7));
    // The slot now holds sequence 4, so the lookup of 0 fails even though both map to the same
    // place.
    EXPECT_EQ(sent_entry(harness, 0), nullptr);
    entry = sent_entry(harness, 4);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->acked, 0u);
    EXPECT_EQ(entry->time, 5.5);
    EXPECT_EQ(entry->packet_bytes, 10u);
}

// The ack state in outgoing headers follows what has been received.
TEST(EndpointSend, HeaderCarriesReceivedState) {
    EndpointHarness harness;
    receive_sequences(harness, {65530, 65534, 1, 2});
    harness.send(payload_of(5));
    ASSERT_EQ(harness.sent.size(), 1u);
    uint16_t sequence = 0;
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    const Bytes &datagram = harness.sent[0].bytes;
    ASSERT_GT(orrim_read_packet_header("check", datagram.data(), static_cast<int>(datagram.size()),
                                       &sequence, &ack, &ack_bits),
              0);
    EXPECT_EQ(sequence, 0);
    // 2 is the newest although 65534 is the larger number, because sequences are compared across
    // the wrap at 65536.
    EXPECT_EQ(ack, 2);
    // 2 and 1, then across the wrap 65534 (4 behind) and 65530 (8 behind).
    EXPECT_EQ(ack_bits, 0x1u | 0x2u | 0x10u | 0x100u);
}

}  // namespace
