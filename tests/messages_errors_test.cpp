// Every refusal of the message layer, as tables: configurations that create
// refuses (one error naming the field, nothing left allocated), sends that
// do not fit (a distinct code, one error, the channel's counter, nothing
// queued and no id used) and payloads from a hostile peer (refused whole,
// not acknowledged, counted where the reason belongs, nothing delivered), and
// the messages a payload may carry that are dropped on their own.

#include <gtest/gtest.h>

#include <orrim.h>
#include <orrim_messages.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/config_growth.h"
#include "support/endpoint_harness.h"
#include "support/log_capture.h"
#include "support/messages_side.h"
#include "support/messages_wire.h"

namespace {

using orrim_test::ConfigCase;
using orrim_test::EndpointHarness;
using orrim_test::expect_filled_exactly;
using orrim_test::LogCapture;
using orrim_test::marked_memory;
using orrim_test::MessagesSide;
using orrim_test::numbered_message;
using orrim_test::wire_payload;
using orrim_test::WireMessage;

// Each row breaks one setting of an otherwise working configuration. Creation must give no object,
// leave no block allocated and log a single line that contains the row's name.
TEST(MessagesErrors, CreateRefusesEachBrokenSettingByName) {
    using C = orrim_config_t;
    using M = orrim_messages_config_t;
    // A name may stand in several rows, once for each way to break that field. Rows with + 1 step
    // just past a limit taken from other fields: payload_bytes may exceed neither max_packet_size
    // nor fragment_size * max_fragments.
    const std::vector<ConfigCase> cases = {
        {"struct_bytes", [](C &, M &m) { m.struct_bytes = 8; }},
        {"transmit_packet_function", [](C &c, M &) { c.transmit_packet_function = nullptr; }},
        {"ack_buffer_size", [](C &c, M &) { c.ack_buffer_size = 32; }},
        {"payload_bytes", [](C &, M &m) { m.payload_bytes = -1; }},
        {"payload_bytes", [](C &c, M &m) { m.payload_bytes = c.max_packet_size + 1; }},
        {"payload_bytes",
         [](C &c, M &m) { m.payload_bytes = c.fragment_size * c.max_fragments + 1; }},
        {"max_messages_per_packet", [](C &, M &m) { m.max_messages_per_packet = 0; }},
        {"max_messages_per_packet", [](C &, M &m) { m.max_messages_per_packet = 129; }},
        {"initial_rtt_ms", [](C &, M &m) { m.initial_rtt_ms = 0.0F; }},
        {"resend_min_ms", [](C &, M &m) { m.resend_min_ms = -1.0F; }},
        {"resend_max_ms", [](C &, M &m) { m.resend_max_ms = m.resend_min_ms / 2; }},
        {"send_rate_bytes_per_second", [](C &, M &m) { m.send_rate_bytes_per_second = -1; }},
        {"send_burst_bytes", [](C &, M &m) { m.send_burst_bytes = 0; }},
        {"immediate_acks", [](C &, M &m) { m.immediate_acks = 2; }},
        {"statistics_interval_ms", [](C &, M &m) { m.statistics_interval_ms = -1.0F; }},
        {"statistics_interval_ms", [](C &, M &m) { m.statistics_interval_ms = std::nanf(""); }},
        {"num_channels", [](C &, M &m) { m.num_channels = 0; }},
        {"num_channels", [](C &, M &m) { m.num_channels = ORRIM_MESSAGES_MAX_CHANNELS + 1; }},
        {"channel kind", [](C &, M &m) { m.channels[1].kind = 3; }},
        {"channel max_queued_messages", [](C &, M &m) { m.channels[0].max_queued_messages = 0; }},
        {"channel max_queued_messages",
         [](C &, M &m) { m.channels[1].max_queued_messages = 16385; }},
        {"channel max_queued_bytes", [](C &, M &m) { m.channels[0].max_queued_bytes = 0; }},
        {"channel max_message_bytes", [](C &, M &m) { m.channels[0].max_message_bytes = -1; }},
        {"channel max_message_bytes", [](C &, M &m) { m.channels[1].max_message_bytes = 1023; }},
        {"channel window", [](C &, M &m) { m.channels[0].window = 0; }},
        {"channel window", [](C &, M &m) { m.channels[0].window = 16385; }},
        {"fragment_size", [](C &c, M &) { c.fragment_size = 0; }},
        // The endpoint's own fields, named by the endpoint before the
        // object's checks read them (a table of 0 entries once divided by 0).
        {"sent_packets_buffer_size", [](C &c, M &) { c.sent_packets_buffer_size = 0; }},
        {"fragment_threshold", [](C &c, M &) { c.fragment_threshold = -1; }},
        {"max_packet_size", [](C &c, M &) { c.max_packet_size = -1; }},
    };
    for (const ConfigCase &row : cases) {
        SCOPED_TRACE(row.name);
        // The capture has to exist before the side, because MessagesSide creates its object while
        // it is constructed and the error is logged there.
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        MessagesSide side(row.adjust);
        EXPECT_EQ(side.messages, nullptr);
        EXPECT_EQ(side.allocator.live_blocks(), 0U);
        // One line also means that a setting refused by the endpoint is not reported a second time
        // by the message object.
        ASSERT_EQ(log.lines().size(), 1U) << "one message";
        EXPECT_NE(log.lines()[0].find(row.name), std::string::npos) << log.lines()[0];
    }
}

// The first side only counts how many allocations a creation makes; the loop then fails each of
// them in turn and expects every earlier block back.
TEST(MessagesErrors, CreateReleasesEverythingWhenAnAllocationFails) {
    int blocks = 0;
    {
        MessagesSide side;
        ASSERT_NE(side.messages, nullptr);
        blocks = side.allocator.allocations();
    }
    for (int k = 1; k <= blocks; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        MessagesSide side;
        // The harness creates before it can arm the allocator; do it again.
        orrim_messages_destroy(side.messages);
        // The count starts from this call, not from the allocator's first use: k = 1 fails the
        // first allocation of the creation below, although the harness has already created once.
        side.allocator.fail_allocation(k);
        // Stored back in the side so that it no longer holds the pointer to the object destroyed
        // above.
        side.messages = orrim_messages_create(&side.endpoint_config, &side.config, 0.0);
        EXPECT_EQ(side.messages, nullptr);
        EXPECT_EQ(side.allocator.live_blocks(), 0U);
        EXPECT_EQ(side.allocator.foreign_frees(), 0);
    }
}

TEST(MessagesErrors, CreateAcceptsAConfigurationFromANewerHeader) {
    // A program built against a later header passes a longer record; the
    // fields this version does not know are ignored.
    struct Newer {
        orrim_messages_config_t known;
        uint64_t later_field;
    };
    MessagesSide side([](orrim_config_t &, orrim_messages_config_t &config) {
        static Newer newer;
        newer.known = config;
        // The size covers the known record and the field after it, so it is larger than this
        // header's and stands for a later version.
        newer.known.struct_bytes = sizeof newer;
        newer.later_field = 12345;
        config = newer.known;
    });
    EXPECT_NE(side.messages, nullptr);
}

// Records of three versions' sizes: the first version's (before
// statistics_interval_ms), this header's, and a newer header's. Filling one
// writes exactly its bytes, and creation takes what was filled.
TEST(MessagesErrors, DefaultConfigWritesOnlyTheCallersRecord) {
    using Record = orrim_messages_config_t;
    // The offset of a field is the number of bytes before it, so this is the size of a record that
    // ends just before statistics_interval_ms.
    constexpr uint64_t first = offsetof(Record, statistics_interval_ms);
    Record defaults;
    orrim_messages_default_config(&defaults);
    for (const uint64_t bytes : {first, uint64_t{sizeof defaults}, sizeof defaults + 24}) {
        SCOPED_TRACE(bytes);
        std::vector<uint8_t> memory = marked_memory(sizeof defaults);
        auto *config = reinterpret_cast<Record *>(memory.data());
        ASSERT_EQ(orrim_messages_default_config_sized(config, bytes), 1);
        expect_filled_exactly(memory, bytes, defaults);
        // Beyond a short record lie marked bytes, which would be refused.
        MessagesSide side([&](orrim_config_t &, Record &side_config) {
            // Takes the harness's settings up to `channels` and leaves the channel entries as the
            // default call filled them, so creation is tested on those.
            std::memcpy(config, &side_config, offsetof(Record, channels));
            // Set after the copy, so that the size under test stands and not one brought over from
            // side_config.
            config->struct_bytes = bytes;
            side_config = *config;
        });
        EXPECT_NE(side.messages, nullptr);
    }
    // Programs built against the first release's header call the function
    // without a size: it fills that release's record.
    std::vector<uint8_t> memory = marked_memory(sizeof defaults);
    (orrim_messages_default_config)(reinterpret_cast<Record *>(memory.data()));
    // The parentheses around the function's name in the call keep a function-like macro of that
    // name from expanding, so the call reaches the function itself.
    expect_filled_exactly(memory, sizeof defaults, defaults);
}

// Two calls are refused with 0: a size one byte below the smallest accepted one, and a null record
// with a proper size.
TEST(MessagesErrors, DefaultConfigRefusesARecordBelowTheFirstVersion) {
    using Record = orrim_messages_config_t;
    std::vector<uint8_t> memory = marked_memory(sizeof(Record));
    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    EXPECT_EQ(orrim_messages_default_config_sized(reinterpret_cast<Record *>(memory.data()),
                                                  offsetof(Record, statistics_interval_ms) - 1),
              0);
    EXPECT_EQ(orrim_messages_default_config_sized(nullptr, sizeof(Record)), 0);
    // Two refusals but one line: the size is reported, the null record is refused silently.
    EXPECT_EQ(log.count(), 1);
    EXPECT_TRUE(
        log.contains("[orrim] messages: invalid configuration: struct_bytes below the "
                     "first version's size\n"));
    // The refused call must not have written even part of the defaults, so the memory still equals
    // a freshly marked block.
    EXPECT_EQ(memory, marked_memory(sizeof(Record)));
}

// One row of the send table: fill_messages messages of fill_bytes each are queued first, then a
// single send with the row's channel, length and pointer must give `expected`.
struct SendCase {
    std::string name;
    int channel;
    int bytes;
    bool null_data;
    int fill_messages;  // queued on the channel before the refused send
    int fill_bytes;     // bytes of each of those
    int expected;
    int counter;  // channel counter raised, or -1
    std::string log;
};

// The limits are chosen so that each row meets just one of them. 301 bytes exceed the message
// limit of 300 but would fit the empty queue of 400. Four messages of 1 byte fill the count of 4
// with only 4 bytes queued. After one message of 300 bytes, another of 101 would make 401, above
// 400, while the count is only 1.
TEST(MessagesErrors, SendRefusalsHaveDistinctCodesAndChangeNothing) {
    constexpr int kMaxMessages = 4;
    constexpr int kMaxBytes = 400;
    constexpr int kMaxMessageBytes = 300;
    const std::vector<SendCase> cases = {
        {"too large", 0, kMaxMessageBytes + 1, false, 0, 0, ORRIM_MESSAGES_ERROR_TOO_LARGE,
         ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE, "above max_message_bytes"},
        {"queue full", 0, 1, false, kMaxMessages, 1, ORRIM_MESSAGES_ERROR_QUEUE_FULL,
         ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL, "max_queued_messages"},
        {"queue bytes", 1, 101, false, 1, 300, ORRIM_MESSAGES_ERROR_QUEUE_BYTES,
         ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL, "max_queued_bytes"},
        {"unknown channel", 2, 1, false, 0, 0, ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL, -1,
         "no such channel"},
        {"negative channel", -1, 1, false, 0, 0, ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL, -1,
         "no such channel"},
        {"negative length", 0, -1, false, 0, 0, ORRIM_MESSAGES_ERROR_INVALID, -1, "invalid data"},
        {"null data", 1, 5, true, 0, 0, ORRIM_MESSAGES_ERROR_INVALID, -1, "invalid data"},
    };
    for (const SendCase &row : cases) {
        SCOPED_TRACE(row.name);
        MessagesSide side([](orrim_config_t &, orrim_messages_config_t &config) {
            for (int c = 0; c < 2; ++c) {
                config.channels[c].max_queued_messages = kMaxMessages;
                config.channels[c].max_queued_bytes = kMaxBytes;
                config.channels[c].max_message_bytes = kMaxMessageBytes;
            }
        });
        // Channels 2 and -1 do not exist, so for those rows channel 0 is the one whose depth,
        // bytes and next id are watched.
        const int fill_channel = row.channel >= 0 && row.channel < 2 ? row.channel : 0;
        for (int i = 0; i < row.fill_messages; ++i) {
            ASSERT_EQ(
                side.send(fill_channel, numbered_message(static_cast<uint32_t>(i),
                                                         static_cast<size_t>(row.fill_bytes))),
                ORRIM_MESSAGES_OK);
        }
        // Taken after the filling and compared after the refused send: the queue must be exactly
        // as it was, not merely within its limits.
        const int depth = orrim_messages_channel_queue_depth(side.messages, fill_channel);
        const int bytes = orrim_messages_channel_queue_bytes(side.messages, fill_channel);
        // At least one byte even for the row of length -1, so that its pointer is not null and the
        // length is the only thing wrong.
        const std::vector<uint8_t> data(row.bytes > 0 ? static_cast<size_t>(row.bytes) : 1, 0x33);
        // A marker that no accepted send here would give, so a store by the refused send shows.
        uint64_t id = 777;
        // Opened after the filling sends, so the one line expected can only come from the refused
        // send.
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        EXPECT_EQ(orrim_messages_send(side.messages, row.channel,
                                      row.null_data ? nullptr : data.data(), row.bytes, &id),
                  row.expected);
        EXPECT_EQ(id, 777U) << "no id is stored for a refused send";
        ASSERT_EQ(log.lines().size(), 1U);
        EXPECT_NE(log.lines()[0].find(row.log), std::string::npos) << log.lines()[0];
        EXPECT_EQ(orrim_messages_channel_queue_depth(side.messages, fill_channel), depth);
        EXPECT_EQ(orrim_messages_channel_queue_bytes(side.messages, fill_channel), bytes);
        // Looks at every counter of both channels, not just the expected one. A row with counter
        // -1 matches no k, so all of them must still be 0; the filling sends raise none either,
        // since nothing has been flushed yet.
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < ORRIM_MESSAGES_COUNTER_COUNT; ++k) {
                const bool raised = c == row.channel && k == row.counter;
                EXPECT_EQ(side.counter(c, k), raised ? 1U : 0U)
                    << "channel " << c << " counter " << k;
            }
        }
        // The refused send used no id: once there is room, the next message
        // gets the number after the queued ones.
        side.tick(0.0);
        // What the tick sent is of no interest here and goes to no peer.
        side.outbox.clear();
        // Only rows without filling still have the first number free, so only they can expect
        // number 0.
        if (row.fill_messages == 0) {
            ASSERT_EQ(side.send(fill_channel, numbered_message(0), &id), ORRIM_MESSAGES_OK);
            // An id carries the channel in its top 8 bits and the number within the channel below
            // them: the first message of channel 0 has id 0, that of channel 1 has 1 << 56 =
            // 72057594037927936.
            EXPECT_EQ(id, (static_cast<uint64_t>(fill_channel) << 56) | 0U);
        }
    }
}

