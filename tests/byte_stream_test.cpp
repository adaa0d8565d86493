// Byte stream primitives: little-endian integers and raw byte runs at a
// cursor that each call moves past what it wrote or read.

#include <gtest/gtest.h>

#include <orrim.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Dispatches on the width in bytes so one table covers all four integer types.
void write_value(int width, uint8_t **cursor, uint64_t value) {
    // A width other than 1, 2 or 4 falls through to the 64-bit call, so a mistyped width in the
    // table would write eight bytes rather than be rejected.
    switch (width) {
        case 1:
            orrim_write_uint8(cursor, static_cast<uint8_t>(value));
            break;
        case 2:
            orrim_write_uint16(cursor, static_cast<uint16_t>(value));
            break;
        case 4:
            orrim_write_uint32(cursor, static_cast<uint32_t>(value));
            break;
        default:
            orrim_write_uint64(cursor, value);
            break;
    }
}

// Counterpart of write_value. The narrower results widen to uint64_t by zero extension, so a read
// of 0x80FF compares equal to the table's value with no masking.
uint64_t read_value(int width, uint8_t **cursor) {
    switch (width) {
        case 1:
            return orrim_read_uint8(cursor);
        case 2:
            return orrim_read_uint16(cursor);
        case 4:
            return orrim_read_uint32(cursor);
        default:
            return orrim_read_uint64(cursor);
    }
}

// One row of the table. The width must equal the length of the byte list: the write check compares
// that many bytes, while the read check copies the whole list into the buffer.
struct Encoding {
    int width;
    // Must fit in the width. write_value casts it down, but the read result is compared with the
    // full value, so 0x1FF in a one-byte row could not pass.
    uint64_t value;
    Bytes bytes;  // at the cursor, first to last
};

