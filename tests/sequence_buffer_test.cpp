// Sequence numbers and the sequence buffer: wrap-around ordering, creation
// and destruction through the caller's allocator, insert with its stale and
// newer tests, advance, the one-slot operations and the ack bits.

#include <gtest/gtest.h>

#include <orrim.h>

#include "support/recording_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using orrim_test::RecordingAllocator;

// Slot words are 32 bits wide while sequences are 16, so this mark is compared against whole
// words. 65535 remains an ordinary sequence: several tests insert it and expect its slot to read
// as live.
constexpr uint32_t kEmpty = ORRIM_SEQUENCE_BUFFER_EMPTY;

// Ties destroy to scope exit, so a buffer is also released when an ASSERT returns early from a
// test. unique_ptr skips the deleter for null, so a failed create never reaches destroy this way.
struct BufferDeleter {
    void operator()(orrim_sequence_buffer_t *buffer) const {
        orrim_sequence_buffer_destroy(buffer);
    }
};
using BufferPtr = std::unique_ptr<orrim_sequence_buffer_t, BufferDeleter>;

// Null context and null functions select the library's default allocator pair. The result isn't
// checked here, so tests that need a null result or their own allocator call create directly and
// hold a raw pointer.
BufferPtr make_buffer(int num_entries, int entry_stride = 4) {
    return BufferPtr(
        orrim_sequence_buffer_create(num_entries, entry_stride, nullptr, nullptr, nullptr));
}

// Computes an entry's address from the public fields alone, so that pointers returned by insert,
// find and at_index are checked against something independent of the library's own lookup. With
// stride 8, slot 44 starts at byte 352. The cast keeps the product in size_t.
uint8_t *slot_entry(const orrim_sequence_buffer_t *buffer, int slot) {
    return buffer->entry_data + static_cast<size_t>(slot) * buffer->entry_stride;
}

// Returns a copy rather than a view, so a test can take it before an operation and compare it with
// the buffer afterwards.
std::vector<uint32_t> slot_words(const orrim_sequence_buffer_t *buffer) {
    return std::vector<uint32_t>(buffer->entry_sequence,
                                 buffer->entry_sequence + buffer->num_entries);
}

// Copies the whole data block, num_entries times entry_stride bytes, so that a stray write into
// any slot shows up in a comparison.
std::vector<uint8_t> entry_bytes(const orrim_sequence_buffer_t *buffer) {
    return std::vector<uint8_t>(
        buffer->entry_data,
        buffer->entry_data + static_cast<size_t>(buffer->num_entries) * buffer->entry_stride);
}

// Brings `sequence` to `target` with plain advances of at most a quarter of
// the circle each, so that every step is newer whatever the distance.
void advance_to(orrim_sequence_buffer_t *buffer, uint16_t target) {
    // Four hops are enough for the longest distance: 65535 is three of 16384 and one of 16383. The
    // limit of eight only keeps the loop finite if advance stops moving `sequence`.
    for (int step = 0; step < 8 && buffer->sequence != target; ++step) {
        // The cast takes the difference modulo 65536, which gives the forward distance even across
        // the wrap: from 65530 to 5 it is 11.
        uint16_t distance = static_cast<uint16_t>(target - buffer->sequence);
        uint16_t hop = distance > 16384 ? 16384 : distance;
        // Advancing to s leaves `sequence` at s + 1, hence the - 1. From 0 to 65530 the stops are
        // 16384, 32768, 49152 and 65530.
        orrim_sequence_buffer_advance(buffer, static_cast<uint16_t>(buffer->sequence + hop - 1));
    }
    // A fatal assertion inside a helper returns from the helper only. Callers that can't go on
    // with a wrong `sequence` wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(buffer->sequence, target);
}

// Plain inserts of first, first + 1, ... (count sequences, wrapping).
void insert_run(orrim_sequence_buffer_t *buffer, uint16_t first, int count) {
    // The counter is an int and only the sum is narrowed, so a run may cross the wrap: with first
    // 65530, i = 6 inserts 0.
    for (int i = 0; i < count; ++i) {
        uint16_t s = static_cast<uint16_t>(first + i);
        ASSERT_NE(orrim_sequence_buffer_insert(buffer, s), nullptr) << "sequence " << s;
    }
}

// A buffer of `num_entries` whose `sequence` is `next` and in which each of
// the num_entries sequences before `next` is present.
BufferPtr make_full_buffer(int num_entries, uint16_t next, int entry_stride = 4) {
    // The advance has to come before the inserts. With 100 entries and next 65530, the run starts
    // at 65430; on a new buffer the oldest acceptable sequence is 65436, so that insert would be
    // refused as stale. Once `sequence` is at next, the whole run lies inside the window and none
    // of it moves `sequence`, which the check at the end confirms.
    BufferPtr buffer = make_buffer(num_entries, entry_stride);
    advance_to(buffer.get(), next);
    insert_run(buffer.get(), static_cast<uint16_t>(next - num_entries), num_entries);
    EXPECT_EQ(buffer->sequence, next);
    return buffer;
}

// ---------------------------------------------------------------------------
// Ordering

TEST(SequenceOrdering, FollowsTable) {
    // Both predicates have their own column because one is not the negation of the other: for
    // equal sequences both give 0.
    struct Row {
        uint16_t s1, s2;
        int greater, less;
    };
    // {0, 65535} is one step ahead across the wrap. {65535, 32767} and {32767, 65535} are exactly
    // 32768 apart, so the larger number is newer in either order. {32769, 0} is one step beyond
    // the tie and therefore older, although its number is larger.
    const Row rows[] = {
        {1, 0, 1, 0},       {0, 65535, 1, 0},   {32767, 0, 1, 0},     {32768, 0, 1, 0},
        {0, 32768, 0, 1},   {32769, 0, 0, 1},   {65535, 32767, 1, 0}, {32767, 65535, 0, 1},
        {5, 5, 0, 0},       {0, 1, 0, 1},       {65535, 0, 0, 1},     {0, 32767, 0, 1},
        {32769, 1, 1, 0},   {1, 32769, 0, 1},   {49152, 16384, 1, 0}, {16384, 49152, 0, 1},
        {100, 65000, 1, 0}, {65000, 100, 0, 1}, {0, 0, 0, 0},         {65535, 65535, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.s1) + " vs " + std::to_string(row.s2));
        EXPECT_EQ(orrim_sequence_greater_than(row.s1, row.s2), row.greater);
        EXPECT_EQ(orrim_sequence_less_than(row.s1, row.s2), row.less);
    }
}