// One row of the receive table: the messages that go into a single payload, the counter that must
// rise for it, and a part of the text that must be logged.
struct ReceiveCase {
    std::string name;
    std::vector<WireMessage> messages;
    int channel;  // channel whose counter rises, or -1 for the object's
    int counter;
    std::string log;
};

// Channels of the receive tables: reliable with a window of 16, unreliable,
// unreliable-sequenced; at most 4 messages per payload.
void receive_channels(orrim_config_t &, orrim_messages_config_t &config) {
    config.num_channels = 3;
    config.max_messages_per_packet = 4;
    config.payload_bytes = 512;
    // With nothing received yet the window covers ids 0 to 15, so id 16 is the first one refused.
    config.channels[0].window = 16;
    config.channels[1].kind = ORRIM_MESSAGES_UNRELIABLE;
    config.channels[2].kind = ORRIM_MESSAGES_UNRELIABLE_SEQUENCED;
    for (int c = 0; c < 3; ++c) {
        // Two messages of 200 bytes fit the 512-byte payload and three do not, which lets the
        // table exceed the payload limit with messages that are each allowed.
        config.channels[c].max_message_bytes = 200;
    }
}

// A message that is accepted on its own. The refusal tests put it beside a bad one: if it is
// delivered, the payload was not refused whole.
WireMessage valid_unreliable() {
    WireMessage message;
    message.channel = 1;
    message.has_id = false;
    message.bytes = {1, 2, 3};
    return message;
}