// Each value has a distinct byte in every position, and most have the top
// bit set in some byte, which catches sign extension while assembling.
const Encoding kEncodings[] = {
    {1, 0x00, {0x00}},
    {1, 0xAB, {0xAB}},
    {1, 0xFF, {0xFF}},
    {2, 258, {0x02, 0x01}},
    {2, 0x0000, {0x00, 0x00}},
    {2, 0x80FF, {0xFF, 0x80}},
    {2, 0xFFFF, {0xFF, 0xFF}},
    {4, 0x01020304, {0x04, 0x03, 0x02, 0x01}},
    {4, 0x00000000, {0x00, 0x00, 0x00, 0x00}},
    {4, 0x80FF7F01, {0x01, 0x7F, 0xFF, 0x80}},
    {4, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    {8, 0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {8, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {8, 0xF0E0D0C0B0A09080, {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0}},
    {8, 0x00000000FFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
    {8, 0xFFFFFFFF00000000, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    {8, 0xFFFFFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

// Labels a failing case, for example "2-byte 0x80ff at offset 3". The longest label the table can
// give is under 40 characters, well within the buffer.
std::string describe(const Encoding &e, size_t offset) {
    char text[96];
    std::snprintf(text, sizeof text, "%d-byte 0x%llx at offset %zu", e.width,
                  static_cast<unsigned long long>(e.value), offset);
    return text;
}

// Guard value for untouched bytes. No byte that these tests write equals it, so a stray write of
// test data shows up as a changed guard.
constexpr uint8_t kFill = 0xCC;

// Checks the writer and the reader separately against the table's bytes, rather than only against
// each other.
TEST(ByteStream, IntegersAreLittleEndianAtEveryAlignment) {
    for (const Encoding &e : kEncodings) {
        // Offsets 0 to 7 put the value at every alignment, odd ones included.
        for (size_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(describe(e, offset));
            // The alignment makes the offset equal to the address modulo 8. The furthest value
            // starts at 7 and ends before 15, so at least nine guard bytes follow it.
            alignas(8) std::array<uint8_t, 24> buffer;
            buffer.fill(kFill);
            uint8_t *const start = buffer.data() + offset;

            uint8_t *cursor = start;
            write_value(e.width, &cursor, e.value);
            EXPECT_EQ(cursor, start + e.width);
            EXPECT_EQ(Bytes(start, start + e.width), e.bytes);
            // Everything outside the value must still be the guard. With offset 3 and width 2,
            // bytes 3 and 4 are skipped and the other 22 are checked.
            for (size_t i = 0; i < buffer.size(); ++i) {
                if (i < offset || i >= offset + static_cast<size_t>(e.width)) {
                    EXPECT_EQ(buffer[i], kFill) << "byte " << i << " outside the value";
                }
            }

            // Read from bytes laid out by hand, so a writer and reader that
            // agree on the wrong order still fail.
            buffer.fill(kFill);
            std::memcpy(start, e.bytes.data(), e.bytes.size());
            // The write left the cursor past the value, so it has to be set back before reading.
            cursor = start;
            EXPECT_EQ(read_value(e.width, &cursor), e.value);
            EXPECT_EQ(cursor, start + e.width);
        }
    }
}

// Mixes all integer widths with two byte runs, so each call has to start exactly where the
// previous one left the cursor. Starting at index 1 puts the 32-bit value at index 7 and the
// 64-bit value at index 11, both misaligned.
TEST(ByteStream, MixedStreamRoundTripsFromAnOddAddress) {
    alignas(8) std::array<uint8_t, 48> buffer;
    buffer.fill(kFill);
    uint8_t *const start = buffer.data() + 1;
    const uint8_t run[5] = {0x10, 0x20, 0x30, 0x40, 0x50};

    uint8_t *cursor = start;
    orrim_write_uint8(&cursor, 0x9A);
    orrim_write_uint16(&cursor, 0xBEEF);
    orrim_write_bytes(&cursor, run, 3);
    orrim_write_uint32(&cursor, 0xCAFEF00D);
    orrim_write_uint64(&cursor, 0x1122334455667788);
    orrim_write_bytes(&cursor, run + 3, 2);
    // The sum is 20 bytes, one term per call above. This is an assertion because the range from
    // start to cursor is used to build a vector below.
    ASSERT_EQ(cursor, start + 1 + 2 + 3 + 4 + 8 + 2);

    // Integers appear low byte first, so 0xBEEF becomes EF BE, while the runs keep their source
    // order.
    const Bytes expected = {0x9A, 0xEF, 0xBE, 0x10, 0x20, 0x30, 0x0D, 0xF0, 0xFE, 0xCA,
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x40, 0x50};
    EXPECT_EQ(Bytes(start, cursor), expected);
    EXPECT_EQ(buffer[0], kFill);
    // The cursor now stands at index 21, one past the stream, so this is the guard just behind the
    // last run.
    EXPECT_EQ(*cursor, kFill);

    // The stream holds no types or lengths, so the reads must repeat the order and sizes of the
    // writes.
    cursor = start;
    uint8_t first_run[3] = {};
    uint8_t second_run[2] = {};
    EXPECT_EQ(orrim_read_uint8(&cursor), 0x9A);
    EXPECT_EQ(orrim_read_uint16(&cursor), 0xBEEF);
    orrim_read_bytes(&cursor, first_run, 3);
    EXPECT_EQ(orrim_read_uint32(&cursor), 0xCAFEF00Du);
    EXPECT_EQ(orrim_read_uint64(&cursor), 0x1122334455667788u);
    orrim_read_bytes(&cursor, second_run, 2);
    EXPECT_EQ(cursor, start + expected.size());
    EXPECT_EQ(Bytes(first_run, first_run + 3), Bytes(run, run + 3));
    EXPECT_EQ(Bytes(second_run, second_run + 2), Bytes(run + 3, run + 5));
}

// A count of zero or less must leave the cursor and the destination alone, in both directions.
TEST(ByteStream, ByteRunsCopyExactlyCountBytesAndNothingForCountBelowOne) {
    const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int count : {-1000, -1, 0, 1, 7}) {
        SCOPED_TRACE("count " + std::to_string(count));
        // The number of bytes that should move: 7 for 7, 0 for -1000. The sign is tested before
        // the cast, since a negative count would turn into a huge size_t.
        const size_t moved = count > 0 ? static_cast<size_t>(count) : 0;

        std::array<uint8_t, 12> stream;
        stream.fill(kFill);
        // Starting at index 3 leaves guards on both sides. The longest run, 7 bytes, fills 3 to 9
        // and leaves 10 and 11 untouched.
        uint8_t *cursor = stream.data() + 3;
        orrim_write_bytes(&cursor, source, count);
        EXPECT_EQ(cursor, stream.data() + 3 + moved);
        for (size_t i = 0; i < stream.size(); ++i) {
            const bool written = i >= 3 && i < 3 + moved;
            // The source is indexed only when the byte was written, so i - 3 cannot wrap below
            // zero.
            EXPECT_EQ(stream[i], written ? source[i - 3] : kFill) << "stream byte " << i;
        }

        std::array<uint8_t, 8> dest;
        dest.fill(kFill);
        // Reads back the run just written, so for positive counts the destination must match the
        // start of the source. With count 7, its last byte stays at the guard value.
        cursor = stream.data() + 3;
        orrim_read_bytes(&cursor, dest.data(), count);
        EXPECT_EQ(cursor, stream.data() + 3 + moved);
        for (size_t i = 0; i < dest.size(); ++i) {
            EXPECT_EQ(dest[i], i < moved ? source[i] : kFill) << "dest byte " << i;
        }
    }
}

}  // namespace
