// The fragment reader: the layout of the fragments of one payload, every
// refusal in its order with its message and what had been stored by then,
// the edge cases it accepts, and that it never reads past the datagram.

#include <gtest/gtest.h>

#include <orrim.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wire_model.h"
#include "wire/fragment_header.h"

namespace {

using orrim_test::LogCapture;
namespace wire_model = orrim_test::wire_model;
using Bytes = std::vector<uint8_t>;

// Passed as the name argument of each read; it comes back as the "[receiver] " prefix of the
// messages. debug() and the truncation test spell that prefix out by hand, so a new name has to be
// changed in those places too.
constexpr const char *kName = "receiver";
// The expected messages contain 16 and 1024 as plain text, so changing this limit or the fragment
// size below breaks those strings as well as the boundary rows (17 fragments, 1025 bytes).
constexpr int kMaxFragments = 16;
constexpr int kFragmentSize = 1024;

// Filled by position throughout the tables below: id, count, chunk bytes, sequence, ack, ack bits.
// For example {2, 3, 452, 7, 0, 0} is the last of three fragments with 452 bytes of chunk in
// sequence 7. Reordering the members would silently change what the rows mean.
struct Fields {
    int fragment_id;
    int num_fragments;
    int fragment_bytes;
    uint16_t sequence;
    uint16_t ack;
    uint32_t ack_bits;
};

// What the reader leaves in an output it has not stored.
constexpr Fields kUnset{-77, -77, -77, 0xBEEF, 0xCAFE, 0xDEADBEEF};

// Carries the return value together with the outputs, so that a test can check what a refused read
// had already stored.
struct Outcome {
    int result;
    Fields fields;
};

// Text for failure traces. Bytes 01 07 give "01 07 (2 bytes)"; beyond `count` bytes the dump stops
// with "..." while the total in brackets still gives the full size.
std::string hex_prefix(const Bytes &bytes, size_t count = 16) {
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < count; ++i) {
        // Two hex digits, a space and the terminating NUL fill the four characters exactly.
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X ", bytes[i]);
        text += digits;
    }
    if (bytes.size() > count) {
        text += "...";
    }
    return text + "(" + std::to_string(bytes.size()) + " bytes)";
}

// Builds the complete line the sink is expected to receive, including the newline, because the log
// lines are compared for equality and not searched.
std::string debug(const std::string &text) { return "[receiver] " + text + "\n"; }

// Lets the library write into the largest possible buffer and then trims it to the returned
// length, so size() is the true length of the encoded header. Sequence 7, ack 6 with all ack bits
// set gives 4 bytes; with ack bits 0x0000000B it gives 8.
Bytes canonical_header(uint16_t sequence, uint16_t ack, uint32_t ack_bits) {
    Bytes header(ORRIM_MAX_PACKET_HEADER_BYTES);
    const int length = orrim_write_packet_header(header.data(), sequence, ack, ack_bits);
    header.resize(static_cast<size_t>(length));
    return header;
}

// A repeatable pattern that starts 5, 18, 31 and wraps modulo 256 through the cast. The reader is
// not expected to look at these bytes, so their values matter just for comparing datagrams.
Bytes chunk_of(int bytes) {
    Bytes chunk(static_cast<size_t>(bytes));
    for (int i = 0; i < bytes; ++i) {
        chunk[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13 + 5);
    }
    return chunk;
}

// A fragment datagram of the model's fragment header, then `header` (for
// fragment 0; any bytes, so that a test can embed a broken one), then a
// chunk.
Bytes fragment(uint16_t sequence, int fragment_id, int num_fragments, const Bytes &header,
               int chunk_bytes) {
    // The length is the 5 bytes of the fragment header plus `header` plus the chunk. Nothing is
    // checked here: the id may lie beyond the count and the header may be missing or malformed,
    // which is what the refusal tables rely on.
    Bytes bytes(wire_model::kFragmentHeaderBytes);
    wire_model::write_fragment_header(bytes.data(), sequence, fragment_id, num_fragments);
    bytes.insert(bytes.end(), header.begin(), header.end());
    const Bytes chunk = chunk_of(chunk_bytes);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return bytes;
}

// The first `bytes` bytes of a datagram.
Bytes cut(const Bytes &datagram, size_t bytes) {
    // `bytes` must not exceed the size of the datagram, or the end iterator would lie outside it.
    return Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(bytes));
}

// Reads from a heap block of exactly bytes.size() bytes, so that the address
// sanitizer sees any read past the end; `packet_bytes` defaults to that size.
Outcome read_fragment(const Bytes &bytes, int max_fragments = kMaxFragments,
                      int fragment_size = kFragmentSize,
                      std::optional<int> packet_bytes = std::nullopt) {
    // With no bytes this is still a non-null pointer, to a block of length zero, so the empty
    // datagram goes through the same call as the others.
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    // Starting from the marker values makes an output that was never stored distinguishable from
    // one stored as zero.
    Outcome outcome{0, kUnset};
    Fields &f = outcome.fields;
    // The length handed over can differ from the size of the block when a test passes
    // `packet_bytes`, which is how a negative length gets to the reader.
    outcome.result = orrim_read_fragment_header(
        kName, copy.get(), packet_bytes.value_or(static_cast<int>(bytes.size())), max_fragments,
        fragment_size, &f.fragment_id, &f.num_fragments, &f.fragment_bytes, &f.sequence, &f.ack,
        &f.ack_bits);
    return outcome;
}