// A whole message on channel 0, of one byte unless told otherwise. Callers turn it into a slice or
// spoil it by changing fields afterwards.
WireMessage reliable(uint16_t id, std::vector<uint8_t> bytes = {9}) {
    WireMessage message;
    message.channel = 0;
    message.id = id;
    message.bytes = std::move(bytes);
    return message;
}

// Sends `payload` from a raw endpoint to a fresh object; returns the
// endpoint sequence it travelled under.
uint16_t inject(EndpointHarness &peer, MessagesSide &side, const std::vector<uint8_t> &payload) {
    // Read before the send, which uses this number up; afterwards the endpoint would name the next
    // one.
    const uint16_t sequence = orrim_endpoint_next_packet_sequence(peer.endpoint);
    peer.send(payload);
    for (const orrim_test::Captured &datagram : peer.sent) {
        side.receive_datagram(datagram.bytes);
    }
    // Cleared so that the next inject does not deliver these datagrams a second time.
    peer.sent.clear();
    return sequence;
}

// Every payload opens with a valid message and then breaks one rule. That nothing is delivered
// shows that the whole payload is checked before any message in it is handed over.
TEST(MessagesErrors, AMalformedMessageRefusesItsWholePayload) {
    const int object = -1;
    // Puts the valid message in front of the given ones, so each row carries one message more than
    // it lists.
    auto with = [](std::vector<WireMessage> tail) {
        std::vector<WireMessage> messages = {valid_unreliable()};
        messages.insert(messages.end(), tail.begin(), tail.end());
        return messages;
    };
    WireMessage lying = reliable(0, {1, 2, 3});
    // Three bytes are present and four are claimed, so the length runs one byte past the end of
    // the payload.
    lying.claimed_length = 4;
    WireMessage lying_long = valid_unreliable();
    lying_long.claimed_length = 600;
    WireMessage slice_without_id = reliable(0);
    slice_without_id.slice = true;
    slice_without_id.has_id = false;
    WireMessage sequenced_slice = reliable(0);
    sequenced_slice.channel = 2;
    sequenced_slice.slice = true;
    sequenced_slice.total_bytes = 100;
    WireMessage slice_too_long = reliable(0);
    slice_too_long.slice = true;
    // The slice itself is a single byte: what is refused is the announced total, before any memory
    // is spent on assembling it.
    slice_too_long.total_bytes = 201;  // max_message_bytes 200
    WireMessage slice_of_nothing = reliable(0, {});
    slice_of_nothing.slice = true;
    WireMessage slice_longer_than_its_message = reliable(0, {1, 2, 3});
    slice_longer_than_its_message.slice = true;
    // Three bytes in the first slice of a message said to be two bytes long.
    slice_longer_than_its_message.total_bytes = 2;
    WireMessage unknown = valid_unreliable();
    // The configuration has channels 0 to 2, so 3 is the first that does not exist.
    unknown.channel = 3;
    WireMessage reliable_without_id = reliable(0);
    // Whether an id is present must agree with the channel's kind: a reliable message needs one
    // and an unreliable message must not have one. The two messages here break one half of the
    // rule each.
    reliable_without_id.has_id = false;
    WireMessage unreliable_with_id = valid_unreliable();
    unreliable_with_id.has_id = true;
    WireMessage too_long = valid_unreliable();
    too_long.bytes.assign(201, 0);
    // Faults that belong to a known channel count there; an unknown channel and limits of the
    // payload as a whole count on the object. With the valid message in front, the last row holds
    // 1 + 4 = 5 messages against a limit of 4, and the row above it holds 3 + 3 * 200 = 603 bytes
    // of message data against 512.
    const std::vector<ReceiveCase> cases = {
        {"length past the end", with({lying}), 0, ORRIM_MESSAGES_COUNTER_DROPPED_INVALID,
         "truncated or malformed"},
        {"long length past the end", with({lying_long}), 1, ORRIM_MESSAGES_COUNTER_DROPPED_INVALID,
         "truncated or malformed"},
        {"slice without an id", with({slice_without_id}), 0, ORRIM_MESSAGES_COUNTER_DROPPED_INVALID,
         "truncated or malformed"},
        {"slice on a sequenced channel", with({sequenced_slice}), 2,
         ORRIM_MESSAGES_COUNTER_DROPPED_INVALID, "not reliable"},
        {"first slice of a message too long", with({slice_too_long}), 0,
         ORRIM_MESSAGES_COUNTER_DROPPED_INVALID, "first slice of a message above"},
        {"first slice of an empty message", with({slice_of_nothing}), 0,
         ORRIM_MESSAGES_COUNTER_DROPPED_INVALID, "first slice of a message above"},
        {"first slice longer than its message", with({slice_longer_than_its_message}), 0,
         ORRIM_MESSAGES_COUNTER_DROPPED_INVALID, "first slice of a message above"},
        {"unknown channel", with({unknown}), object, ORRIM_MESSAGES_OBJECT_UNKNOWN_CHANNEL,
         "unknown channel"},
        {"reliable without id", with({reliable_without_id}), 0,
         ORRIM_MESSAGES_COUNTER_DROPPED_INVALID, "id field"},
        {"unreliable with id", with({unreliable_with_id}), 1,
         ORRIM_MESSAGES_COUNTER_DROPPED_INVALID, "id field"},
        {"above max_message_bytes", with({too_long}), 1, ORRIM_MESSAGES_COUNTER_DROPPED_INVALID,
         "above max_message_bytes"},
        {"reliable id at the window's end", with({reliable(16)}), 0,
         ORRIM_MESSAGES_COUNTER_DROPPED_OUT_OF_WINDOW, "ahead of the window"},
        {"reliable id far ahead", with({reliable(30000)}), 0,
         ORRIM_MESSAGES_COUNTER_DROPPED_OUT_OF_WINDOW, "ahead of the window"},
        {"payload above payload_bytes",
         with({reliable(0, std::vector<uint8_t>(200, 1)), reliable(1, std::vector<uint8_t>(200, 1)),
               reliable(2, std::vector<uint8_t>(200, 1))}),
         object, ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED, "above payload_bytes"},
        {"too many messages", with({reliable(0), reliable(1), reliable(2), reliable(3)}), object,
         ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED, "max_messages_per_packet"},
    };
    for (const ReceiveCase &row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh peer and object for each row, so that the counters start at 0 and the window at
        // id 0.
        EndpointHarness peer;
        MessagesSide side(&receive_channels);
        ASSERT_NE(side.messages, nullptr);
        LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
        const uint16_t sequence = inject(peer, side, wire_payload(row.messages));
        EXPECT_TRUE(side.delivered.empty());
        EXPECT_TRUE(log.mentions(row.log));
        EXPECT_EQ(side.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED), 1U);
        EXPECT_EQ(side.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED), 0U);
        if (row.channel >= 0) {
            EXPECT_EQ(side.counter(row.channel, row.counter), 1U);
        } else {
            EXPECT_EQ(side.object_counter(row.counter), 1U);
        }
        orrim_endpoint_t *endpoint = orrim_messages_endpoint(side.messages);
        // If the sequence were recorded as received, the peer would be told that its messages
        // arrived and would have no reason to send them again.
        EXPECT_EQ(orrim_sequence_buffer_exists(endpoint->received_packets, sequence), 0)
            << "a refused payload is not acknowledged";
        // Nothing owed: the object does not answer a refused payload.
        side.tick(0.01);
        EXPECT_TRUE(side.outbox.empty());
    }
}