// s1 is newer than s2 when it lies 1 to 32767 steps ahead; at exactly 32768
// steps the numerically larger is newer, whichever argument it is.
TEST(SequenceOrdering, NewerMeansUpToHalfTheCircleAhead) {
    // The hand-picked values surround the ends and the middle of the circle. The strides 509 and
    // 97 used below are primes, so the samples don't fall into step with powers of two. The loop
    // variables are ints because a uint16_t could never reach 65536 and the loops would not end.
    std::vector<int> bases = {0, 1, 32767, 32768, 32769, 65534, 65535};
    for (int base = 3; base < 65536; base += 509) {
        bases.push_back(base);
    }
    std::vector<int> distances = {0, 1, 2, 32766, 32767, 32768, 32769, 32770, 65534, 65535};
    for (int distance = 5; distance < 65536; distance += 97) {
        distances.push_back(distance);
    }
    for (int base : bases) {
        for (int distance : distances) {
            uint16_t s2 = static_cast<uint16_t>(base);
            uint16_t s1 = static_cast<uint16_t>(base + distance);
            // The tie depends on the wrapped value of s1, not on base + distance. For base 40000
            // and distance 32768, s1 is 7232, which is smaller than s2, so s1 counts as older.
            int newer = (distance >= 1 && distance <= 32767) || (distance == 32768 && s1 > s2);
            int older = distance != 0 && !newer;
            int greater = orrim_sequence_greater_than(s1, s2);
            int less = orrim_sequence_less_than(s1, s2);
            // The loops compare tens of thousands of pairs, so the first mismatch is reported with
            // its values and the test ends, instead of printing one failure for every pair.
            if (greater != newer || less != older) {
                ADD_FAILURE() << "s1 " << s1 << " s2 " << s2 << ": greater_than " << greater
                              << " (want " << newer << "), less_than " << less << " (want " << older
                              << ")";
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Create and destroy

// Fills every block it hands out with a pattern, so that the zero and 0xFF
// fills of create are seen to be its own work.
void *poisoned_allocate(void *context, uint64_t bytes) {
    // Delegates to the recording allocator so that the block is still logged and counted as live;
    // only its contents differ. A null result is passed on without being written to.
    void *block = RecordingAllocator::allocate(context, bytes);
    if (block != nullptr) {
        std::memset(block, 0xA5, bytes);
    }
    return block;
}

// The events are compared by index, which fixes the order as record, sequence words, entry data.
// The raw pointer lets the test destroy the buffer itself and then inspect the allocator, which
// has to outlive the buffer.
TEST(SequenceBufferCreate, MakesThreeAllocationsInOrderWithItsContext) {
    // The count is read through the class, not an object, so it may already be nonzero from other
    // tests. Only the difference from this starting value matters.
    const int wrong_before = RecordingAllocator::wrong_contexts();
    RecordingAllocator allocator;
    orrim_sequence_buffer_t *buffer = orrim_sequence_buffer_create(
        100, 12, &allocator, &poisoned_allocate, &RecordingAllocator::release);
    ASSERT_NE(buffer, nullptr);

    const auto &events = allocator.events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto &event : events) {
        EXPECT_TRUE(event.is_allocation);
    }
    EXPECT_EQ(events[0].block, buffer);
    EXPECT_EQ(events[0].bytes, sizeof(orrim_sequence_buffer_t));
    EXPECT_EQ(events[1].block, buffer->entry_sequence);
    // One 32-bit word per slot, whatever the entry stride is.
    EXPECT_EQ(events[1].bytes, 100u * 4u);
    EXPECT_EQ(events[2].block, buffer->entry_data);
    EXPECT_EQ(events[2].bytes, 100u * 12u);
    EXPECT_EQ(RecordingAllocator::wrong_contexts(), wrong_before);

    EXPECT_EQ(buffer->allocator_context, &allocator);
    EXPECT_EQ(buffer->allocate_function, &poisoned_allocate);
    EXPECT_EQ(buffer->free_function, &RecordingAllocator::release);
    EXPECT_EQ(buffer->sequence, 0);
    EXPECT_EQ(buffer->num_entries, 100);
    EXPECT_EQ(buffer->entry_stride, 12);
    // Since the blocks arrived filled with 0xA5, these two checks pass only if create wrote every
    // slot word and all 1200 entry bytes.
    EXPECT_EQ(slot_words(buffer), std::vector<uint32_t>(100, kEmpty));
    EXPECT_EQ(entry_bytes(buffer), std::vector<uint8_t>(1200, 0));

    orrim_sequence_buffer_destroy(buffer);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(allocator.foreign_frees(), 0);
    EXPECT_EQ(RecordingAllocator::wrong_contexts(), wrong_before);
}

TEST(SequenceBufferCreate, DestroyFreesSequencesThenDataThenRecord) {
    RecordingAllocator allocator;
    orrim_sequence_buffer_t *buffer = orrim_sequence_buffer_create(
        8, 3, &allocator, &RecordingAllocator::allocate, &RecordingAllocator::release);
    ASSERT_NE(buffer, nullptr);
    // The three addresses are saved now because the record that holds two of them is gone after
    // destroy. The record has to be freed last, as destroy needs it to find the arrays and the
    // free function.
    void *record = buffer;
    void *sequences = buffer->entry_sequence;
    void *data = buffer->entry_data;
    // Drops the three allocation events, so that indexes 0 to 2 below refer to the frees.
    allocator.clear_events();

    orrim_sequence_buffer_destroy(buffer);

    const auto &events = allocator.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].is_allocation);
    EXPECT_FALSE(events[1].is_allocation);
    EXPECT_FALSE(events[2].is_allocation);
    EXPECT_EQ(events[0].block, sequences);
    EXPECT_EQ(events[1].block, data);
    EXPECT_EQ(events[2].block, record);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(allocator.foreign_frees(), 0);
}

TEST(SequenceBufferCreate, FailedAllocationReleasesWhatWasObtained) {
    // Following the allocation order, the failing request is the record, then the sequence words,
    // then the entry data.
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        RecordingAllocator allocator;
        allocator.fail_allocation(failing);
        orrim_sequence_buffer_t *buffer = orrim_sequence_buffer_create(
            64, 16, &allocator, &RecordingAllocator::allocate, &RecordingAllocator::release);
        EXPECT_EQ(buffer, nullptr);
        // The bounds leave room for two ways of working: stopping at the first failure, or making
        // all three requests and then undoing them. In both, no block may stay live and nothing
        // may be freed that the allocator didn't hand out.
        EXPECT_GE(allocator.allocations(), failing);
        EXPECT_LE(allocator.allocations(), 3);
        EXPECT_EQ(allocator.live_blocks(), 0u);
        EXPECT_EQ(allocator.foreign_frees(), 0);
        // Reached only when the check above has already failed; it returns the blocks while the
        // allocator still exists.
        if (buffer != nullptr) {
            orrim_sequence_buffer_destroy(buffer);
        }
    }
}

