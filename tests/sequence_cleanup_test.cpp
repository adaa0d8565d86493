// Sequence buffer operations that hand each evicted entry to a clean-up
// function: the span walk, insert, advance and remove with clean-up.

#include <gtest/gtest.h>

#include <orrim.h>

#include "support/recording_allocator.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using orrim_test::RecordingAllocator;

constexpr uint32_t kEmpty = ORRIM_SEQUENCE_BUFFER_EMPTY;
constexpr int kStride = 8;
// What the recording clean-up writes into byte 0 of each entry it is given.
constexpr uint8_t kCleanedMark = 0xC1;

struct CleanupCall {
    void *entry;
    void *allocator_context;
    orrim_free_function_t free_function;
};

std::vector<CleanupCall> &cleanup_calls() {
    static std::vector<CleanupCall> calls;
    return calls;
}

void record_cleanup(void *entry, void *allocator_context, orrim_free_function_t free_function) {
    cleanup_calls().push_back({entry, allocator_context, free_function});
    static_cast<uint8_t *>(entry)[0] = kCleanedMark;
}

std::vector<int> slot_range(int first, int last) {
    std::vector<int> slots;
    for (int slot = first; slot <= last; ++slot) {
        slots.push_back(slot);
    }
    return slots;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool contains(const std::vector<int> &slots, int slot) {
    for (int s : slots) {
        if (s == slot) {
            return true;
        }
    }
    return false;
}

class SequenceCleanupTest : public testing::Test {
protected:
    void SetUp() override { cleanup_calls().clear(); }

    void TearDown() override {
        drop();
        EXPECT_EQ(allocator_.live_blocks(), 0u);
        EXPECT_EQ(allocator_.foreign_frees(), 0);
    }

    void drop() {
        orrim_sequence_buffer_destroy(buffer_);
        buffer_ = nullptr;
    }

    // A new buffer on the recording allocator, replacing any earlier one.
    void make(int num_entries) {
        drop();
        buffer_ = orrim_sequence_buffer_create(num_entries, kStride, &allocator_,
                                               &RecordingAllocator::allocate,
                                               &RecordingAllocator::release);
        ASSERT_NE(buffer_, nullptr);
        cleanup_calls().clear();
    }

    // A new buffer whose `sequence` is `next`, holding the num_entries
    // sequences before it, each entry filled with 0x77 by its "caller".
    void make_full(int num_entries, uint16_t next) {
        make(num_entries);
        for (int step = 0; step < 8 && buffer_->sequence != next; ++step) {
            uint16_t distance = static_cast<uint16_t>(next - buffer_->sequence);
            uint16_t hop = distance > 16384 ? 16384 : distance;
            orrim_sequence_buffer_advance(buffer_,
                                          static_cast<uint16_t>(buffer_->sequence + hop - 1));
        }
        ASSERT_EQ(buffer_->sequence, next);
        for (int i = 0; i < num_entries; ++i) {
            uint16_t s = static_cast<uint16_t>(next - num_entries + i);
            void *entry = orrim_sequence_buffer_insert(buffer_, s);
            ASSERT_NE(entry, nullptr) << "sequence " << s;
            std::memset(entry, 0x77, kStride);
        }
        ASSERT_EQ(buffer_->sequence, next);
        cleanup_calls().clear();
    }

    uint8_t *entry(int slot) const { return buffer_->entry_data + slot * kStride; }

    std::vector<uint32_t> words() const {
        return std::vector<uint32_t>(buffer_->entry_sequence,
                                     buffer_->entry_sequence + buffer_->num_entries);
    }

    // The slots of the recorded calls, in call order. Each call must carry
    // the buffer's own allocator context and free function, and an entry
    // pointer that starts an entry of this buffer.
    std::vector<int> called_slots() const {
        std::vector<int> slots;
        for (const CleanupCall &call : cleanup_calls()) {
            EXPECT_EQ(call.allocator_context, &allocator_);
            EXPECT_EQ(call.free_function, &RecordingAllocator::release);
            std::ptrdiff_t offset = static_cast<uint8_t *>(call.entry) - buffer_->entry_data;
            if (offset < 0 || offset >= buffer_->num_entries * kStride || offset % kStride != 0) {
                ADD_FAILURE() << "clean-up called with a pointer that is no entry, offset "
                              << offset;
                slots.push_back(-1);
                continue;
            }
            slots.push_back(static_cast<int>(offset / kStride));
        }
        return slots;
    }

    RecordingAllocator allocator_;
    orrim_sequence_buffer_t *buffer_ = nullptr;
};

// ---------------------------------------------------------------------------
// Removing a span

TEST_F(SequenceCleanupTest, RemoveEntriesWalksTheSpanInOrder) {
    struct Row {
        const char *name;
        int num_entries;
        int start;
        int finish;
        std::vector<int> slots;
    };
    const std::vector<int> all = slot_range(0, 255);
    const Row rows[] = {
        {"10 to 20", 256, 10, 20, slot_range(10, 20)},
        {"65530 to 5", 256, 65530, 5, concat(slot_range(250, 255), slot_range(0, 5))},
        {"0 to 255", 256, 0, 255, all},
        {"0 to 256", 256, 0, 256, all},
        {"100 to 355", 256, 100, 355, concat(slot_range(100, 255), slot_range(0, 99))},
        {"100 to 356", 256, 100, 356, all},
        {"20 to 10", 256, 20, 10, all},
        {"7 to 7", 256, 7, 7, {7}},
        {"65535 to 0", 256, 65535, 0, {255, 0}},
        // 100 does not divide 65536: at sequence 100, 65530 .. 65535 are the
        // six numbers before 0, in the six slots before 0's.
        {"65530 to 5 on 100", 100, 65530, 5, concat(slot_range(94, 99), slot_range(0, 5))},
        {"0 to 99 on 100", 100, 0, 99, slot_range(0, 99)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(make_full(row.num_entries, static_cast<uint16_t>(row.num_entries)));
        std::vector<uint32_t> expected = words();
        for (int slot : row.slots) {
            expected[slot] = kEmpty;
        }

        orrim_sequence_buffer_remove_entries(buffer_, row.start, row.finish, &record_cleanup);

        EXPECT_EQ(called_slots(), row.slots);
        EXPECT_EQ(words(), expected);
        EXPECT_EQ(buffer_->sequence, row.num_entries);
    }
}

TEST_F(SequenceCleanupTest, RemoveEntriesCleansEmptySlotsAndSkipsANullFunction) {
    ASSERT_NO_FATAL_FAILURE(make_full(256, 256));
    orrim_sequence_buffer_remove_entries(buffer_, 10, 20, &record_cleanup);
    cleanup_calls().clear();

    // The same slots again, now empty: every one is still passed.
    orrim_sequence_buffer_remove_entries(buffer_, 10, 20, &record_cleanup);
    EXPECT_EQ(called_slots(), slot_range(10, 20));

    // Without a clean-up function the slots are only emptied.
    cleanup_calls().clear();
    std::vector<uint32_t> expected = words();
    for (int slot = 30; slot <= 40; ++slot) {
        expected[slot] = kEmpty;
    }
    orrim_sequence_buffer_remove_entries(buffer_, 30, 40, nullptr);
    EXPECT_TRUE(cleanup_calls().empty());
    EXPECT_EQ(words(), expected);
    EXPECT_EQ(buffer_->sequence, 256);
}

// ---------------------------------------------------------------------------
// Insert with clean-up

TEST_F(SequenceCleanupTest, InsertOnNewBufferTestsNewerBeforeStale) {
    struct Row {
        uint16_t s;
        int slot;  // -1 when refused
        uint16_t sequence_after;
        std::vector<int> calls;
    };
    const std::vector<int> all = slot_range(0, 255);
    const Row rows[] = {
        {32512, 0, 32513, all},  // refused by the plain insert
        {32767, 255, 32768, all}, {32768, -1, 0, {}},
        {32511, 255, 32512, all}, {0, 0, 1, {0}},  // the walk empties slot 0; no second call
        {65535, 255, 0, {}},                       // older than `sequence`, empty slot
        {65280, 0, 0, {}},                         // oldest itself
        {65279, -1, 0, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("insert " + std::to_string(row.s));
        ASSERT_NO_FATAL_FAILURE(make(256));

        void *result = orrim_sequence_buffer_insert_with_cleanup(buffer_, row.s, &record_cleanup);

        EXPECT_EQ(called_slots(), row.calls);
        EXPECT_EQ(buffer_->sequence, row.sequence_after);
        std::vector<uint32_t> expected(256, kEmpty);
        if (row.slot < 0) {
            EXPECT_EQ(result, nullptr);
        } else {
            EXPECT_EQ(result, entry(row.slot));
            expected[row.slot] = row.s;
            // The entry is as creation or the clean-up left it.
            EXPECT_EQ(entry(row.slot)[0], contains(row.calls, row.slot) ? kCleanedMark : 0);
        }
        EXPECT_EQ(words(), expected);
    }
}

TEST_F(SequenceCleanupTest, InsertWithSequenceAt300) {
    struct Row {
        uint16_t s;
        int slot;  // -1 when refused
        uint16_t sequence_after;
        std::vector<int> calls;
    };
    const std::vector<int> all = slot_range(0, 255);
    // Every slot is live: slot j holds j from 44 on and 256 + j below.
    const Row rows[] = {
        {305, 49, 306, slot_range(44, 49)},
        {300, 44, 301, {44}},              // walk of one slot, then no second call
        {43, -1, 300, {}},                 // one before oldest
        {100, 100, 300, {100}},            // present: cleaned and handed back
        {44, 44, 300, {44}},               // oldest, present
        {299, 43, 300, {43}},              // newest present
        {1000, 1000 % 256, 1001, all},     // a jump of more than the ring
        {33067, 33067 % 256, 33068, all},  // s + 1 exactly 32768 ahead, larger
        {33068, -1, 300, {}},              // not newer, and older than oldest
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("insert " + std::to_string(row.s));
        ASSERT_NO_FATAL_FAILURE(make_full(256, 300));
        const std::vector<uint32_t> before = words();

        void *result = orrim_sequence_buffer_insert_with_cleanup(buffer_, row.s, &record_cleanup);

        EXPECT_EQ(called_slots(), row.calls);
        EXPECT_EQ(buffer_->sequence, row.sequence_after);
        if (row.slot < 0) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(words(), before);
            continue;
        }
        EXPECT_EQ(result, entry(row.slot));
        // Cleaned slots are empty, the taken slot holds s, the rest unchanged.
        std::vector<uint32_t> expected = before;
        for (int slot : row.calls) {
            expected[slot] = kEmpty;
        }
        expected[row.slot] = row.s;
        EXPECT_EQ(words(), expected);
        // The bytes are the caller's, with what the clean-up wrote on top.
        const uint8_t *bytes = entry(row.slot);
        EXPECT_EQ(bytes[0], kCleanedMark);
        EXPECT_EQ(std::vector<uint8_t>(bytes + 1, bytes + kStride),
                  std::vector<uint8_t>(kStride - 1, 0x77));
    }
}

TEST_F(SequenceCleanupTest, InsertIntoEmptySlotMakesNoCall) {
    ASSERT_NO_FATAL_FAILURE(make_full(256, 300));
    orrim_sequence_buffer_remove(buffer_, 102);

    EXPECT_EQ(orrim_sequence_buffer_insert_with_cleanup(buffer_, 102, &record_cleanup), entry(102));

    EXPECT_TRUE(cleanup_calls().empty());
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer_, 102), 1);
    EXPECT_EQ(entry(102)[0], 0x77);
    EXPECT_EQ(buffer_->sequence, 300);
}