// Unlike the malformed messages above, repeated and late ones are normal on a network: each is
// dropped by itself and the rest of its payload still counts.
TEST(MessagesErrors, DuplicatesAndOlderSequencedMessagesAreDroppedAlone) {
    EndpointHarness peer;
    MessagesSide side(&receive_channels);
    WireMessage sequenced = valid_unreliable();
    sequenced.channel = 2;
    sequenced.has_id = true;
    // The first sequenced message may have any id. Starting six below 65536 puts the wrap within
    // reach of the next payload.
    sequenced.id = 65530;
    inject(peer, side, wire_payload({reliable(0), sequenced}));
    ASSERT_EQ(side.delivered.size(), 2U);
    WireMessage older = sequenced;
    older.id = 65529;
    WireMessage same = sequenced;
    WireMessage newer = sequenced;
    // Order is judged on 16 bits: from 65530 to 3 is 9 steps forward, (3 - 65530) mod 65536, so 3
    // is newer although it is the smaller number.
    newer.id = 3;  // past the wrap
    inject(peer, side, wire_payload({reliable(0), older, same, newer}));
    // Both payloads are accepted, even though three of the four messages in the second are
    // dropped.
    EXPECT_EQ(side.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED), 2U);
    ASSERT_EQ(side.delivered.size(), 3U) << "only the newer sequenced message";
    EXPECT_EQ(side.delivered[2].channel, 2);
    EXPECT_EQ(side.counter(0, ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE), 1U);
    // The older id 65529 and the repeated 65530 share this counter; the repeated reliable message
    // counts on channel 0.
    EXPECT_EQ(side.counter(2, ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE), 2U);
    EXPECT_EQ(side.counter(2, ORRIM_MESSAGES_COUNTER_DELIVERED), 2U);
}

}  // namespace