// Counts calls on the context it is given; blocks come from malloc so that
// they may be mixed with the default pair.
struct CallCounts {
    int allocations = 0;
    int frees = 0;
};

void *counting_allocate(void *context, uint64_t bytes) {
    ++static_cast<CallCounts *>(context)->allocations;
    return std::malloc(bytes);
}

void counting_free(void *context, void *pointer) {
    ++static_cast<CallCounts *>(context)->frees;
    std::free(pointer);
}

TEST(SequenceBufferCreate, NullFunctionsAreReplacedByDefaultsEachOnItsOwn) {
    struct Row {
        bool own_allocate;
        bool own_free;
    };
    // The two mixed rows free default blocks with the test's function and the test's blocks with
    // the default one, which works only because both sides use the malloc heap.
    const Row rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("own allocate ") + (row.own_allocate ? "yes" : "no") +
                     ", own free " + (row.own_free ? "yes" : "no"));
        CallCounts counts;
        // The context is passed in all four rows and is expected to be stored even when neither
        // function uses it. The counters must outlive the buffer, because destroy still writes to
        // them through the context.
        orrim_sequence_buffer_t *buffer = orrim_sequence_buffer_create(
            16, 4, &counts, row.own_allocate ? &counting_allocate : nullptr,
            row.own_free ? &counting_free : nullptr);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->allocator_context, &counts);
        EXPECT_EQ(buffer->allocate_function,
                  row.own_allocate ? &counting_allocate : &orrim_default_allocate_function);
        EXPECT_EQ(buffer->free_function,
                  row.own_free ? &counting_free : &orrim_default_free_function);
        // Three calls per side, one for each of the record, the words and the data. A zero count
        // shows that the default function was used and that it left the context alone.
        EXPECT_EQ(counts.allocations, row.own_allocate ? 3 : 0);

        orrim_sequence_buffer_destroy(buffer);
        EXPECT_EQ(counts.frees, row.own_free ? 3 : 0);
    }
}

// ---------------------------------------------------------------------------
// Reset

TEST(SequenceBufferReset, EmptiesEverySlotAndRestartsAtZeroKeepingEntryBytes) {
    // Starts from a full ring at a nonzero `sequence`, so that both the emptied slots and the
    // restart at 0 are visible changes.
    BufferPtr buffer = make_full_buffer(256, 1000, 8);
    // Written after the fill, since create zeroes the bytes: a reset that cleared entries would
    // replace 0x3C by 0.
    std::memset(buffer->entry_data, 0x3C, 256 * 8);

    orrim_sequence_buffer_reset(buffer.get());

    EXPECT_EQ(buffer->sequence, 0);
    EXPECT_EQ(slot_words(buffer.get()), std::vector<uint32_t>(256, kEmpty));
    EXPECT_EQ(entry_bytes(buffer.get()), std::vector<uint8_t>(256 * 8, 0x3C));
    // Behaves as a new buffer again: oldest is 65280.
    EXPECT_EQ(orrim_sequence_buffer_test_insert(buffer.get(), 65280), 1);
    EXPECT_EQ(orrim_sequence_buffer_test_insert(buffer.get(), 65279), 0);
}

// ---------------------------------------------------------------------------
// Insert

TEST(SequenceBufferInsert, OnNewBufferOf256) {
    // For refused rows the slot is -1 and is never used as an index, because the loop continues
    // before reaching it.
    struct Row {
        uint16_t s;
        bool accepted;
        int slot;
        uint16_t sequence_after;
    };
    // With `sequence` 0 the oldest acceptable sequence is 65280. 32511 lies 32767 steps ahead of
    // it and is the last one accepted. 32512 lies 32768 ahead, and the tie goes to the larger
    // 65280, so it is stale. 65535 and 65280 are accepted but leave `sequence` at 0, because
    // neither is newer than what the buffer has reached.
    const Row rows[] = {
        {0, true, 0, 1},       {65535, true, 255, 0},     {65280, true, 0, 0},
        {65279, false, -1, 0}, {32511, true, 255, 32512}, {32512, false, -1, 0},
        {32768, false, -1, 0}, {255, true, 255, 256},     {1000, true, 1000 % 256, 1001},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("insert " + std::to_string(row.s));
        // A new buffer for each row keeps an accepted insert from moving the window under the next
        // row.
        BufferPtr buffer = make_buffer(256);
        const std::vector<uint32_t> before = slot_words(buffer.get());

        // test_insert has to give the verdict of the insert that follows while changing neither
        // `sequence` nor a slot, which the next two checks confirm.
        EXPECT_EQ(orrim_sequence_buffer_test_insert(buffer.get(), row.s), row.accepted ? 1 : 0);
        EXPECT_EQ(buffer->sequence, 0);
        EXPECT_EQ(slot_words(buffer.get()), before);

        void *entry = orrim_sequence_buffer_insert(buffer.get(), row.s);
        EXPECT_EQ(buffer->sequence, row.sequence_after);
        // A refused insert must leave no trace: null is returned, and slots and `sequence` stay as
        // they were.
        if (!row.accepted) {
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(slot_words(buffer.get()), before);
            continue;
        }
        EXPECT_EQ(entry, slot_entry(buffer.get(), row.slot));
        // The whole table is compared, not just the slot that was hit. For 1000 the word belongs
        // in slot 232 and the other 255 must remain empty.
        std::vector<uint32_t> expected(256, kEmpty);
        expected[row.slot] = row.s;
        EXPECT_EQ(slot_words(buffer.get()), expected);
        EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), row.s), 1);
    }
}