// On a capacity of 100 at sequence 5, 65500 lies inside the window, in
// slot 64; a table written by hand leaves 65400, older than the window and
// of the same slot, there: the other occupant is cleaned and the slot taken
// over.
TEST_F(SequenceCleanupTest, InsertCleansASlotHoldingAnotherSequence) {
    ASSERT_NO_FATAL_FAILURE(make_full(100, 5));
    ASSERT_EQ(buffer_->entry_sequence[64], 65500u);
    buffer_->entry_sequence[64] = 65400;

    EXPECT_EQ(orrim_sequence_buffer_insert_with_cleanup(buffer_, 65500, &record_cleanup),
              entry(64));

    EXPECT_EQ(called_slots(), std::vector<int>{64});
    EXPECT_EQ(buffer_->entry_sequence[64], 65500u);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer_, 65400), 0);
    EXPECT_EQ(buffer_->sequence, 5);
}

// Without a clean-up function a live slot is simply taken over, and the walk
// of a newer sequence only empties.
TEST_F(SequenceCleanupTest, InsertWithNullCleanupTakesOverLiveSlots) {
    struct Row {
        int num_entries;
        uint16_t next;
        uint16_t s;
        int slot;
        uint16_t sequence_after;
        std::vector<int> emptied;
    };
    const Row rows[] = {
        {256, 300, 100, 100, 300, {}},                 // present
        {256, 300, 305, 49, 306, slot_range(44, 48)},  // newer
        {100, 5, 65500, 64, 5, {}},                    // present, from before the wrap
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("insert " + std::to_string(row.s));
        ASSERT_NO_FATAL_FAILURE(make_full(row.num_entries, row.next));
        std::vector<uint32_t> expected = words();
        for (int slot : row.emptied) {
            expected[slot] = kEmpty;
        }
        expected[row.slot] = row.s;

        EXPECT_EQ(orrim_sequence_buffer_insert_with_cleanup(buffer_, row.s, nullptr),
                  entry(row.slot));

        EXPECT_EQ(words(), expected);
        EXPECT_EQ(buffer_->sequence, row.sequence_after);
        EXPECT_EQ(std::vector<uint8_t>(entry(row.slot), entry(row.slot) + kStride),
                  std::vector<uint8_t>(kStride, 0x77));
    }
}