namespace {

// Running out of memory must refuse the payload as a whole and leave it unacknowledged, so that
// the same payload sent again later succeeds as if it had come for the first time.
TEST(MessagesErrors, NoBlockForEarlyMessagesRefusesThePayloadUntilThereIsOne) {
    // Reliable id 1 before 0: it must be held, which needs the receive
    // window to grow (the first allocation), then a block (the second).
    for (const int fail : {1, 2}) {
        SCOPED_TRACE(fail == 1 ? "no window" : "no block");
        EndpointHarness peer;
        MessagesSide side(&receive_channels);
        // The unreliable message could be delivered at once. It must not be while the reliable one
        // beside it cannot be kept, or the repeated payload would deliver it twice.
        const std::vector<uint8_t> payload = wire_payload({reliable(1), valid_unreliable()});
        // Armed after the object exists, so the count covers only what receiving allocates.
        side.allocator.fail_allocation(fail);
        const uint16_t sequence = inject(peer, side, payload);
        EXPECT_TRUE(side.delivered.empty());
        EXPECT_EQ(side.object_counter(ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY), 1U);
        EXPECT_EQ(side.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED), 1U);
        EXPECT_EQ(orrim_sequence_buffer_exists(
                      orrim_messages_endpoint(side.messages)->received_packets, sequence),
                  0);
        // The same payload again, with memory: held, then released by id 0.
        inject(peer, side, payload);
        // The second inject travels under a new sequence, so the endpoint does not take it for a
        // duplicate. Id 1 is now kept, waiting for id 0.
        EXPECT_EQ(orrim_messages_channel_held(side.messages, 0), 1);
        ASSERT_EQ(side.delivered.size(), 1U) << "the unreliable message";
        inject(peer, side, wire_payload({reliable(0)}));
        // The unreliable message from before, then id 0, then the held id 1, which id 0 sets free.
        EXPECT_EQ(side.delivered.size(), 3U);
        EXPECT_EQ(orrim_messages_channel_held(side.messages, 0), 0);
    }
}

