// The packet header writer and reader: the exact bytes of the compact form,
// the choice between the one- and two-byte ack, the round trip over many
// values, the non-canonical headers the reader still takes, and every
// refusal of the reader with its message and what it had stored by then.

#include <gtest/gtest.h>

#include <orrim.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using orrim_test::LogCapture;
using Bytes = std::vector<uint8_t>;

// The reader puts this name in brackets at the front of a refusal, and refusal_message() spells
// out the same "[peer]", so the two must change together.
constexpr const char *kName = "peer";

// What the reader leaves in an output it has not stored.
constexpr uint16_t kSequenceUnset = 0xBEEF;
// A value expected in a refusal case must differ from its marker here, or a stored output could
// not be told from one left alone.
constexpr uint16_t kAckUnset = 0xCAFE;
constexpr uint32_t kAckBitsUnset = 0xDEADBEEF;

// The members stand in the argument order of orrim_write_packet_header(), and the tables below
// fill them by position, so reordering them would silently change every example.
struct Values {
    uint16_t sequence;
    uint16_t ack;
    uint32_t ack_bits;
};

// `length` is the number of header bytes, or -1 on a refusal. After a refusal `values` still holds
// the unset markers wherever the reader stored nothing.
struct ReadResult {
    int length;
    Values values;
};

std::string hex(const Bytes &bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        // Two digits, a space and the terminator fill the four chars exactly.
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X ", byte);
        text += digits;
    }
    // The cut drops the space after the last byte. An empty input gets a visible word, so that the
    // trace of a case without bytes is not blank.
    return text.empty() ? "(none)" : text.substr(0, text.size() - 1);
}

std::string trace(const Values &values) {
    // The longest text, with both numbers at 65535, is 44 characters and a terminator, so 64 is
    // enough.
    char text[64];
    std::snprintf(text, sizeof text, "sequence %u ack %u ack_bits 0x%08X", values.sequence,
                  values.ack, values.ack_bits);
    return text;
}

// Writes into a buffer longer than any header, so that a byte stored past the
// returned length shows.
Bytes write_header(const Values &values) {
    constexpr uint8_t kUntouched = 0xA5;
    Bytes buffer(ORRIM_MAX_PACKET_HEADER_BYTES + 4, kUntouched);
    const int length =
        orrim_write_packet_header(buffer.data(), values.sequence, values.ack, values.ack_bits);
    // The length is checked before it serves as an index and a new size, since a negative one
    // would turn into a huge size_t. Four is the least a header can take: prefix, two sequence
    // bytes and a one-byte ack. The empty result also fails the caller's comparison.
    if (length < 4 || length > ORRIM_MAX_PACKET_HEADER_BYTES) {
        ADD_FAILURE() << "header length " << length;
        return {};
    }
    for (size_t i = static_cast<size_t>(length); i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], kUntouched) << "byte " << i << " written past the header";
    }
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

// Reads from a heap block of exactly bytes.size() bytes, so that the address
// sanitizer sees any read past the end; `packet_bytes` defaults to that size.
ReadResult read_header(const Bytes &bytes, std::optional<int> packet_bytes = std::nullopt) {
    // An empty input gives a block of size zero, whose pointer is still not null, so the "no
    // bytes" case tests the count and not a null packet.
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    // The outputs start at the markers, so what the caller finds afterwards shows which of them
    // the reader wrote.
    ReadResult result{0, {kSequenceUnset, kAckUnset, kAckBitsUnset}};
    result.length = orrim_read_packet_header(
        kName, copy.get(), packet_bytes.value_or(static_cast<int>(bytes.size())),
        &result.values.sequence, &result.values.ack, &result.values.ack_bits);
    return result;
}

void expect_values(const Values &actual, const Values &expected) {
    EXPECT_EQ(actual.sequence, expected.sequence);
    EXPECT_EQ(actual.ack, expected.ack);
    EXPECT_EQ(actual.ack_bits, expected.ack_bits);
}