// ---------------------------------------------------------------------------
// Advance with clean-up

TEST_F(SequenceCleanupTest, AdvanceCleansThePassedSpan) {
    struct Row {
        uint16_t s;
        uint16_t sequence_after;
        std::vector<int> calls;
    };
    const Row rows[] = {
        {302, 303, {44, 45, 46}}, {300, 301, {44}},
        {299, 300, {}},  // s + 1 is `sequence`: not newer
        {200, 300, {}},           {1300, 1301, slot_range(0, 255)},
        {33068, 300, {}},  // s + 1 is 32769 ahead: older
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("advance to " + std::to_string(row.s));
        ASSERT_NO_FATAL_FAILURE(make_full(256, 300));
        std::vector<uint32_t> expected = words();
        for (int slot : row.calls) {
            expected[slot] = kEmpty;
        }

        orrim_sequence_buffer_advance_with_cleanup(buffer_, row.s, &record_cleanup);

        EXPECT_EQ(called_slots(), row.calls);
        EXPECT_EQ(buffer_->sequence, row.sequence_after);
        EXPECT_EQ(words(), expected);
    }
}

TEST_F(SequenceCleanupTest, AdvanceAgainToTheSameOrAnOlderSequenceDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(make_full(256, 300));
    orrim_sequence_buffer_advance_with_cleanup(buffer_, 302, &record_cleanup);
    ASSERT_EQ(buffer_->sequence, 303);
    cleanup_calls().clear();
    const std::vector<uint32_t> after = words();

    orrim_sequence_buffer_advance_with_cleanup(buffer_, 200, &record_cleanup);
    orrim_sequence_buffer_advance_with_cleanup(buffer_, 302, &record_cleanup);

    EXPECT_TRUE(cleanup_calls().empty());
    EXPECT_EQ(buffer_->sequence, 303);
    EXPECT_EQ(words(), after);
}