// A message longer than its channel's whole queue could never be taken:
// too large, not a full queue, even while the queue is empty.
TEST(MessagesErrors, AMessageLongerThanItsWholeQueueIsTooLarge) {
    MessagesSide side([](orrim_config_t &, orrim_messages_config_t &config) {
        // The queue holds less than one message of the largest allowed size. Creation accepts
        // this, so the send has to deal with it.
        config.channels[0].max_queued_bytes = 100;
        config.channels[0].max_message_bytes = 300;
    });
    ASSERT_NE(side.messages, nullptr);
    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    // 101 bytes pass the message limit of 300 but exceed the queue's 100. A full queue would
    // invite the caller to try again later, which could never succeed here.
    EXPECT_EQ(side.send(0, std::vector<uint8_t>(101, 1)), ORRIM_MESSAGES_ERROR_TOO_LARGE);
    EXPECT_EQ(side.counter(0, ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE), 1U);
    EXPECT_EQ(side.counter(0, ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL), 0U);
    EXPECT_TRUE(log.mentions("above max_queued_bytes"));
    // Exactly the queue's size still fits, so the limit is inclusive.
    EXPECT_EQ(side.send(0, std::vector<uint8_t>(100, 1)), ORRIM_MESSAGES_OK);
    // The configured value is reported, not the smaller length that the queue allows.
    EXPECT_EQ(orrim_messages_channel_max_message_bytes(side.messages, 0), 300);
}