TEST(SequenceBufferInsert, OldestIsAcceptedAfterAnEarlierOlderInsert) {
    // 65535 goes in first but does not move `sequence`, since 65535 + 1 is 0, which is where it
    // already stands. The window therefore still begins at 65280, and 65279 remains one step too
    // old.
    BufferPtr buffer = make_buffer(256);
    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 65535), slot_entry(buffer.get(), 255));
    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 65280), slot_entry(buffer.get(), 0));
    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 65279), nullptr);
    EXPECT_EQ(buffer->sequence, 0);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 65535), 1);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 65280), 1);
}

TEST(SequenceBufferInsert, JumpOfAWholeRingLeavesOnlyTheNewSequence) {
    struct Row {
        int num_entries;
        uint16_t s;
    };
    // Each buffer holds 0 .. num_entries - 1 (sequence num_entries).
    const Row rows[] = {{256, 511}, {256, 600}, {256, 30000}, {100, 199}, {100, 5000}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.num_entries) + " entries, insert " + std::to_string(row.s));
        BufferPtr buffer =
            make_full_buffer(row.num_entries, static_cast<uint16_t>(row.num_entries));
        // The plain remainder is right here because `sequence` starts at 0 and never crosses the
        // wrap: 600 % 256 is 88.
        const int slot = row.s % row.num_entries;

        EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), row.s),
                  slot_entry(buffer.get(), slot));

        // Inserting 511 into 256 entries at `sequence` 256 is the shortest such jump: 256 to 511
        // passes each slot once, so none of the old sequences may survive. Longer jumps must end
        // in the same state.
        std::vector<uint32_t> expected(row.num_entries, kEmpty);
        expected[slot] = row.s;
        EXPECT_EQ(slot_words(buffer.get()), expected);
        EXPECT_EQ(buffer->sequence, static_cast<uint16_t>(row.s + 1));
    }
}

// The next new sequence is accepted while the ring is at most 32767 long; at
// 32768 the tie between it and oldest decides; from 32769 to 65535 it is
// stale.
TEST(SequenceBufferInsert, OwnNextSequenceAgainstCapacity) {
    struct Row {
        int num_entries;
        uint16_t sequence;
        bool accepted;
    };
    // The rows are built in groups by capacity, because the result depends on how far `sequence`
    // lies ahead of the oldest acceptable one, and that distance is the capacity itself.
    std::vector<Row> rows;
    for (int num_entries : {1, 2, 3, 100, 256, 1000, 4096, 32766, 32767}) {
        for (uint16_t sequence : {0, 1, 32767, 32768, 65535}) {
            rows.push_back({num_entries, sequence, true});
        }
    }
    // At 32768 entries, `sequence` 0 has 32768 as its oldest, and 1 has 32769. The oldest is
    // numerically larger, wins the tie, and the insert is refused.
    for (uint16_t sequence : {0, 1, 32767}) {
        rows.push_back({32768, sequence, false});
    }
    // From 32768 on the numbers are the other way round: the oldest of 32768 is 0 and that of
    // 65535 is 32767, so `sequence` is the larger and is accepted.
    for (uint16_t sequence : {32768, 32769, 40000, 65535}) {
        rows.push_back({32768, sequence, true});
    }
    for (int num_entries : {32769, 40000, 65535}) {
        for (uint16_t sequence : {0, 32768, 65535}) {
            rows.push_back({num_entries, sequence, false});
        }
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.num_entries) + " entries, sequence " +
                     std::to_string(row.sequence));
        // A stride of one byte keeps the entry data small for the large capacities.
        BufferPtr buffer = make_buffer(row.num_entries, 1);
        ASSERT_NO_FATAL_FAILURE(advance_to(buffer.get(), row.sequence));

        EXPECT_EQ(orrim_sequence_buffer_test_insert(buffer.get(), row.sequence),
                  row.accepted ? 1 : 0);
        void *entry = orrim_sequence_buffer_insert(buffer.get(), row.sequence);
        if (row.accepted) {
            EXPECT_EQ(entry, slot_entry(buffer.get(), row.sequence % row.num_entries));
            EXPECT_EQ(buffer->sequence, static_cast<uint16_t>(row.sequence + 1));
            EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), row.sequence), 1);
        } else {
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(buffer->sequence, row.sequence);
            // Nothing but advances came before, so the slot must still be empty after the refused
            // insert.
            EXPECT_EQ(orrim_sequence_buffer_available(buffer.get(), row.sequence), 1);
        }
    }
}

// The full ring holds 65274 to 65529. Inserting 5 passes 65530 to 65535 and 0 to 4, whose slots
// must be emptied so that sequences from before the wrap don't linger there, and then takes slot
// 5. Slots 6 to 249 keep their contents.
TEST(SequenceBufferInsert, NewerSequenceAcrossTheWrapEmptiesItsSpan) {
    BufferPtr buffer = make_full_buffer(256, 65530);
    // Slot j holds 65280 + j below 250 and 65024 + j from 250 on.
    std::vector<uint32_t> expected(256);
    for (int slot = 0; slot < 256; ++slot) {
        expected[slot] = slot < 250 ? 65280u + slot : 65024u + slot;
    }
    ASSERT_EQ(slot_words(buffer.get()), expected);

    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 5), slot_entry(buffer.get(), 5));

    for (int slot = 250; slot < 256; ++slot) {
        expected[slot] = kEmpty;
    }
    for (int slot = 0; slot < 5; ++slot) {
        expected[slot] = kEmpty;
    }
    expected[5] = 5;
    EXPECT_EQ(slot_words(buffer.get()), expected);
    EXPECT_EQ(buffer->sequence, 6);
}