TEST_F(SequenceCleanupTest, AdvanceWithNullCleanupIsThePlainAdvance) {
    ASSERT_NO_FATAL_FAILURE(make_full(256, 65530));
    std::vector<uint32_t> expected = words();
    for (int slot : concat(slot_range(250, 255), slot_range(0, 3))) {
        expected[slot] = kEmpty;
    }

    orrim_sequence_buffer_advance_with_cleanup(buffer_, 3, nullptr);

    EXPECT_EQ(buffer_->sequence, 4);
    EXPECT_EQ(words(), expected);
}

// ---------------------------------------------------------------------------
// Remove with clean-up

TEST_F(SequenceCleanupTest, RemoveCleansWhateverTheSlotHoldsOnce) {
    ASSERT_NO_FATAL_FAILURE(make(256));
    ASSERT_EQ(orrim_sequence_buffer_insert(buffer_, 300), entry(44));
    cleanup_calls().clear();

    orrim_sequence_buffer_remove_with_cleanup(buffer_, 44, &record_cleanup);

    EXPECT_EQ(called_slots(), std::vector<int>{44});
    EXPECT_EQ(buffer_->entry_sequence[44], kEmpty);
    EXPECT_EQ(orrim_sequence_buffer_exists(buffer_, 300), 0);
    EXPECT_EQ(buffer_->sequence, 301);

    cleanup_calls().clear();
    orrim_sequence_buffer_remove_with_cleanup(buffer_, 44, &record_cleanup);
    orrim_sequence_buffer_remove_with_cleanup(buffer_, 300, &record_cleanup);
    EXPECT_TRUE(cleanup_calls().empty());
    EXPECT_EQ(buffer_->sequence, 301);
}