// The length the writer must choose: 3, plus 1 or 2 for the ack, plus one for
// each ack-bits byte that is not 0xFF.
int canonical_length(const Values &values) {
    // Both operands are promoted to int, so the cast is what wraps the difference: sequence 0 with
    // ack 65535 gives -65535, which becomes 1 and fits the one-byte ack.
    const int distance = static_cast<uint16_t>(values.sequence - values.ack);
    int length = 3 + (distance <= 255 ? 1 : 2);
    for (int k = 0; k < 4; ++k) {
        // For 0xFFF0FFFE the bytes from the lowest are FE, FF, F0, FF, so two are counted. With
        // sequence 0x1234 and ack 0x0F00, 820 apart, the total is 3 + 2 + 2 = 7.
        length += ((values.ack_bits >> (8 * k)) & 0xFF) != 0xFF ? 1 : 0;
    }
    return length;
}

struct Example {
    Values values;
    Bytes bytes;
};

const std::vector<Example> &worked_examples() {
    // The bytes are written out by hand, so they check the writer independently of
    // canonical_length(). Take {3, 65530, 0x7FFFFFFF}: the distance wraps to 9, so bit 5 (0x20)
    // marks a one-byte ack, and only the top ack-bits byte is present, which adds 0x10. The prefix
    // is 0x30, then come the sequence low byte first, 09 and 7F.
    static const std::vector<Example> examples = {
        {{0, 65535, 0x00000000}, {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {{1000, 998, 0xFFFFFFFF}, {0x20, 0xE8, 0x03, 0x02}},
        {{0x1234, 0x0F00, 0xFFF0FFFE}, {0x0A, 0x34, 0x12, 0x00, 0x0F, 0xFE, 0xF0}},
        {{5, 300, 0x12345678}, {0x1E, 0x05, 0x00, 0x2C, 0x01, 0x78, 0x56, 0x34, 0x12}},
        {{3, 65530, 0x7FFFFFFF}, {0x30, 0x03, 0x00, 0x09, 0x7F}},
        {{256, 0, 0xFFFFFFFF}, {0x00, 0x00, 0x01, 0x00, 0x00}},
        {{255, 0, 0xFFFFFFFF}, {0x20, 0xFF, 0x00, 0xFF}},
    };
    return examples;
}

// Headers the writer would not produce but the reader takes at face value.
const std::vector<Example> &non_canonical_headers() {
    // These are for reading only. Writing the same values gives other bytes, so an entry here must
    // not be moved to worked_examples(), whose test compares in both directions.
    static const std::vector<Example> headers = {
        // a present ack-bits byte of 0xFF
        {{1000, 998, 0xFFFFFFFF}, {0x22, 0xE8, 0x03, 0x02, 0xFF}},
        {{7, 6, 0xFFFFFFFF}, {0x3E, 0x07, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
        // the two-byte ack where the distance fits in one byte
        {{1000, 998, 0xFFFFFFFF}, {0x00, 0xE8, 0x03, 0xE6, 0x03}},
        {{7, 7, 0xFFFFFFFF}, {0x00, 0x07, 0x00, 0x07, 0x00}},
        // prefix bits 6 and 7, which the reader ignores
        {{1000, 998, 0xFFFFFFFF}, {0x60, 0xE8, 0x03, 0x02}},
        {{1000, 998, 0xFFFFFFFF}, {0xA0, 0xE8, 0x03, 0x02}},
        {{1000, 998, 0xFFFFFFFF}, {0xE0, 0xE8, 0x03, 0x02}},
        {{5, 300, 0x12345678}, {0xDE, 0x05, 0x00, 0x2C, 0x01, 0x78, 0x56, 0x34, 0x12}},
    };
    return headers;
}

TEST(PacketHeader, WorkedExamplesWriteAndReadBack) {
    LogCapture log;
    for (const Example &example : worked_examples()) {
        SCOPED_TRACE(trace(example.values) + " -> " + hex(example.bytes));
        EXPECT_EQ(write_header(example.values), example.bytes);

        const ReadResult read = read_header(example.bytes);
        EXPECT_EQ(read.length, static_cast<int>(example.bytes.size()));
        expect_values(read.values, example.values);

        // A payload after the header does not change what is read.
        Bytes datagram = example.bytes;
        datagram.insert(datagram.end(), {0x01, 0x20, 0xFF});
        // The whole datagram's size is passed, three more than the header's, so the returned
        // length has to come from the prefix and not from the packet size.
        const ReadResult with_payload = read_header(datagram);
        EXPECT_EQ(with_payload.length, static_cast<int>(example.bytes.size()));
        expect_values(with_payload.values, example.values);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(PacketHeader, AckFormDependsOnlyOnDistance) {
    struct Case {
        uint16_t sequence;
        uint16_t ack;
        bool one_byte;
    };
    // The wrap cases are worked modulo 65536: 200 - 65480 is -65280, which wraps to 256 and needs
    // two bytes, while an ack of 65481 gives 255 and still fits one. An ack ahead of the sequence
    // wraps to a large distance.
    const Case cases[] = {
        {100, 100, true},      // distance 0
        {0, 0, true},          // distance 0
        {356, 101, true},      // 255
        {356, 100, false},     // 256
        {100, 101, false},     // 65535: ack one ahead
        {65535, 0, false},     // 65535
        {0, 65535, true},      // 1, across the wrap
        {200, 65481, true},    // 255, across the wrap
        {200, 65480, false},   // 256, across the wrap
        {32768, 0, false},     // 32768
        {65535, 65280, true},  // 255 at the top of the range
    };
    for (const Case &c : cases) {
        // With all ack bits set no ack-bits byte is written, so the prefix is exactly 0x20 or 0x00
        // and the length shows the ack form alone.
        const Values values{c.sequence, c.ack, 0xFFFFFFFF};
        SCOPED_TRACE(trace(values));
        const Bytes bytes = write_header(values);
        const uint8_t sequence_low = c.sequence & 0xFF;
        const uint8_t sequence_high = c.sequence >> 8;
        if (c.one_byte) {
            const uint8_t distance = static_cast<uint8_t>(c.sequence - c.ack);
            EXPECT_EQ(bytes, (Bytes{0x20, sequence_low, sequence_high, distance}));
        } else {
            // The two-byte form carries the ack itself, low byte first, and not the distance.
            const uint8_t ack_low = c.ack & 0xFF;
            const uint8_t ack_high = c.ack >> 8;
            EXPECT_EQ(bytes, (Bytes{0x00, sequence_low, sequence_high, ack_low, ack_high}));
        }
        const ReadResult read = read_header(bytes);
        EXPECT_EQ(read.length, c.one_byte ? 4 : 5);
        expect_values(read.values, values);
    }
}

TEST(PacketHeader, AckBitsBytesOfAllOnesAreLeftOut) {
    // Bit k + 1 of the prefix announces ack-bits byte k, counted from the lowest, and `present`
    // lists the announced bytes in that order. For 0x00FF00FF bytes 1 and 3 are present, so the
    // bits are 0x04 | 0x10 = 0x14.
    struct Case {
        uint32_t ack_bits;
        uint8_t prefix_bits;
        Bytes present;
    };
    const Case cases[] = {
        {0xFFFFFFFF, 0x00, {}},
        {0x00000000, 0x1E, {0x00, 0x00, 0x00, 0x00}},
        {0xFFFFFF00, 0x02, {0x00}},
        {0xFFFF7FFF, 0x04, {0x7F}},
        {0xFFFEFFFF, 0x08, {0xFE}},
        {0xFEFFFFFF, 0x10, {0xFE}},
        {0xFF000000, 0x0E, {0x00, 0x00, 0x00}},  // not below 0xFF000000: byte 3 left out
        {0x00FF00FF, 0x14, {0x00, 0x00}},        // bytes 1 and 3, no gap between them
        {0xFF00FF00, 0x0A, {0x00, 0x00}},
        {0x01020304, 0x1E, {0x04, 0x03, 0x02, 0x01}},
        {0x7FFFFFFE, 0x12, {0xFE, 0x7F}},
    };
    for (const Case &c : cases) {
        const Values values{10, 9, c.ack_bits};
        SCOPED_TRACE(trace(values));
        // Sequence 10 and ack 9 are one apart, which fixes the front of every case: the one-byte
        // flag, 0A 00 and distance 01. Only the ack-bits part varies.
        Bytes expected{static_cast<uint8_t>(0x20 | c.prefix_bits), 0x0A, 0x00, 0x01};
        expected.insert(expected.end(), c.present.begin(), c.present.end());
        const Bytes bytes = write_header(values);
        EXPECT_EQ(bytes, expected) << hex(bytes);
        // Reading back checks that the bytes left out are filled in as 0xFF.
        const ReadResult read = read_header(bytes);
        EXPECT_EQ(read.length, static_cast<int>(expected.size()));
        expect_values(read.values, values);
    }
}

// Writes into a block of exactly ORRIM_MAX_PACKET_HEADER_BYTES and reads back
// from a block of exactly the written length.
::testing::AssertionResult round_trips(const Values &values) {
    auto buffer = std::make_unique<uint8_t[]>(ORRIM_MAX_PACKET_HEADER_BYTES);
    const int length =
        orrim_write_packet_header(buffer.get(), values.sequence, values.ack, values.ack_bits);
    // A wrong length returns before it is used to form the end of the range copied from the
    // buffer.
    if (length != canonical_length(values)) {
        return ::testing::AssertionFailure() << trace(values) << ": written " << length
                                             << " bytes, expected " << canonical_length(values);
    }
    const ReadResult read = read_header(Bytes(buffer.get(), buffer.get() + length));
    if (read.length != length || read.values.sequence != values.sequence ||
        read.values.ack != values.ack || read.values.ack_bits != values.ack_bits) {
        return ::testing::AssertionFailure()
               << trace(values) << ": read back " << trace(read.values) << " length " << read.length
               << " of " << length;
    }
    return ::testing::AssertionSuccess();
}

TEST(PacketHeader, EveryWrittenHeaderReadsBack) {
    LogCapture log;
    const uint16_t sequences[] = {0,     1,     2,     254,   255,   256,   257,
                                  32767, 32768, 32769, 65279, 65280, 65534, 65535};
    // 255 and 256 lie on either side of the switch between the ack forms, and the values near
    // 32768 and 65535 would show a distance taken as signed.
    const uint16_t distances[] = {0, 1, 254, 255, 256, 257, 32767, 32768, 32769, 65534, 65535};
    const uint32_t ack_bits_values[] = {0x00000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF,
                                        0xFF000000, 0x00FFFFFF, 0xFEFFFFFF, 0xFF00FF00,
                                        0x00FF00FF, 0x80000001, 0x12345678};
    for (uint16_t sequence : sequences) {
        for (uint16_t distance : distances) {
            for (uint32_t ack_bits : ack_bits_values) {
                // The cast wraps below zero: sequence 0 at distance 1 gives ack 65535.
                const Values values{sequence, static_cast<uint16_t>(sequence - distance), ack_bits};
                // ASSERT ends the test at the first failure, which keeps one fault from being
                // reported for many of the 1694 combinations.
                ASSERT_TRUE(round_trips(values));
            }
        }
    }

    // Pseudo-random values, fixed seed. Half the acks are close behind the
    // sequence, and each ack-bits byte is 0xFF half the time, so that both
    // ack forms and every combination of present bytes come up.
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
    for (int i = 0; i < 50000; ++i) {
        const auto sequence = static_cast<uint16_t>(any(random));
        // The near acks lie 0 to 299 behind, so they reach both sides of the 255 limit. A
        // difference below zero is converted to unsigned and cut to 16 bits, which keeps it right
        // modulo 65536: 3 - 10 becomes 65529.
        const auto ack = static_cast<uint16_t>(
            any(random) % 2 == 0 ? sequence - static_cast<int>(any(random) % 300) : any(random));
        uint32_t ack_bits = 0;
        for (int k = 0; k < 4; ++k) {
            const uint32_t byte = any(random) % 2 == 0 ? 0xFF : any(random) & 0xFF;
            // `byte` is unsigned, so shifting it by 24 into the top bits is well defined.
            ack_bits |= byte << (8 * k);
        }
        ASSERT_TRUE(round_trips({sequence, ack, ack_bits}));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(PacketHeader, ReaderTakesNonCanonicalHeaders) {
    LogCapture log;
    for (const Example &header : non_canonical_headers()) {
        SCOPED_TRACE(hex(header.bytes));
        const ReadResult read = read_header(header.bytes);
        // The length is that of the bytes as given, not of the shortest form: the header starting
        // 0x22 counts its 0xFF byte and returns 5, where the writer would need 4.
        EXPECT_EQ(read.length, static_cast<int>(header.bytes.size()));
        expect_values(read.values, header.values);
    }
    EXPECT_TRUE(log.lines().empty());
}

// The reader's tests, in their order, and the message of each.
std::string refusal_message(int test) {
    // The test numbers run one ahead of the numbers in the messages from test 3 on, because the
    // prefix refusal has none. Test 1 wants three bytes, test 2 an even prefix, tests 3 and 4 the
    // four or five bytes up to the end of the one- or two-byte ack, and test 5 the announced
    // ack-bits bytes.
    switch (test) {
        case 1:
            return "[peer] packet too small for packet header (1)\n";
        case 2:
            return "[peer] prefix byte does not indicate a regular packet\n";
        case 3:
            return "[peer] packet too small for packet header (2)\n";
        case 4:
            return "[peer] packet too small for packet header (3)\n";
        default:
            return "[peer] packet too small for packet header (4)\n";
    }
}

TEST(PacketHeader, RefusalsInOrderWithWhatWasStored) {
    struct Case {
        const char *what;
        Bytes bytes;
        std::optional<int> packet_bytes;  // unset: the size of `bytes`
        int test;                         // the reader's test that fails
        // For tests 1 and 2 this is ignored, and its ack_bits is not compared in any case.
        Values stored;                    // sequence from test 3, ack at test 5
    };
    // Several inputs would fail more than one test and so pin the order: two bytes with an odd
    // prefix must be refused for size, and an odd prefix on three bytes for the prefix. The last
    // case has all nine bytes in memory but a count of 8, so the reader must go by the count.
    const Case cases[] = {
        {"no bytes", {}, std::nullopt, 1, {}},
        {"negative count", {0x20, 0xE8, 0x03, 0x02}, -1, 1, {}},
        {"most negative count", {0x20, 0xE8, 0x03, 0x02}, INT_MIN, 1, {}},
        {"two bytes", {0x20, 0x01}, std::nullopt, 1, {}},
        {"two bytes, odd prefix", {0x01, 0x01}, std::nullopt, 1, {}},
        {"odd prefix, three bytes", {0x21, 0x01, 0x00}, std::nullopt, 2, {}},
        {"fragment prefix",
         {0x01, 0x07, 0x00, 0x00, 0x00, 0x20, 0x07, 0x00, 0x01},
         std::nullopt,
         2,
         {}},
        {"prefix 0xFF", Bytes(9, 0xFF), std::nullopt, 2, {}},
        {"one-byte form, three bytes", {0x20, 0x01, 0x00}, std::nullopt, 3, {1, 0, 0}},
        {"one-byte form with every ack-bits byte, three bytes",
         {0x3E, 0x07, 0x00},
         std::nullopt,
         3,
         {7, 0, 0}},
        {"two-byte form, three bytes", {0x00, 0x01, 0x00}, std::nullopt, 4, {1, 0, 0}},
        {"two-byte form, four bytes", {0x00, 0x01, 0x00, 0x00}, std::nullopt, 4, {1, 0, 0}},
        {"first example less its last byte",
         {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
         std::nullopt,
         5,
         {0, 65535, 0}},
        {"one ack-bits byte announced, none there",
         {0x22, 0xE8, 0x03, 0x02},
         std::nullopt,
         5,
         {1000, 998, 0}},
        {"bits 6 and 7 add no bytes but bit 1 does",
         {0xE2, 0xE8, 0x03, 0x02},
         std::nullopt,
         5,
         {1000, 998, 0}},
        {"two-byte form, last ack-bits byte missing",
         {0x1E, 0x05, 0x00, 0x2C, 0x01, 0x78, 0x56, 0x34},
         std::nullopt,
         5,
         {5, 300, 0}},
        {"two-byte form, valid length given as one short",
         {0x1E, 0x05, 0x00, 0x2C, 0x01, 0x78, 0x56, 0x34, 0x12},
         8,
         5,
         {5, 300, 0}},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.bytes));
        // The capture is shared by all cases, and clearing it lets the comparison below require
        // exactly one message from this read.
        log.clear();
        const ReadResult read = read_header(c.bytes, c.packet_bytes);
        EXPECT_EQ(read.length, -1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{refusal_message(c.test)});
        // The sequence is stored once tests 1 and 2 pass and the ack once its own bytes are known
        // to be there, so a refusal can leave both changed. ack_bits stays untouched on every
        // refusal.
        EXPECT_EQ(read.values.sequence, c.test >= 3 ? c.stored.sequence : kSequenceUnset);
        EXPECT_EQ(read.values.ack, c.test == 5 ? c.stored.ack : kAckUnset);
        EXPECT_EQ(read.values.ack_bits, kAckBitsUnset);
    }
}

TEST(PacketHeader, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    std::vector<Example> headers = worked_examples();
    const std::vector<Example> &others = non_canonical_headers();
    headers.insert(headers.end(), others.begin(), others.end());
    LogCapture log;
    for (const Example &header : headers) {
        // The form is taken from the full header, since the shortened copy may have no prefix byte
        // left.
        const bool one_byte_form = (header.bytes[0] & 0x20) != 0;
        for (size_t kept = 0; kept < header.bytes.size(); ++kept) {
            const Bytes truncated(header.bytes.begin(),
                                  header.bytes.begin() + static_cast<std::ptrdiff_t>(kept));
            SCOPED_TRACE(hex(header.bytes) + " cut to " + std::to_string(kept));
            // Test 2 cannot come up, as all these prefixes are even. The nine-byte header starting
            // 0x1E fails test 1 at 0 to 2 bytes, test 4 at 3 and 4, and test 5 at 5 to 8. A
            // four-byte header never reaches test 5.
            int test = 5;
            if (kept < 3) {
                test = 1;
            } else if (one_byte_form && kept < 4) {
                test = 3;
            } else if (!one_byte_form && kept < 5) {
                test = 4;
            }
            log.clear();
            EXPECT_EQ(read_header(truncated).length, -1);
            EXPECT_EQ(log.lines(), std::vector<std::string>{refusal_message(test)});
        }
    }
}

TEST(PacketHeader, RefusalIsADebugMessage) {
    const Bytes too_short{0x20, 0x01};
    for (int level : {ORRIM_LOG_LEVEL_NONE, ORRIM_LOG_LEVEL_ERROR, 2}) {
        SCOPED_TRACE("log level " + std::to_string(level));
        // The other tests use the capture's default level, at which refusals do show. Here the
        // level is set for each pass, and the read must still return -1 although nothing is
        // logged.
        LogCapture log(level);
        EXPECT_EQ(read_header(too_short).length, -1);
        EXPECT_TRUE(log.lines().empty());
    }
}

}  // namespace