// Here `sequence` stands at 65535, so the insert does move it, and s + 1 wraps to 0. A comparison
// without wrap-around would take 0 for older and leave `sequence` behind.
TEST(SequenceBufferInsert, NewestBeforeTheWrapMakesSequenceZero) {
    BufferPtr buffer = make_buffer(256);
    ASSERT_NO_FATAL_FAILURE(advance_to(buffer.get(), 65535));
    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 65535), slot_entry(buffer.get(), 255));
    EXPECT_EQ(buffer->sequence, 0);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 65535), 1);
}

// A capacity that does not divide 65536 numbers the sequences on past the
// wrap: 0 after 65535 is the 65536th, and 65536 % 100 = 36 is its slot, the
// next after 65535's. The walk empties the slots of 65530 .. 0, and 65500,
// which 0 would once have pushed out of slot 0, stays present.
TEST(SequenceBufferInsert, WrapWithCapacityNotDividingTheCircle) {
    // The ring holds 65430 to 65529. 65500 falls in slot 0, so slots 0 to 29 carry the later part
    // of the run and slots 30 to 99 the earlier part.
    BufferPtr buffer = make_full_buffer(100, 65530);
    std::vector<uint32_t> expected(100);
    for (int slot = 0; slot < 100; ++slot) {
        expected[slot] = slot < 30 ? 65500u + slot : 65400u + slot;
    }
    ASSERT_EQ(slot_words(buffer.get()), expected);

    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 0), slot_entry(buffer.get(), 36));

    for (int slot = 30; slot <= 35; ++slot) {
        expected[slot] = kEmpty;
    }
    expected[36] = 0;
    EXPECT_EQ(slot_words(buffer.get()), expected);
    EXPECT_EQ(buffer->sequence, 1);
    // lap_start_slot is the slot that sequence 0 takes on the current lap; later sequences of the
    // lap count on from it.
    EXPECT_EQ(buffer->lap_start_slot, 36u);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 65500), 1);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 0), 1);
    // 65436 held slot 36 until 0 took it. It is also exactly 100 steps before 0, so it has just
    // left the window.
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 65436), 0);
}

// Whatever the capacity, the num_entries sequences before `sequence` have
// slots of their own, on every lap of the circle: a window that straddles
// the wrap holds all of its sequences, and a copy of one of them is
// present, not new. Each lap's window is filled on a buffer that still
// holds the last one's.
TEST(SequenceBufferInsert, EveryWindowAcrossTheWrapHoldsAllItsSequences) {
    // The sizes include a power of two and its neighbours, sizes on both sides of the 32-bit ack
    // window, and 32767, the largest capacity that accepts its own next sequence at any position.
    for (int entries : {3, 7, 33, 65, 100, 200, 255, 256, 257, 4095, 32767}) {
        BufferPtr buffer = make_buffer(entries);
        for (int lap = 1; lap <= 3; ++lap) {
            SCOPED_TRACE("entries " + std::to_string(entries) + ", lap " + std::to_string(lap));
            // Starts about half a ring before the wrap, and one step earlier on each lap. With 7
            // entries, lap 1 runs from 65532 to 2 and lap 2 from 65531 to 1.
            const auto first = static_cast<uint16_t>(-(entries / 2) - lap);
            ASSERT_NO_FATAL_FAILURE(advance_to(buffer.get(), first));
            ASSERT_NO_FATAL_FAILURE(insert_run(buffer.get(), first, entries));
            int live = 0;
            for (int slot = 0; slot < entries; ++slot) {
                // As many live slots as sequences means that no two of the run shared a slot.
                live += buffer->entry_sequence[slot] != kEmpty ? 1 : 0;
            }
            EXPECT_EQ(live, entries);
            for (int i = 0; i < entries; ++i) {
                const auto s = static_cast<uint16_t>(first + i);
                ASSERT_EQ(orrim_sequence_buffer_exists(buffer.get(), s), 1) << "sequence " << s;
            }
            uint16_t ack = 0;
            uint32_t ack_bits = 0;
            orrim_sequence_buffer_generate_ack_bits(buffer.get(), &ack, &ack_bits);
            EXPECT_EQ(ack, static_cast<uint16_t>(first + entries - 1));
            // Below 32 entries only the low bits can be set, 7 for three entries. The branch also
            // avoids shifting a 32-bit value by 32 or more, which is undefined.
            EXPECT_EQ(ack_bits, entries >= 32 ? 0xFFFFFFFFu : (1u << entries) - 1);
        }
    }
}

// Seven entries, where 65535 and 1 once shared slot 1: each copy after the
// first is present, whichever order they come in.
TEST(SequenceBufferInsert, CopiesFromBeforeTheWrapArePresent) {
    // 65535 takes slot 1. 65536 % 7 is 2, so on the new lap 0 takes slot 2 and 1 takes slot 3, and
    // neither of the two sequences pushes the other out.
    BufferPtr buffer = make_buffer(7);
    ASSERT_NO_FATAL_FAILURE(advance_to(buffer.get(), 65534));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (uint16_t s : {65535, 1}) {
            // In the first round neither sequence has been inserted yet, so there is nothing to
            // find.
            if (round > 0) {
                EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), s), 1) << "sequence " << s;
            }
            ASSERT_NE(orrim_sequence_buffer_insert(buffer.get(), s), nullptr);
        }
    }
    EXPECT_EQ(buffer->sequence, 2);
}