TEST_F(SequenceCleanupTest, RemoveWithNullCleanupEmptiesALiveSlot) {
    ASSERT_NO_FATAL_FAILURE(make_full(256, 300));
    std::vector<uint32_t> expected = words();
    expected[44] = kEmpty;

    orrim_sequence_buffer_remove_with_cleanup(buffer_, 300, nullptr);

    EXPECT_EQ(words(), expected);
    EXPECT_EQ(entry(44)[0], 0x77);
    EXPECT_EQ(buffer_->sequence, 300);
}

// ---------------------------------------------------------------------------
// Entries that own memory

// Each entry owns at most one block; the clean-up gives it back through the
// pair it is handed and clears the pointer.
void release_owned_block(void *entry, void *allocator_context,
                         orrim_free_function_t free_function) {
    void *block = nullptr;
    std::memcpy(&block, entry, sizeof block);
    if (block != nullptr) {
        free_function(allocator_context, block);
    }
    block = nullptr;
    std::memcpy(entry, &block, sizeof block);
}

TEST_F(SequenceCleanupTest, OwnedBlocksAreReturnedExactlyOnce) {
    ASSERT_NO_FATAL_FAILURE(make(16));
    int blocks_handed_out = 0;
    auto insert_owning = [&](uint16_t s) {
        void *entry = orrim_sequence_buffer_insert_with_cleanup(buffer_, s, &release_owned_block);
        if (entry == nullptr) {
            return;
        }
        void *block = nullptr;
        std::memcpy(&block, entry, sizeof block);
        ASSERT_EQ(block, nullptr) << "sequence " << s << " got an entry still owning a block";
        block = buffer_->allocate_function(buffer_->allocator_context, 32);
        ASSERT_NE(block, nullptr);
        ++blocks_handed_out;
        std::memcpy(entry, &block, sizeof block);
    };

    // Run across the wrap with gaps, repeats, stale and far sequences,
    // removals and jumps.
    uint16_t s = 65400;
    for (int round = 0; round < 400; ++round, ++s) {
        if (round % 5 == 0) {
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(insert_owning(s));
        if (round % 7 == 0) {
            ASSERT_NO_FATAL_FAILURE(insert_owning(s));
            ASSERT_NO_FATAL_FAILURE(insert_owning(static_cast<uint16_t>(s - 10)));
            ASSERT_NO_FATAL_FAILURE(insert_owning(static_cast<uint16_t>(s - 40)));
        }
        if (round % 11 == 0) {
            orrim_sequence_buffer_remove_with_cleanup(buffer_, static_cast<uint16_t>(s - 3),
                                                      &release_owned_block);
        }
        if (round % 37 == 0) {
            s = static_cast<uint16_t>(s + 20);
            orrim_sequence_buffer_advance_with_cleanup(buffer_, s, &release_owned_block);
        }
        if (round % 97 == 0) {
            s = static_cast<uint16_t>(s + 1000);
            ASSERT_NO_FATAL_FAILURE(insert_owning(s));
        }
    }
    ASSERT_GT(blocks_handed_out, 300);
    EXPECT_GT(allocator_.live_blocks(), 3u);

    orrim_sequence_buffer_remove_entries(buffer_, 0, 65535, &release_owned_block);
    EXPECT_EQ(allocator_.live_blocks(), 3u);  // the buffer's own blocks
    EXPECT_EQ(allocator_.foreign_frees(), 0);
}

}  // namespace