// The last two rows are numbers that belong to no result: they must give a fixed text, not a null
// pointer.
TEST(MessagesErrors, EachResultIsNamedAsItsMacroIsSpelled) {
    const std::vector<std::pair<int, std::string>> names = {
        {ORRIM_MESSAGES_OK, "ORRIM_MESSAGES_OK"},
        {ORRIM_MESSAGES_ERROR_QUEUE_FULL, "ORRIM_MESSAGES_ERROR_QUEUE_FULL"},
        {ORRIM_MESSAGES_ERROR_QUEUE_BYTES, "ORRIM_MESSAGES_ERROR_QUEUE_BYTES"},
        {ORRIM_MESSAGES_ERROR_TOO_LARGE, "ORRIM_MESSAGES_ERROR_TOO_LARGE"},
        {ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL, "ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL"},
        {ORRIM_MESSAGES_ERROR_INVALID, "ORRIM_MESSAGES_ERROR_INVALID"},
        {ORRIM_MESSAGES_ERROR_DESTROYED, "ORRIM_MESSAGES_ERROR_DESTROYED"},
        {ORRIM_MESSAGES_ERROR_NO_MEMORY, "ORRIM_MESSAGES_ERROR_NO_MEMORY"},
        {ORRIM_MESSAGES_ERROR_LINK_LOST, "ORRIM_MESSAGES_ERROR_LINK_LOST"},
        {1, "unknown result"},
        {-9, "unknown result"},
    };
    for (const auto &[result, name] : names) {
        EXPECT_EQ(orrim_messages_error_name(result), name) << result;
    }
}

}  // namespace