// Uses EXPECT throughout so that one run shows every field that differs. A failure is reported at
// these lines, so callers set a SCOPED_TRACE to tell which case it came from.
void expect_fields(const Fields &actual, const Fields &expected) {
    EXPECT_EQ(actual.fragment_id, expected.fragment_id);
    EXPECT_EQ(actual.num_fragments, expected.num_fragments);
    EXPECT_EQ(actual.fragment_bytes, expected.fragment_bytes);
    EXPECT_EQ(actual.sequence, expected.sequence);
    EXPECT_EQ(actual.ack, expected.ack);
    EXPECT_EQ(actual.ack_bits, expected.ack_bits);
}

// Pins the wire layout with bytes written by hand. 2500 bytes split into 1024 + 1024 + 452, and
// the three datagrams are checked against the model and then read back.
TEST(FragmentHeader, PayloadOf2500BytesInThreeFragments) {
    // Prefix 3E, sequence 7 with the low byte first, the distance 7 - 6 = 1 back to the ack, then
    // the four ack-bits bytes, low byte first. None of those four is 0xFF, so none is left out.
    const Bytes header{0x3E, 0x07, 0x00, 0x01, 0x0B, 0x00, 0x00, 0x00};
    // Checks the hand-written header against the library's writer before it is embedded, so that a
    // mismatch shows up here and not as a puzzling failure in the loop.
    ASSERT_EQ(canonical_header(7, 6, 0x0000000B), header);

    Bytes payload(2500);
    for (size_t i = 0; i < payload.size(); ++i) {
        // The pattern depends on the position in the payload.
        payload[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    struct Row {
        Bytes first_bytes;
        size_t datagram_length;
        Fields fields;
    };
    // The bytes are prefix, sequence low, sequence high, fragment id and count minus one, so three
    // fragments are sent as 02. The lengths are 5 + 8 + 1024 = 1037, 5 + 1024 = 1029 and 5 + 452 =
    // 457; only the first has an embedded packet header.
    const Row rows[] = {
        {{0x01, 0x07, 0x00, 0x00, 0x02}, 1037, {0, 3, 1024, 7, 6, 0x0000000B}},
        {{0x01, 0x07, 0x00, 0x01, 0x02}, 1029, {1, 3, 1024, 7, 0, 0}},
        {{0x01, 0x07, 0x00, 0x02, 0x02}, 457, {2, 3, 452, 7, 0, 0}},
    };
    LogCapture log;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("fragment " + std::to_string(i));
        Bytes datagram = rows[i].first_bytes;
        if (i == 0) {
            datagram.insert(datagram.end(), header.begin(), header.end());
        }
        const size_t begin = i * kFragmentSize;
        // The last fragment takes what is left: for i = 2 the range is 2048 to min(2500, 3072),
        // which is 452 bytes.
        const size_t end = std::min(payload.size(), begin + kFragmentSize);
        const Bytes chunk(payload.begin() + static_cast<std::ptrdiff_t>(begin),
                          payload.begin() + static_cast<std::ptrdiff_t>(end));
        datagram.insert(datagram.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(datagram.size(), rows[i].datagram_length);
        // The model that the other tests build their datagrams with lays
        // out the same bytes.
        EXPECT_EQ(wire_model::fragment_datagram(7, static_cast<int>(i), 3, chunk, 6, 0x0000000B),
                  datagram);

        const Outcome outcome = read_fragment(datagram);
        // The result is the 5 bytes of the fragment header even for fragment 0. The embedded
        // packet header is not included in it, nor in the 1024 reported as fragment_bytes.
        EXPECT_EQ(outcome.result, ORRIM_FRAGMENT_HEADER_BYTES);
        // For fragments 1 and 2 the expected ack and ack bits are 0 and not the marker values, so
        // the reader has to store zeros when no packet header is embedded.
        expect_fields(outcome.fields, rows[i].fields);
    }
    EXPECT_TRUE(log.lines().empty());
}

// What the model writes, the library reads as the values it was written
// from, and the model reads alike; the library's own writer lays out the
// same fragment header and embedded packet header.
TEST(FragmentHeader, ModelWriterAgreesWithTheLibrary) {
    // One set of values goes through both writers and both readers. `what` names the row in the
    // failure trace.
    struct Case {
        const char *what;
        uint16_t sequence;
        int fragment_id;
        int num_fragments;
        int chunk_bytes;
        uint16_t ack;  // ack and ack_bits travel in fragment 0 only
        uint32_t ack_bits;
    };
    // Distances decide the header form. Sequence 0 with ack 65535 is a distance of 1 after
    // wrapping, so one byte holds it, and the header is 1 + 2 + 1 + 4 = 8 bytes. Sequence 65535
    // with ack 65000 is 535 back, more than a byte can hold, so the ack takes two bytes.
    const Case cases[] = {
        {"only fragment, empty chunk, longest one-byte-ack header", 0, 0, 1, 0, 65535, 0},
        {"fragment 0 of three", 7, 0, 3, kFragmentSize, 6, 0x0000000B},
        {"last of three", 7, 2, 3, 452, 0, 0},
        {"sequence low byte first", 0xABCD, 1, 2, 1, 0, 0},
        {"fragment 0 with a two-byte ack", 65535, 0, 16, kFragmentSize, 65000, 0x12345678},
        {"last of the most fragments a receiver takes by default", 300, 15, 16, 10, 0, 0},
        {"last of 256 fragments", 5, 255, 256, 1, 0, 0},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes datagram = wire_model::fragment_datagram(
            c.sequence, c.fragment_id, c.num_fragments, chunk_of(c.chunk_bytes), c.ack, c.ack_bits);
        // Raised above 16 just for the row with 256 fragments, which would otherwise be refused
        // for its count.
        const int max_fragments = std::max(kMaxFragments, c.num_fragments);
        const bool first = c.fragment_id == 0;
        // The ack values of a later fragment are not on the wire, so zeros are expected there
        // whatever the row says.
        const Fields expected{c.fragment_id,
                              c.num_fragments,
                              c.chunk_bytes,
                              c.sequence,
                              first ? c.ack : uint16_t{0},
                              first ? c.ack_bits : 0u};

        const Outcome outcome = read_fragment(datagram, max_fragments);
        EXPECT_EQ(outcome.result, ORRIM_FRAGMENT_HEADER_BYTES);
        expect_fields(outcome.fields, expected);

        wire_model::FragmentHeader model;
        // An ASSERT, because the model's fields are worth comparing only after it has accepted the
        // datagram.
        ASSERT_TRUE(wire_model::read_fragment(datagram.data(), static_cast<int>(datagram.size()),
                                              max_fragments, kFragmentSize, &model));
        expect_fields({model.fragment_id, model.num_fragments, model.fragment_bytes, model.sequence,
                       model.ack, model.ack_bits},
                      expected);

        // Rebuilds the headers with the library's writers and compares them with the front of the
        // model's datagram. The chunk is left out by cutting to the length of the headers: 5 bytes
        // for a later fragment, 5 plus the packet header for fragment 0.
        Bytes library(ORRIM_FRAGMENT_HEADER_BYTES);
        orrim::detail::write_fragment_header(library.data(), c.sequence, c.fragment_id,
                                             c.num_fragments);
        if (first) {
            const Bytes header = canonical_header(c.sequence, c.ack, c.ack_bits);
            library.insert(library.end(), header.begin(), header.end());
        }
        EXPECT_EQ(cut(datagram, library.size()), library);
    }
    EXPECT_TRUE(log.lines().empty());
}

// How far the reader got before it refused: the outputs stored by then.
enum class Stored {
    // The order of the enumerators matters: expect_refused compares them with >=, so a later stage
    // includes what the earlier ones stored. A new stage must go in at its place in the reader's
    // sequence.
    nothing,        // tests 1 and 2
    header_fields,  // sequence, fragment id and count, from step 3 (tests 4 and 5)
    chunk_length,   // and fragment_bytes, from step 6 (the checks of fragment 0's header)
    everything,     // and ack and ack_bits, after the header check (tests 8 and 10)
};

// One row of a refusal table. The last three members have defaults, so most rows leave them out; a
// row that needs the last one has to spell out the two before it, as the row with the negative
// length does.
struct Refusal {
    const char *what;
    Bytes bytes;
    // The complete list of expected lines in order. A bad embedded header produces two, the packet
    // header reader's own message and then the fragment reader's.
    std::vector<std::string> messages;
    Stored stored;
    // Compared only as far as `stored` reaches. Values beyond that stage are placeholders, such as
    // the 0 for fragment_bytes in a row refused for its fragment count.
    Fields expected;
    int max_fragments = kMaxFragments;
    int fragment_size = kFragmentSize;
    std::optional<int> packet_bytes = std::nullopt;
};

// Checks the three visible effects of a refusal: the result -1, the exact log lines, and for each
// output either the expected value or the untouched marker. The last part catches a reader that
// stores a value earlier or later than its place in the sequence.
void expect_refused(const Refusal &refusal, LogCapture &log) {
    SCOPED_TRACE(std::string(refusal.what) + ": " + hex_prefix(refusal.bytes));
    // One capture serves a whole table, so lines of the previous row must go before the comparison
    // below.
    log.clear();
    const Outcome outcome = read_fragment(refusal.bytes, refusal.max_fragments,
                                          refusal.fragment_size, refusal.packet_bytes);
    EXPECT_EQ(outcome.result, -1);
    // Equality of the whole list also fails on an extra message or a changed order, so it shows
    // which check came first.
    EXPECT_EQ(log.lines(), refusal.messages);

    const Fields &actual = outcome.fields;
    const Fields &expected = refusal.expected;
    const bool header_fields = refusal.stored >= Stored::header_fields;
    const bool chunk_length = refusal.stored >= Stored::chunk_length;
    const bool everything = refusal.stored == Stored::everything;
    // A field counts as unset when it still holds its kUnset value; none of the rows uses those
    // marker values as real data.
    EXPECT_EQ(actual.sequence, header_fields ? expected.sequence : kUnset.sequence);
    EXPECT_EQ(actual.fragment_id, header_fields ? expected.fragment_id : kUnset.fragment_id);
    EXPECT_EQ(actual.num_fragments, header_fields ? expected.num_fragments : kUnset.num_fragments);
    EXPECT_EQ(actual.fragment_bytes,
              chunk_length ? expected.fragment_bytes : kUnset.fragment_bytes);
    EXPECT_EQ(actual.ack, everything ? expected.ack : kUnset.ack);
    EXPECT_EQ(actual.ack_bits, everything ? expected.ack_bits : kUnset.ack_bits);
}

TEST(FragmentHeader, RefusesShortDatagramsAndOtherPrefixes) {
    // A well-formed middle fragment with a full chunk, so the one change a row makes to it is the
    // reason for the refusal.
    const Bytes whole = fragment(7, 1, 3, {}, kFragmentSize);
    const std::string too_small = debug("packet is too small to read fragment header");
    const std::string not_fragment = debug("prefix byte is not a fragment");
    // Changes the first byte alone. 0x03, 0x81 and 0xFF all have bit 0 set like the true prefix
    // 0x01, so a reader that tested that bit instead of the whole byte would let them through.
    auto with_prefix = [&](uint8_t prefix) {
        Bytes bytes = whole;
        bytes[0] = prefix;
        return bytes;
    };
    // The four-byte regular packet also has the wrong prefix, yet the expected message is about
    // size, which fixes the length check as the first one. The length -1 must count as too small;
    // converted to an unsigned type it would look huge and the read would go on.
    const std::vector<Refusal> refusals = {
        {"no bytes", {}, {too_small}, Stored::nothing, {}},
        {"four bytes of a fragment", cut(whole, 4), {too_small}, Stored::nothing, {}},
        {"four bytes of a regular packet",
         canonical_header(7, 6, 0xFFFFFFFF),
         {too_small},
         Stored::nothing,
         {}},
        {"negative count",
         whole,
         {too_small},
         Stored::nothing,
         {},
         kMaxFragments,
         kFragmentSize,
         -1},
        {"prefix 0x03", with_prefix(0x03), {not_fragment}, Stored::nothing, {}},
        {"prefix 0x81", with_prefix(0x81), {not_fragment}, Stored::nothing, {}},
        {"prefix 0xFF", with_prefix(0xFF), {not_fragment}, Stored::nothing, {}},
        {"regular prefix", with_prefix(0x00), {not_fragment}, Stored::nothing, {}},
    };
    LogCapture log;
    for (const Refusal &refusal : refusals) {
        expect_refused(refusal, log);
    }
}

TEST(FragmentHeader, RefusesFragmentCountAndIdOutOfRange) {
    // Valid ids run from 0 to count - 1, so id 3 of 3 is refused. Id 200 of 21 fragments breaks
    // both rules and reports only the count. Fragment 0 of 256 has no packet header at all, and
    // the single message shows that the header was not looked at yet.
    const std::vector<Refusal> refusals = {
        {"17 fragments, at most 16",
         fragment(7, 1, 17, {}, kFragmentSize),
         {debug("num fragments 17 outside of range of max fragments 16")},
         Stored::header_fields,
         {1, 17, 0, 7, 0, 0}},
        {"256 fragments, at most 255; count checked before fragment 0's header",
         fragment(7, 0, 256, {}, 0),
         {debug("num fragments 256 outside of range of max fragments 255")},
         Stored::header_fields,
         {0, 256, 0, 7, 0, 0},
         255},
        {"count checked before id",
         fragment(7, 200, 21, {}, kFragmentSize),
         {debug("num fragments 21 outside of range of max fragments 16")},
         Stored::header_fields,
         {200, 21, 0, 7, 0, 0}},
        {"id equal to the count",
         fragment(7, 3, 3, {}, kFragmentSize),
         {debug("fragment id 3 outside of range of num fragments 3")},
         Stored::header_fields,
         {3, 3, 0, 7, 0, 0}},
        {"id 255 of one fragment",
         fragment(0xABCD, 255, 1, {}, 10),
         {debug("fragment id 255 outside of range of num fragments 1")},
         Stored::header_fields,
         {255, 1, 0, 0xABCD, 0, 0}},
    };
    LogCapture log;
    for (const Refusal &refusal : refusals) {
        expect_refused(refusal, log);
    }
}

TEST(FragmentHeader, RefusesFragmentZeroWithABadPacketHeader) {
    const std::string bad_header = debug("bad packet header in fragment");
    // The count stays at 3, so neither the count nor the id check can refuse these datagrams
    // before the embedded header is reached.
    auto fragment_zero = [](uint16_t sequence, const Bytes &header, int chunk_bytes) {
        return fragment(sequence, 0, 3, header, chunk_bytes);
    };
    // At this stage fragment_bytes still holds everything after the 5-byte fragment header,
    // embedded header included: 8 + 1024 in the sequence mismatch row. That row logs one line,
    // because the packet header itself was read without complaint. Printed as signed 16-bit
    // numbers, 65535 and 32768 would come out as -1 and -32768.
    const std::vector<Refusal> refusals = {
        {"no room for the header",
         fragment_zero(7, {}, 0),
         {debug("packet too small for packet header (1)"), bad_header},
         Stored::chunk_length,
         {0, 3, 0, 7, 0, 0}},
        {"header with a fragment prefix",
         fragment_zero(7, fragment(7, 0, 3, {}, 0), kFragmentSize),
         {debug("prefix byte does not indicate a regular packet"), bad_header},
         Stored::chunk_length,
         {0, 3, 5 + kFragmentSize, 7, 0, 0}},
        {"one-byte form without its distance",
         fragment_zero(7, cut(canonical_header(7, 6, 0xFFFFFFFF), 3), 0),
         {debug("packet too small for packet header (2)"), bad_header},
         Stored::chunk_length,
         {0, 3, 3, 7, 0, 0}},
        {"two-byte form without its ack",
         fragment_zero(7, {0x00, 0x07, 0x00, 0x06}, 0),
         {debug("packet too small for packet header (3)"), bad_header},
         Stored::chunk_length,
         {0, 3, 4, 7, 0, 0}},
        {"header cut short by one byte",
         fragment_zero(7, cut(canonical_header(7, 6, 0x0000000B), 7), 0),
         {debug("packet too small for packet header (4)"), bad_header},
         Stored::chunk_length,
         {0, 3, 7, 7, 0, 0}},
        {"embedded sequence 7 in fragment of sequence 8",
         fragment_zero(8, canonical_header(7, 6, 0x0000000B), kFragmentSize),
         {debug("bad packet sequence in fragment. expected 8, got 7")},
         Stored::chunk_length,
         {0, 3, 8 + kFragmentSize, 8, 0, 0}},
        {"sequences printed as unsigned",
         fragment_zero(65535, canonical_header(32768, 32767, 0), 1),
         {debug("bad packet sequence in fragment. expected 65535, got 32768")},
         Stored::chunk_length,
         {0, 3, 8 + 1, 65535, 0, 0}},
    };
    LogCapture log;
    for (const Refusal &refusal : refusals) {
        expect_refused(refusal, log);
    }
}

TEST(FragmentHeader, RefusesFragmentZeroWithANonCanonicalHeader) {
    // Each spells sequence 7, ack 6, ack bits all ones (canonically 20 07 00 01),
    // or sequence 7, ack 6, ack bits 0x0000000B (canonically 3E 07 00 01 0B 00 00 00),
    // and each is taken by the packet header reader on its own.
    const Bytes variants[] = {
        {0x00, 0x07, 0x00, 0x06, 0x00},                          // two-byte ack
        {0x22, 0x07, 0x00, 0x01, 0xFF},                          // present ack-bits byte 0xFF
        {0x3E, 0x07, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},        // all four present, all 0xFF
        {0x60, 0x07, 0x00, 0x01},                                // prefix bit 6
        {0xA0, 0x07, 0x00, 0x01},                                // prefix bit 7
        {0xBE, 0x07, 0x00, 0x01, 0x0B, 0x00, 0x00, 0x00},        // bit 7 on a full header
        {0x1E, 0x07, 0x00, 0x06, 0x00, 0x0B, 0x00, 0x00, 0x00},  // two-byte ack, full
    };
    LogCapture log;
    for (const Bytes &header : variants) {
        uint16_t sequence = 0;
        uint16_t ack = 0;
        uint32_t ack_bits = 0;
        // Makes sure the packet header reader takes the bytes in full. Without this a malformed
        // row could be refused for another reason, and the table would no longer test the
        // canonical form.
        ASSERT_EQ(orrim_read_packet_header(kName, header.data(), static_cast<int>(header.size()),
                                           &sequence, &ack, &ack_bits),
                  static_cast<int>(header.size()))
            << hex_prefix(header);
        ASSERT_EQ(sequence, 7);

        const int chunk = 100;
        // A count of 1 makes this the last fragment, so 100 bytes of chunk is an allowed length
        // and the header is the only thing wrong. The expected fragment_bytes still includes the
        // header, for example 5 + 100 = 105 for the first variant.
        expect_refused({"non-canonical header",
                        fragment(7, 0, 1, header, chunk),
                        {debug("non-canonical packet header in fragment")},
                        Stored::chunk_length,
                        {0, 1, static_cast<int>(header.size()) + chunk, 7, 0, 0}},
                       log);
    }
}

TEST(FragmentHeader, RefusesChunksOfTheWrongLength) {
    const Bytes header = canonical_header(7, 6, 0x0000000B);
    const std::string over = debug("fragment bytes 1025 > fragment size 1024");
    // By now the header has been subtracted, so fragment 0 with an 8-byte header and 1025 bytes of
    // chunk reports 1025. The upper limit holds for each fragment and is checked first; being
    // short is refused only for a fragment that is not the last. With a fragment size of 8, a
    // chunk of 9 is over.
    const std::vector<Refusal> refusals = {
        {"non-last fragment one byte over",
         fragment(7, 1, 3, {}, kFragmentSize + 1),
         {over},
         Stored::everything,
         {1, 3, 1025, 7, 0, 0}},
        {"last fragment one byte over",
         fragment(7, 2, 3, {}, kFragmentSize + 1),
         {over},
         Stored::everything,
         {2, 3, 1025, 7, 0, 0}},
        {"fragment 0 one byte over, header not counted",
         fragment(7, 0, 3, header, kFragmentSize + 1),
         {over},
         Stored::everything,
         {0, 3, 1025, 7, 6, 0x0000000B}},
        {"only fragment one byte over",
         fragment(7, 0, 1, header, kFragmentSize + 1),
         {over},
         Stored::everything,
         {0, 1, 1025, 7, 6, 0x0000000B}},
        {"non-last fragment one byte short",
         fragment(7, 1, 3, {}, kFragmentSize - 1),
         {debug("fragment 1 is 1023 bytes, which is not the expected fragment size 1024")},
         Stored::everything,
         {1, 3, 1023, 7, 0, 0}},
        {"fragment 0 short of a full chunk",
         fragment(7, 0, 3, header, 1000),
         {debug("fragment 0 is 1000 bytes, which is not the expected fragment size 1024")},
         Stored::everything,
         {0, 3, 1000, 7, 6, 0x0000000B}},
        {"five bytes, not the last fragment",
         fragment(7, 1, 3, {}, 0),
         {debug("fragment 1 is 0 bytes, which is not the expected fragment size 1024")},
         Stored::everything,
         {1, 3, 0, 7, 0, 0}},
        {"small fragment size",
         fragment(7, 3, 10, {}, 9),
         {debug("fragment bytes 9 > fragment size 8")},
         Stored::everything,
         {3, 10, 9, 7, 0, 0},
         kMaxFragments,
         8},
    };
    LogCapture log;
    for (const Refusal &refusal : refusals) {
        expect_refused(refusal, log);
    }
}

TEST(FragmentHeader, AcceptsEdgeCases) {
    const Bytes all_ones = canonical_header(7, 6, 0xFFFFFFFF);   // 4 bytes
    const Bytes longest = canonical_header(5, 300, 0x12345678);  // 9 bytes
    const Bytes inner = canonical_header(7, 6, 0x0000000B);
    // The chunk starts with a complete packet header of 8 bytes followed by 1016 others, 1024 in
    // all. Since the id is 1, those bytes are payload: ack and ack bits must read as 0 and the
    // header must not be taken off the length.
    const Bytes looks_like_fragment_zero =
        fragment(7, 1, 3, inner, kFragmentSize - static_cast<int>(inner.size()));

    // The fragment size stays at 1024 for each row; only the limit on the count can be changed.
    struct Case {
        const char *what;
        Bytes bytes;
        Fields expected;
        int max_fragments = kMaxFragments;
    };
    // The limits are inclusive: 16 of 16, 256 of 256 and a full chunk of 1024 pass. With the
    // longest header the datagram is 5 + 9 + 1024 = 1038 bytes. Sequence 3 with ack 65530 is a
    // distance of 9 across the wrap, which fits the one-byte form.
    const Case cases[] = {
        {"five-byte last fragment", fragment(7, 1, 2, {}, 0), {1, 2, 0, 7, 0, 0}},
        {"only fragment, headers alone",
         fragment(7, 0, 1, all_ones, 0),
         {0, 1, 0, 7, 6, 0xFFFFFFFF}},
        {"only fragment, one byte", fragment(7, 0, 1, all_ones, 1), {0, 1, 1, 7, 6, 0xFFFFFFFF}},
        {"only fragment, full chunk",
         fragment(7, 0, 1, all_ones, kFragmentSize),
         {0, 1, kFragmentSize, 7, 6, 0xFFFFFFFF}},
        {"longest header and a full chunk",
         fragment(5, 0, 1, longest, kFragmentSize),
         {0, 1, kFragmentSize, 5, 300, 0x12345678}},
        {"first of two, longest header",
         fragment(5, 0, 2, longest, kFragmentSize),
         {0, 2, kFragmentSize, 5, 300, 0x12345678}},
        {"16 fragments, at most 16", fragment(7, 15, 16, {}, 10), {15, 16, 10, 7, 0, 0}},
        {"256 fragments, at most 256", fragment(7, 255, 256, {}, 1), {255, 256, 1, 7, 0, 0}, 256},
        {"one fragment, at most one",
         fragment(7, 0, 1, all_ones, 3),
         {0, 1, 3, 7, 6, 0xFFFFFFFF},
         1},
        {"chunk that begins like fragment 0", looks_like_fragment_zero, {1, 3, 1024, 7, 0, 0}},
        {"sequence low byte first", fragment(0xABCD, 2, 3, {}, 5), {2, 3, 5, 0xABCD, 0, 0}},
        {"fragment 0 across the wrap",
         fragment(3, 0, 5, canonical_header(3, 65530, 0x7FFFFFFF), kFragmentSize),
         {0, 5, kFragmentSize, 3, 65530, 0x7FFFFFFF}},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + hex_prefix(c.bytes));
        const Outcome outcome = read_fragment(c.bytes, c.max_fragments);
        EXPECT_EQ(outcome.result, ORRIM_FRAGMENT_HEADER_BYTES);
        expect_fields(outcome.fields, c.expected);
    }
    // Checked once after the loop, since an accepted fragment must not log anything in any of the
    // rows.
    EXPECT_TRUE(log.lines().empty());
}

TEST(FragmentHeader, AcceptsEveryCanonicalHeaderInFragmentZero) {
    // The fixed seed makes a failing round repeat in the next run with the same standard library.
    std::mt19937 random(7319u);
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
    LogCapture log;
    for (int i = 0; i < 3000; ++i) {
        const auto sequence = static_cast<uint16_t>(any(random));
        // Even rounds place the ack 0 to 299 behind the sequence, so both the one-byte form (up to
        // 255) and the two-byte form occur; odd rounds take any ack. A negative difference wraps
        // in the cast: sequence 10 with distance 20 gives 65526.
        const auto ack = static_cast<uint16_t>(
            i % 2 == 0 ? sequence - static_cast<int>(any(random) % 300) : any(random));
        uint32_t ack_bits = 0;
        for (int k = 0; k < 4; ++k) {
            // About half of the bytes become 0xFF, the value the header leaves out. Uniform bits
            // would hardly ever produce headers with several bytes missing.
            ack_bits |= (any(random) % 2 == 0 ? 0xFFu : any(random) & 0xFF) << (8 * k);
        }
        const Bytes header = canonical_header(sequence, ack, ack_bits);
        const int chunk = static_cast<int>(any(random) % 64);
        // With one fragment of at most 64 bytes and a chunk of 0 to 63, the count, id and length
        // checks all pass, so a refusal here points at the embedded header.
        const Outcome outcome = read_fragment(fragment(sequence, 0, 1, header, chunk), 1, 64);
        ASSERT_EQ(outcome.result, ORRIM_FRAGMENT_HEADER_BYTES)
            << "sequence " << sequence << " ack " << ack << " ack_bits " << ack_bits;
        expect_fields(outcome.fields, {0, 1, chunk, sequence, ack, ack_bits});
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(FragmentHeader, EveryTruncationIsReadWithinTheDatagram) {
    const std::string too_small = debug("packet is too small to read fragment header");
    const std::string packet_too_small = "[receiver] packet too small for packet header (";
    const std::string bad_header = debug("bad packet header in fragment");
    struct Case {
        Bytes datagram;
        // The second number of each row below. For sequence 256 with ack 0 it is 6: the distance
        // 256 needs the two-byte ack, and of the ack bits 0xFFFF00FF just the one zero byte is
        // present, so 1 + 2 + 2 + 1.
        size_t header_bytes;  // the embedded packet header, fragment 0 only
    };
    const Case cases[] = {
        {fragment(7, 0, 1, canonical_header(7, 6, 0xFFFFFFFF), 3), 4},
        {fragment(7, 0, 1, canonical_header(7, 6, 0x0000000B), 3), 8},
        {fragment(5, 0, 1, canonical_header(5, 300, 0x12345678), 2), 9},
        {fragment(256, 0, 1, canonical_header(256, 0, 0xFFFF00FF), 1), 6},
        {fragment(7, 1, 2, {}, 4), 0},
    };
    LogCapture log;
    for (const Case &c : cases) {
        // Runs from the empty datagram up to and including the full one. read_fragment copies each
        // prefix into a block of its own size, so a read past the cut is visible to the address
        // sanitizer.
        for (size_t kept = 0; kept <= c.datagram.size(); ++kept) {
            const Bytes truncated(c.datagram.begin(),
                                  c.datagram.begin() + static_cast<std::ptrdiff_t>(kept));
            SCOPED_TRACE(hex_prefix(truncated));
            log.clear();
            const Outcome outcome = read_fragment(truncated);
            if (kept < 5) {
                EXPECT_EQ(outcome.result, -1);
                EXPECT_EQ(log.lines(), std::vector<std::string>{too_small});
            } else if (kept < 5 + c.header_bytes) {
                // The cut falls inside the embedded header. The number in the message depends on
                // where, so only the start of the first line is compared. For fragment 1, which
                // has no embedded header, this branch cannot be reached.
                EXPECT_EQ(outcome.result, -1);
                // Must be an ASSERT, because the two lines are indexed right after it.
                ASSERT_EQ(log.lines().size(), 2u);
                EXPECT_EQ(log.lines()[0].rfind(packet_too_small, 0), 0u) << log.lines()[0];
                EXPECT_EQ(log.lines()[1], bad_header);
            } else {
                // Every one of these is the last fragment of its packet.
                EXPECT_EQ(outcome.result, ORRIM_FRAGMENT_HEADER_BYTES);
                // What remains after both headers is the chunk. In the first row, 10 bytes kept
                // out of 12 leave 10 - 5 - 4 = 1.
                EXPECT_EQ(outcome.fields.fragment_bytes,
                          static_cast<int>(kept - 5 - c.header_bytes));
                EXPECT_TRUE(log.lines().empty());
            }
        }
    }
}

TEST(FragmentHeader, RefusalIsADebugMessage) {
    // One datagram for each kind of refusal: this one fails the length check with a single
    // message, and the other, fragment 0 without a packet header, takes the path that logs two.
    const Bytes four_bytes = cut(fragment(7, 1, 3, {}, 0), 4);
    const Bytes bad_header = fragment(7, 0, 1, {}, 0);
    // The value 2 is the highest level below debug, so these messages must be filtered out there
    // while the refusal itself stays the same.
    for (int level : {ORRIM_LOG_LEVEL_NONE, ORRIM_LOG_LEVEL_ERROR, 2}) {
        SCOPED_TRACE("log level " + std::to_string(level));
        LogCapture log(level);
        EXPECT_EQ(read_fragment(four_bytes).result, -1);
        EXPECT_EQ(read_fragment(bad_header).result, -1);
        EXPECT_TRUE(log.lines().empty());
    }
}

// The receive path reads the usual fragment in place and hands anything
// else to the exported reader: over random datagrams near the usual shapes
// both give the same result, the same fields when they accept and the same
// messages when they refuse.
TEST(FragmentHeader, InlineReaderAgreesWithTheExportedOne) {
    std::mt19937 random(17);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> small(0, 5);
    for (int round = 0; round < 20000; ++round) {
        // Sizes from 1 to 16 in steps of 3 and limits from 1 to 6. Small numbers let random chunk
        // lengths and counts land on the boundaries often.
        const int fragment_size = 1 + small(random) * 3;
        const int max_fragments = 1 + small(random);
        const auto sequence = static_cast<uint16_t>(byte(random) | (byte(random) << 8));
        // Drawn independently of max_fragments, so a count above the limit comes up regularly.
        const int count = 1 + small(random);
        // One id in six is any byte and mostly out of range; the others lie below the count.
        const int id = small(random) == 0 ? byte(random) : small(random) % count;
        Bytes datagram(wire_model::kFragmentHeaderBytes);
        wire_model::write_fragment_header(datagram.data(), sequence, id, count);
        if (small(random) == 0) {
            datagram[wire_model::kFragmentPrefixAt] = static_cast<uint8_t>(byte(random));
        }
        if (id == 0) {
            uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
            // Half of the headers have all ack bits set and so carry no ack-bits bytes. The rest
            // have a value from 0 to 255, whose three upper bytes are zero and therefore present.
            const uint32_t ack_bits =
                small(random) < 3 ? 0xFFFFFFFFu : static_cast<uint32_t>(byte(random));
            // Distances of 0 to 255 use the one-byte ack; 300 forces the two-byte form.
            const auto ack =
                static_cast<uint16_t>(sequence - (small(random) < 4 ? byte(random) : 300));
            const int length = orrim_write_packet_header(header, sequence, ack, ack_bits);
            datagram.insert(datagram.end(), header, header + length);
            // One header in six gets a single flipped bit somewhere in its length. Depending on
            // the bit it becomes malformed, non-canonical, of another sequence, or a valid header
            // with another ack, and the readers have to agree on each.
            if (small(random) == 0) {
                datagram[wire_model::kEmbeddedHeaderAt +
                         static_cast<size_t>(byte(random) % length)] ^=
                    static_cast<uint8_t>(1 << (byte(random) % 8));
            }
        }
        // Two chunks in three are exactly full; the others range from empty to two bytes over the
        // fragment size.
        const int chunk = small(random) < 4 ? fragment_size : byte(random) % (fragment_size + 3);
        datagram.insert(datagram.end(), static_cast<size_t>(chunk), 0x5A);
        // One datagram in six loses its last three bytes. With an empty chunk the cut reaches back
        // into the headers: a bare 5-byte fragment is left with 2.
        datagram.resize(datagram.size() -
                        (small(random) == 0 ? std::min<size_t>(datagram.size(), 3) : 0));
        SCOPED_TRACE(round);

        Fields exported = kUnset;
        std::vector<std::string> exported_lines;
        int exported_result = 0;
        {
            // The inner scope ends this capture before the second one begins, so the two readers'
            // messages stay apart; the lines are copied out first because they belong to the
            // capture.
            LogCapture log;
            exported_result = orrim_read_fragment_header(
                kName, datagram.data(), static_cast<int>(datagram.size()), max_fragments,
                fragment_size, &exported.fragment_id, &exported.num_fragments,
                &exported.fragment_bytes, &exported.sequence, &exported.ack, &exported.ack_bits);
            exported_lines = log.lines();
        }
        orrim::detail::fragment_header inline_fields{};
        LogCapture log;
        const int inline_result = orrim::detail::read_fragment_header(
            kName, datagram.data(), static_cast<int>(datagram.size()), max_fragments, fragment_size,
            &inline_fields);
        ASSERT_EQ(inline_result, exported_result);
        EXPECT_EQ(log.lines(), exported_lines);
        // The fields are compared only when the datagram was accepted. On a refusal the two
        // readers owe each other the same result and messages, not the same partly stored outputs.
        if (inline_result >= 0) {
            EXPECT_EQ(inline_fields.fragment_id, exported.fragment_id);
            EXPECT_EQ(inline_fields.num_fragments, exported.num_fragments);
            EXPECT_EQ(inline_fields.fragment_bytes, exported.fragment_bytes);
            EXPECT_EQ(inline_fields.sequence, exported.sequence);
            EXPECT_EQ(inline_fields.ack, exported.ack);
            EXPECT_EQ(inline_fields.ack_bits, exported.ack_bits);
        }
    }
}

}  // namespace