// A table larger than the circle gives each sequence the slot s % size: the
// walk across the wrap empties the slots of 0 .. 5, not slots no sequence
// has, so that 0 from the lap before is gone. A power of two too.
TEST(SequenceBufferInsert, TableLargerThanTheCircleEmptiesTheSequencesItPasses) {
    for (int entries : {70000, 131072}) {
        SCOPED_TRACE("entries " + std::to_string(entries));
        BufferPtr buffer = make_buffer(entries);
        ASSERT_NE(orrim_sequence_buffer_insert(buffer.get(), 0), nullptr);
        ASSERT_NO_FATAL_FAILURE(advance_to(buffer.get(), 65530));
        // The advances from 1 to 65530 empty only the slots they pass, and a table this large
        // never reuses one within a lap. 0 is therefore still present until the wrap passes it.
        ASSERT_EQ(orrim_sequence_buffer_exists(buffer.get(), 0), 1);
        EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 5), slot_entry(buffer.get(), 5));
        EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 0), 0);
        // For these sizes the lap start stays 0 across the wrap, unlike the 36 that a capacity of
        // 100 gets.
        EXPECT_EQ(buffer->lap_start_slot, 0u);
    }
}

// Reset starts the laps again: after it, 0 takes slot 0.
TEST(SequenceBufferReset, StartsTheLapsAgain) {
    BufferPtr buffer = make_full_buffer(100, 65530);
    // Crosses the wrap so that lap_start_slot becomes 36; without that, the check after the reset
    // would prove nothing.
    ASSERT_NE(orrim_sequence_buffer_insert(buffer.get(), 10), nullptr);
    ASSERT_EQ(buffer->lap_start_slot, 36u);
    orrim_sequence_buffer_reset(buffer.get());
    EXPECT_EQ(buffer->lap_start_slot, 0u);
    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 0), slot_entry(buffer.get(), 0));
}

// Inserting a sequence that is already present is neither refused nor treated as new: the same
// entry comes back with its bytes intact. The returned pointer alone can't tell a caller whether
// the sequence was there before; exists has to be asked first.
TEST(SequenceBufferInsert, PresentSequenceGetsItsOwnEntryBack) {
    BufferPtr buffer = make_full_buffer(256, 300, 8);
    uint8_t *entry = slot_entry(buffer.get(), 100);
    std::memset(entry, 0x77, 8);
    const std::vector<uint32_t> before = slot_words(buffer.get());

    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 100), entry);

    EXPECT_EQ(buffer->sequence, 300);
    EXPECT_EQ(slot_words(buffer.get()), before);
    EXPECT_EQ(std::vector<uint8_t>(entry, entry + 8), std::vector<uint8_t>(8, 0x77));
}

TEST(SequenceBufferInsert, SlotEmptiedByAdvanceKeepsItsPreviousBytes) {
    BufferPtr buffer = make_buffer(256, 8);
    uint8_t *entry = static_cast<uint8_t *>(orrim_sequence_buffer_insert(buffer.get(), 10));
    ASSERT_EQ(entry, slot_entry(buffer.get(), 10));
    std::memset(entry, 0x5A, 8);

    // Moves `sequence` from 11 to 301, more than a whole ring, so every slot is emptied. 266 is
    // still inside the window, which begins at 45, and 266 % 256 leads back to slot 10.
    orrim_sequence_buffer_advance(buffer.get(), 300);
    ASSERT_EQ(orrim_sequence_buffer_available(buffer.get(), 10), 1);

    EXPECT_EQ(orrim_sequence_buffer_insert(buffer.get(), 266), entry);
    // The entry for 266 still shows the bytes written for 10, so a caller has to fill in a new
    // entry itself and must not expect zeros.
    EXPECT_EQ(std::vector<uint8_t>(entry, entry + 8), std::vector<uint8_t>(8, 0x5A));
    EXPECT_EQ(buffer->sequence, 301);
}

// Only creation writes entry bytes; every other operation leaves them alone.
TEST(SequenceBufferEntries, OperationsNeverTouchEntryBytes) {
    BufferPtr buffer = make_buffer(64, 8);
    for (int i = 0; i < 64 * 8; ++i) {
        // Neighbouring bytes get different values, so an entry that is cleared, or shifted by a
        // few bytes, no longer matches.
        buffer->entry_data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const std::vector<uint8_t> pattern = entry_bytes(buffer.get());

    // The steps run in order on one buffer, and several depend on the state left by those before
    // them.
    struct Step {
        const char *name;
        std::function<void(orrim_sequence_buffer_t *)> run;
    };
    // After 0 to 99 the window begins at 36, so 60 is present and 10 is stale. 5000 empties the
    // whole ring and takes slot 8; the advance to 5010 passes slots 9 to 18 only. Removing 5000
    // therefore hits a live slot, while removing 4990 hits slot 62, which is already empty.
    const Step steps[] = {
        {"insert 0 .. 99", [](orrim_sequence_buffer_t *b) { insert_run(b, 0, 100); }},
        {"insert present 60",
         [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_insert(b, 60); }},
        {"insert stale 10",
         [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_insert(b, 10); }},
        {"insert far 5000",
         [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_insert(b, 5000); }},
        {"advance 5010",
         [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_advance(b, 5010); }},
        {"advance back 4000",
         [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_advance(b, 4000); }},
        {"remove 5000", [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_remove(b, 5000); }},
        {"remove 4990", [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_remove(b, 4990); }},
        {"reset", [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_reset(b); }},
        {"insert 3", [](orrim_sequence_buffer_t *b) { orrim_sequence_buffer_insert(b, 3); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.run(buffer.get());
        // The assertion is fatal, so the trace names the first step that changed a byte.
        ASSERT_EQ(entry_bytes(buffer.get()), pattern);
    }
}

// ---------------------------------------------------------------------------
// Advance

TEST(SequenceBufferAdvance, EmptiesThePassedSpanWithoutTakingASlot) {
    struct Row {
        uint16_t start;  // `sequence`, with the 256 sequences before it present
        uint16_t s;
        uint16_t sequence_after;
        int first_emptied_slot;
        int emptied_slots;
    };
    const Row rows[] = {
        {300, 299, 300, 0, 0},        // s + 1 is `sequence` itself: not newer
        {300, 200, 300, 0, 0},        // older
        {300, 300, 301, 44, 1},       // the one slot of `sequence`
        {300, 305, 306, 44, 6},       //
        {300, 1300, 1301, 0, 256},    // a jump of more than the ring
        {300, 33066, 33067, 0, 256},  // s + 1 is 32767 ahead
        {300, 33067, 33068, 0, 256},  // s + 1 is 32768 ahead and numerically larger
        {300, 33068, 300, 0, 0},      // s + 1 is 32769 ahead: older
        {40000, 7231, 40000, 0, 0},   // s + 1 is 32768 ahead but numerically smaller
        {65530, 3, 4, 250, 10},       // across the wrap
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("sequence " + std::to_string(row.start) + ", advance to " +
                     std::to_string(row.s));
        BufferPtr buffer = make_full_buffer(256, row.start);
        std::vector<uint32_t> expected = slot_words(buffer.get());
        // The modulo carries the span past the last slot: in the row across the wrap, ten slots
        // from 250 are 250 to 255 and then 0 to 3. A jump of more than a ring is listed as 256,
        // each slot once.
        for (int i = 0; i < row.emptied_slots; ++i) {
            expected[(row.first_emptied_slot + i) % 256] = kEmpty;
        }

        orrim_sequence_buffer_advance(buffer.get(), row.s);

        EXPECT_EQ(buffer->sequence, row.sequence_after);
        EXPECT_EQ(slot_words(buffer.get()), expected);
        // Checked only where something moved: in the rows for 299 and 200 the buffer stays put and
        // those sequences are still present.
        if (row.emptied_slots > 0) {
            EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), row.s), 0);
        }
    }
}