namespace {

// Builds one slice of a large message. Callers pass the total with index 0 and leave it 0 for
// later slices. Each slice takes a reliable id of its own, so a message cut in two uses two ids in
// a row.
WireMessage slice_of(uint16_t id, uint16_t index, std::vector<uint8_t> bytes, uint32_t total = 0) {
    WireMessage message = reliable(id, std::move(bytes));
    message.slice = true;
    message.slice_index = index;
    message.total_bytes = total;
    return message;
}

// A peer that breaks its slices (a whole message in the middle of them, a
// later slice with no first) loses the message they belonged to, counted,
// and never gets anything delivered twice or out of order.
TEST(MessagesErrors, BrokenSlicesDropTheirMessageAlone) {
    EndpointHarness peer;
    MessagesSide side(&receive_channels);
    // Announces 10 bytes and brings 4; the rest never comes, because id 1 is a whole message.
    inject(peer, side, wire_payload({slice_of(0, 0, {1, 2, 3, 4}, 10)}));
    inject(peer, side, wire_payload({reliable(1, {7})}));        // cuts message 0 short
    inject(peer, side, wire_payload({slice_of(2, 1, {5, 5})}));  // a slice with no first
    // Ids 3 and 4 are the two halves of a 6-byte message: it must come through whole, which shows
    // that the broken ones before it left nothing behind.
    inject(peer, side, wire_payload({slice_of(3, 0, {8, 8, 8}, 6), slice_of(4, 1, {9, 9, 9})}));
    ASSERT_EQ(side.delivered.size(), 2U);
    EXPECT_EQ(side.delivered[0].bytes, std::vector<uint8_t>({7}));
    EXPECT_EQ(side.delivered[1].bytes, std::vector<uint8_t>({8, 8, 8, 9, 9, 9}));
    // One for the message cut short at id 1 and one for the slice without a first at id 2.
    EXPECT_EQ(side.counter(0, ORRIM_MESSAGES_COUNTER_DROPPED_INVALID), 2U);
    // Each of these slices is well formed by itself and wrong only in its place among the others,
    // so no payload is refused and the ids still move on.
    EXPECT_EQ(side.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED), 0U);
}

// With no block for a large message's assembly, its first slice waits in
// the window; the next datagram tries again, and the message arrives whole.
TEST(MessagesErrors, NoBlockForALargeMessageWaitsForTheNextDatagram) {
    EndpointHarness peer;
    MessagesSide side(&receive_channels);
    // The window's growth, the payload's held block, then the assembly.
    side.allocator.fail_allocation(3);
    // The first 3 of 6 bytes. The window and the held block are granted, and the third allocation,
    // for the whole message, fails.
    inject(peer, side, wire_payload({slice_of(0, 0, {1, 2, 3}, 6)}));
    EXPECT_TRUE(side.delivered.empty());
    EXPECT_EQ(side.object_counter(ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY), 1U);
    // The slice is kept, not dropped: the payload was taken in before the assembly failed, so its
    // bytes have to survive here.
    EXPECT_EQ(orrim_messages_channel_held(side.messages, 0), 1);
    // Only that one allocation fails, so this datagram's attempt gets its block: the held slice
    // goes in first and these 3 bytes complete the message.
    inject(peer, side, wire_payload({slice_of(1, 1, {4, 5, 6})}));
    ASSERT_EQ(side.delivered.size(), 1U);
    EXPECT_EQ(side.delivered[0].bytes, std::vector<uint8_t>({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(orrim_messages_channel_held(side.messages, 0), 0);
}

}  // namespace