TEST(SequenceBufferAdvance, HasNoStaleTestAndAcksTheAdvancedSequence) {
    BufferPtr buffer = make_buffer(256);
    // 32767 + 1 lies 32768 ahead of 0 and is the larger number, so it counts as newer. Insert on
    // the same new buffer takes nothing ahead beyond 32511.
    orrim_sequence_buffer_advance(buffer.get(), 32767);  // far beyond what insert takes
    EXPECT_EQ(buffer->sequence, 32768);

    uint16_t ack = 0;
    // Starts at 1 so that the expected 0 shows the output was really written.
    uint32_t ack_bits = 1;
    orrim_sequence_buffer_generate_ack_bits(buffer.get(), &ack, &ack_bits);
    // ack is `sequence` - 1, whether or not that sequence was ever inserted. Only bit 0 tells
    // whether it is present.
    EXPECT_EQ(ack, 32767);
    EXPECT_EQ(ack_bits, 0u);
}

// ---------------------------------------------------------------------------
// One-slot operations

TEST(SequenceBufferSlots, SharedSlotIsLiveButNotPresentUntilRemoved) {
    BufferPtr buffer = make_buffer(256, 8);
    void *entry = orrim_sequence_buffer_insert(buffer.get(), 300);
    ASSERT_EQ(entry, slot_entry(buffer.get(), 44));
    ASSERT_EQ(buffer->sequence, 301);

    // available and at_index look only at whether the slot is live, while exists and find also
    // compare the stored sequence. 44 and 300 share slot 44, so 44 counts as neither available nor
    // present.
    EXPECT_EQ(orrim_sequence_buffer_available(buffer.get(), 44), 0);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 44), 0);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 300), 1);
    EXPECT_EQ(orrim_sequence_buffer_find(buffer.get(), 300), entry);
    EXPECT_EQ(orrim_sequence_buffer_find(buffer.get(), 44), nullptr);
    EXPECT_EQ(orrim_sequence_buffer_at_index(buffer.get(), 44), entry);
    EXPECT_EQ(orrim_sequence_buffer_available(buffer.get(), 45), 1);
    EXPECT_EQ(orrim_sequence_buffer_at_index(buffer.get(), 45), nullptr);

    // remove empties the slot without checking who holds it, so removing 44 discards 300. A caller
    // that must not lose the other sequence has to ask exists first.
    orrim_sequence_buffer_remove(buffer.get(), 44);

    EXPECT_EQ(buffer->entry_sequence[44], kEmpty);
    // Removing the newest sequence does not turn `sequence` back, so the window stays where it
    // was.
    EXPECT_EQ(buffer->sequence, 301);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), 300), 0);
    EXPECT_EQ(orrim_sequence_buffer_available(buffer.get(), 44), 1);
    EXPECT_EQ(orrim_sequence_buffer_available(buffer.get(), 300), 1);
    EXPECT_EQ(orrim_sequence_buffer_find(buffer.get(), 300), nullptr);
    EXPECT_EQ(orrim_sequence_buffer_at_index(buffer.get(), 44), nullptr);
}

TEST(SequenceBufferSlots, LookupsAgreeOnAFullRing) {
    // Capacity 100 at sequence 5, on its first lap: 0 .. 4 hold slots 0 ..
    // 4; 65441 .. 65535, numbered -95 .. -1 from before the wrap, slots 5 ..
    // 99. 5 and 105 would share slot 5, 65405 (-131) slot 69, without being
    // present.
    BufferPtr buffer = make_full_buffer(100, 5);
    struct Row {
        uint16_t s;
        int slot;
        bool present;
    };
    const Row rows[] = {{0, 0, true},      {4, 4, true},       {65441, 5, true}, {65535, 99, true},
                        {65500, 64, true}, {65405, 69, false}, {5, 5, false},    {105, 5, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE("sequence " + std::to_string(row.s));
        void *entry = slot_entry(buffer.get(), row.slot);
        // The ring is full, so no slot is available, not even for the absent sequences; only
        // exists and find tell them apart.
        EXPECT_EQ(orrim_sequence_buffer_available(buffer.get(), row.s), 0);
        EXPECT_EQ(orrim_sequence_buffer_exists(buffer.get(), row.s), row.present ? 1 : 0);
        EXPECT_EQ(orrim_sequence_buffer_find(buffer.get(), row.s), row.present ? entry : nullptr);
        // at_index takes a slot number, not a sequence, so it returns the entry in every row,
        // including those where find returns null.
        EXPECT_EQ(orrim_sequence_buffer_at_index(buffer.get(), row.slot), entry);
    }
}

// ---------------------------------------------------------------------------
// Ack bits

TEST(SequenceBufferAckBits, NewBufferAcksTheSequenceBeforeZero) {
    // `sequence` is 0, so `sequence` - 1 wraps to 65535. The clear bit 0 is what separates a new
    // buffer from one that holds 65535.
    BufferPtr buffer = make_buffer(256);
    uint16_t ack = 0;
    uint32_t ack_bits = 0xFFFFFFFFu;
    orrim_sequence_buffer_generate_ack_bits(buffer.get(), &ack, &ack_bits);
    EXPECT_EQ(ack, 65535);
    EXPECT_EQ(ack_bits, 0u);
}

TEST(SequenceBufferAckBits, SetsABitForEachPresentSequenceAcrossTheWrap) {
    BufferPtr buffer = make_buffer(256);
    // These go in while `sequence` is still 0. They are older than it, so they fill their slots
    // without moving it, and the later inserts of 1, 3 and 4 don't pass those slots.
    for (uint16_t s : {65509, 65510, 65535}) {
        ASSERT_NE(orrim_sequence_buffer_insert(buffer.get(), s), nullptr);
        EXPECT_EQ(buffer->sequence, 0);
    }
    for (uint16_t s : {1, 3, 4}) {
        ASSERT_NE(orrim_sequence_buffer_insert(buffer.get(), s), nullptr);
    }
    ASSERT_EQ(buffer->sequence, 5);

    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    orrim_sequence_buffer_generate_ack_bits(buffer.get(), &ack, &ack_bits);
    EXPECT_EQ(ack, 4);
    // Bit k stands for 4 - k. Bits 0, 1 and 3 are 4, 3 and 1; bit 5 is 65535, bit 30 is 65510 and
    // bit 31 is 65509. Bits 2 and 4 stay clear because 2 and 0 were passed over but never
    // inserted.
    const uint32_t expected =
        (1u << 0) | (1u << 1) | (1u << 3) | (1u << 5) | (1u << 30) | (1u << 31);
    EXPECT_EQ(ack_bits, expected);
}

// With fewer than 32 slots the older half of the window shares slots with
// the newer half; only a slot holding exactly ack - k sets bit k.
TEST(SequenceBufferAckBits, CountsOnlySlotsHoldingExactlyTheSequence) {
    BufferPtr buffer = make_buffer(16);
    ASSERT_NE(orrim_sequence_buffer_insert(buffer.get(), 100), nullptr);  // slot 4
    // Goes in after 100 and is older, but still inside the window of 16, so it fills its slot and
    // leaves `sequence` at 101.
    ASSERT_NE(orrim_sequence_buffer_insert(buffer.get(), 98), nullptr);   // slot 2

    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    orrim_sequence_buffer_generate_ack_bits(buffer.get(), &ack, &ack_bits);
    EXPECT_EQ(ack, 100);
    // 84 and 82 (bits 16 and 18) map to the same live slots but are absent.
    EXPECT_EQ(ack_bits, (1u << 0) | (1u << 2));
}

// Every position of the newest sequence against the ring and against 0, on
// tables where slots are found by mask and by division, with slots holding
// the right sequence, another one of the same slot, or nothing.
TEST(SequenceBufferAckBits, AgreeWithSlotByLookupAtEveryPosition) {
    // A fixed start value makes every run draw the same tables, so a failure can be repeated. It
    // must not be zero, because the shifts and xors below would then return zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next_random = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // 31, 32 and 33 surround the width of the ack window. The powers of two can be indexed by
    // mask, while 31, 33 and 100 need a division.
    for (int entries : {1, 16, 31, 32, 33, 64, 100, 256, 1024}) {
        BufferPtr buffer = make_buffer(entries);
        for (int newest : {0, 1, 30, 31, 32, 33, 255, 256, 300, 1023, 1024, 65504, 65534, 65535}) {
            for (int round = 0; round < 8; ++round) {
                SCOPED_TRACE("entries " + std::to_string(entries) + ", newest " +
                             std::to_string(newest) + ", round " + std::to_string(round));
                orrim_sequence_buffer_reset(buffer.get());
                // Set directly instead of by inserts, because the slots are filled by hand below.
                // The reset before it restarts the laps, so each round begins from the same
                // numbering.
                buffer->sequence = static_cast<uint16_t>(newest + 1);
                for (int slot = 0; slot < entries; ++slot) {
                    // One slot in four stays empty, two get the candidate, and one gets the
                    // candidate moved on by a whole ring. The offset of up to 39 reaches a little
                    // past the 32 sequences that the ack bits cover.
                    const uint64_t pick = next_random() % 4;
                    const auto behind = static_cast<uint16_t>(newest - (next_random() % 40));
                    // The sequence that belongs to this slot near newest, or a stranger.
                    uint32_t word = ORRIM_SEQUENCE_BUFFER_EMPTY;
                    if (pick != 0) {
                        // Rounds `behind` down to a multiple of the ring and adds the slot: with
                        // 100 entries and behind 290, slot 44 gets 244. Near the wrap the cast can
                        // turn this into a sequence that belongs to another slot, which serves as
                        // one more stranger.
                        const auto candidate =
                            static_cast<uint16_t>(behind - (behind % entries) + slot);
                        word = pick == 3 ? static_cast<uint16_t>(candidate + entries) : candidate;
                    }
                    buffer->entry_sequence[slot] = word;
                }
                uint32_t expected = 0;
                for (int k = 0; k < 32; ++k) {
                    // The reference asks exists about one sequence at a time, so the test demands
                    // that generate_ack_bits agree with 32 single lookups. The cast lets newest -
                    // k run back across the wrap.
                    if (orrim_sequence_buffer_exists(buffer.get(),
                                                     static_cast<uint16_t>(newest - k)) != 0) {
                        expected |= 1u << k;
                    }
                }
                uint16_t ack = 0;
                uint32_t ack_bits = 0;
                orrim_sequence_buffer_generate_ack_bits(buffer.get(), &ack, &ack_bits);
                EXPECT_EQ(ack, newest);
                EXPECT_EQ(ack_bits, expected);
            }
        }
    }
}

}  // namespace
