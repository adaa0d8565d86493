// Differential target for the sequence buffer: random operations, plain and
// with clean-up, against a small model written from the buffer's rules,
// comparing every result, every clean-up call and, as it goes, the whole
// state of the buffer. Input: two bytes choosing num_entries (powers of two
// and others, 1 to 65536, and two larger), one choosing the entry stride, then the script.
//
// Entries carry a tag written by this target after each successful insert;
// the buffer itself must never change entry bytes. The clean-up function
// here stamps the entry it is given with zeros, so a clean-up made on the
// wrong entry shows in the entry bytes as well as in the list of calls.

#include <orrim.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "script.h"
#include "support/recording_allocator.h"

namespace {

using fuzz_support::Script;

// Wider than any 16-bit sequence, so an empty slot can never compare equal to a real one, 65535
// included.
constexpr uint32_t kEmpty = 0xFFFFFFFFu;

// --- The model --------------------------------------------------------------

bool newer(uint16_t s1, uint16_t s2) {
    // Widened to int so the differences can't wrap. At exactly half the circle the larger number
    // counts as newer: newer(32768, 0) is true and newer(0, 32768) is false. Across the wrap,
    // newer(0, 65535) holds because 65535 > 32768.
    const int a = s1;
    const int b = s2;
    return (a > b && a - b <= 32768) || (a < b && b - a > 32768);
}

// A table below 65536 entries whose size does not divide 65536 numbers the
// sequences on past each wrap (lap * 65536 + s, in the lap within half the
// circle of `sequence`); any other table places s at s % n.
struct Model {
    int n = 0;
    // One past the newest sequence moved past, so the newest itself is `sequence` - 1.
    uint16_t sequence = 0;
    int64_t lap = 0;  // wraps of `sequence` since creation or reset
    std::vector<uint32_t> slot_sequence;
    // The tag last stamped into each slot's entry, 0 while its bytes are zero. Plain removal and
    // reset leave it alone, because the entry bytes must survive them.
    std::vector<uint32_t> tag;
    std::vector<int> cleaned;  // slots passed to the clean-up, in order

    explicit Model(int entries) : n(entries), slot_sequence(entries, kEmpty), tag(entries, 0) {}

    // With n = 7, 65536 % 7 is 2: sequence 65535 sits in slot 1, and plain s % n would put the
    // following 0 in slot 0 instead of slot 2. Counting on as 65536 keeps neighbours in
    // neighbouring slots.
    bool numbers_past_wrap() const { return n < 65536 && 65536 % n != 0; }
    // Picks the lap that puts s within 32768 of `sequence`. With lap 1 and sequence 10, current is
    // 65546; s = 65530 first gives 131066, which is 65520 ahead, so it drops back to 65530. A
    // distance of exactly 32768 stays in the current lap, which agrees with newer().
    int64_t number(uint16_t s) const {
        const int64_t current = lap * 65536 + sequence;
        int64_t value = lap * 65536 + s;
        if (value - current > 32768) {
            value -= 65536;
        } else if (current - value > 32768) {
            value += 65536;
        }
        return value;
    }
    // Before the first wrap a number can be negative: on a new table s = 65535 becomes -1, and the
    // added n turns the remainder into slot 6 for n = 7.
    int place(int64_t number) const { return static_cast<int>((number % n + n) % n); }
    // For tables that number past the wrap the answer depends on `sequence` and `lap`, so work it
    // out after any move, not before.
    int slot(uint16_t s) const { return numbers_past_wrap() ? place(number(s)) : s % n; }
    // The oldest sequence insert still takes: with n = 7 and sequence 100 it is 93, and 92 is
    // refused. The subtraction wraps at 16 bits.
    uint16_t oldest() const { return static_cast<uint16_t>(sequence - n); }
    void clean(int i, bool with_cleanup) {
        if (with_cleanup) {
            cleaned.push_back(i);
            tag[i] = 0;
        }
    }
    // Empties the slots of start to finish, both included, and cleans each one whether or not it
    // was occupied. `sequence` stays as it is; move_past changes it afterwards.
    void walk(int start, int finish, bool with_cleanup) {
        if (finish < start) {
            finish += 65536;
        }
        // A span of more than n sequences touches every slot, so each is cleaned once, in index
        // order. Shorter spans go in sequence order. The order matters because compare_cleanups
        // matches calls by position.
        if (finish - start >= n) {
            for (int i = 0; i < n; ++i) {
                clean(i, with_cleanup);
                slot_sequence[i] = kEmpty;
            }
            return;
        }
        for (int i = start; i <= finish; ++i) {
            // Only start is numbered and the rest count on from it, so the walk can't jump a lap
            // midway. With n = 7 and sequence 65534 in lap 0, walking 65534 to 1 visits slots 0,
            // 1, 2, 3.
            const int at = numbers_past_wrap()
                               ? place(number(static_cast<uint16_t>(start)) + i - start)
                               : static_cast<uint16_t>(i) % n;
            clean(at, with_cleanup);
            slot_sequence[at] = kEmpty;
        }
    }
    bool move_past(uint16_t s, bool with_cleanup) {
        if (!newer(static_cast<uint16_t>(s + 1), sequence)) {
            return false;
        }
        // The walk must come before `sequence` and `lap` change, since it numbers start against
        // the old position.
        walk(sequence, s, with_cleanup);
        const auto next = static_cast<uint16_t>(s + 1);
        // A next value numerically below the old one means the move crossed the wrap: from 65530,
        // s = 3 gives next = 4 and one more lap.
        lap += next < sequence ? 1 : 0;
        sequence = next;
        return true;
    }
    int insert(uint16_t s) {
        // The age test uses the window as it was before the move. A duplicate passes it and simply
        // takes its slot again.
        if (newer(oldest(), s)) {
            return -1;
        }
        move_past(s, false);
        slot_sequence[slot(s)] = s;
        return slot(s);
    }
    int insert_with_cleanup(uint16_t s, bool with_cleanup) {
        // Unlike insert, this moves first and tests the age only if nothing moved. The order shows
        // on large tables: with n = 65535 and sequence 0, oldest() is 1, so insert refuses s = 0
        // while this one accepts it.
        if (!move_past(s, with_cleanup) && newer(oldest(), s)) {
            return -1;
        }
        // After a move the walk has already emptied this slot, so a second clean-up can't happen.
        // Without a move the occupant is cleaned, even when it is s itself.
        if (slot_sequence[slot(s)] != kEmpty) {
            clean(slot(s), with_cleanup);
        }
        slot_sequence[slot(s)] = s;
        return slot(s);
    }
    void remove_with_cleanup(uint16_t s, bool with_cleanup) {
        // Tests for any occupant, not for s: with n = 8, removing 1 also removes a stored 9, as
        // both use slot 1.
        if (slot_sequence[slot(s)] != kEmpty) {
            slot_sequence[slot(s)] = kEmpty;
            clean(slot(s), with_cleanup);
        }
    }
    bool exists(uint16_t s) const { return slot_sequence[slot(s)] == s; }
    // Tags are kept, so the comparison still expects the old entry bytes after a reset.
    void reset() {
        sequence = 0;
        lap = 0;
        slot_sequence.assign(static_cast<size_t>(n), kEmpty);
    }
};

// --- The target -------------------------------------------------------------

struct Cleanup {
    void *entry;
    void *context;
    orrim_free_function_t free_function;
};

// Static because record_cleanup receives only the entry, the allocator context and the free
// function, with no way to reach the Differential. entry_stride() is static for the same reason.
std::vector<Cleanup> &cleanups() {
    static std::vector<Cleanup> calls;
    return calls;
}

int &entry_stride() {
    static int stride = 0;
    return stride;
}

// Stamps the whole entry with 0, as the library's own clean-up clears the
// pointer it owns.
void record_cleanup(void *entry, void *context, orrim_free_function_t free_function) {
    cleanups().push_back({entry, context, free_function});
    std::memset(entry, 0, static_cast<size_t>(entry_stride()));
}

// With the top bit set, the low four bits pick from the table, so 0x8002 gives 70000. Otherwise
// the result is 1 to 700.
int entries_from(uint16_t selector) {
    static const int special[] = {1,    2,      70000, 7,     100,   255,   256,   257,
                                  1000, 131072, 4096,  32767, 32768, 32769, 65535, 65536};
    if ((selector & 0x8000) != 0) {
        return special[selector % 16];
    }
    return 1 + selector % 700;
}

// Applies each scripted operation to the real buffer and to the model, then compares returned
// entries, clean-up calls and state. Entry bytes are checked through tags that stamp writes to
// both sides.
class Differential {
public:
    Differential(int entries, int stride) : model_(entries), stride_(stride) {
        buffer_ = orrim_sequence_buffer_create(entries, stride, &allocator_,
                                               &orrim_test::RecordingAllocator::allocate,
                                               &orrim_test::RecordingAllocator::release);
        FUZZ_CHECK(buffer_ != nullptr);
        FUZZ_CHECK(allocator_.allocations() == 3 && allocator_.live_blocks() == 3);
        FUZZ_CHECK(buffer_->allocator_context == &allocator_);
        FUZZ_CHECK(buffer_->num_entries == entries && buffer_->entry_stride == stride);
        // Model tags start at 0, so this also requires a new buffer's entry bytes to be zero.
        compare_state();
    }
    ~Differential() {
        orrim_sequence_buffer_destroy(buffer_);
        FUZZ_CHECK(allocator_.live_blocks() == 0);
    }
    // The buffer keeps a pointer to this object's allocator_, and the destructor frees the buffer,
    // so a copy would break both.
    Differential(const Differential &) = delete;
    Differential &operator=(const Differential &) = delete;

    // A sequence argument: absolute, or near the buffer's window, where the
    // interesting boundaries are.
    uint16_t sequence_argument(uint8_t mode, Script &script) {
        const uint16_t raw = script.word();
        if ((mode & 0x80) != 0) {
            return raw;
        }
        // The low byte is a signed offset and the next two bits choose its scale. With n = 64,
        // sequence 100 and raw 0x01FE, the offset -2 times 9 gives 82.
        const int scales[] = {1, model_.n / 8 + 1, model_.n, 4096};
        const auto offset = static_cast<int8_t>(raw & 0xFF);
        return static_cast<uint16_t>(model_.sequence + offset * scales[(raw >> 8) & 3]);
    }

    void step(Script &script) {
        // One byte serves several purposes: the low four bits choose the operation, 0x40 passes a
        // null clean-up, and 0x80 makes the sequence absolute.
        const uint8_t op = script.byte();
        const uint16_t s = sequence_argument(op, script);
        const bool with_cleanup = (op & 0x40) == 0;
        const orrim_cleanup_function_t cleanup = with_cleanup ? &record_cleanup : nullptr;
        switch (op % 16) {
            case 0:
            case 1: {
                const int slot = model_.insert(s);
                // The entry must still hold its previous bytes here, so the check has to come
                // before stamp overwrites them.
                check_entry(orrim_sequence_buffer_insert(buffer_, s), slot);
                stamp(slot);
                break;
            }
            case 2:
                FUZZ_CHECK(orrim_sequence_buffer_test_insert(buffer_, s) ==
                           (newer(model_.oldest(), s) ? 0 : 1));
                break;
            case 3:
                orrim_sequence_buffer_advance(buffer_, s);
                model_.move_past(s, false);
                break;
            case 4:
                orrim_sequence_buffer_remove(buffer_, s);
                // Empties the slot whoever occupies it and leaves the tag, since the bytes must
                // not change.
                model_.slot_sequence[model_.slot(s)] = kEmpty;
                break;
            case 5:
                check_entry(orrim_sequence_buffer_find(buffer_, s),
                            model_.exists(s) ? model_.slot(s) : -1);
                FUZZ_CHECK(orrim_sequence_buffer_exists(buffer_, s) == (model_.exists(s) ? 1 : 0));
                break;
            case 6:
                FUZZ_CHECK(orrim_sequence_buffer_available(buffer_, s) ==
                           (model_.slot_sequence[model_.slot(s)] == kEmpty ? 1 : 0));
                break;
            case 7: {
                const int index = s % model_.n;
                check_entry(orrim_sequence_buffer_at_index(buffer_, index),
                            model_.slot_sequence[index] != kEmpty ? index : -1);
                break;
            }
            case 8: {
                uint16_t ack = 0;
                uint32_t ack_bits = 0;
                orrim_sequence_buffer_generate_ack_bits(buffer_, &ack, &ack_bits);
                const auto expected_ack = static_cast<uint16_t>(model_.sequence - 1);
                uint32_t expected_bits = 0;
                for (int k = 0; k < 32; ++k) {
                    // Bit k stands for ack - k: with sequence 10 and only 9 and 7 stored, ack is 9
                    // and the bits are 5.
                    if (model_.exists(static_cast<uint16_t>(expected_ack - k))) {
                        expected_bits |= 1u << k;
                    }
                }
                FUZZ_CHECK(ack == expected_ack && ack_bits == expected_bits);
                break;
            }
            case 9:
                // Needs two more bits set, so 4 of the 256 op values reset the buffer, against 16
                // for an ordinary case.
                if ((op & 0x30) == 0x30) {
                    orrim_sequence_buffer_reset(buffer_);
                    model_.reset();
                }
                break;
            case 10: {
                const uint16_t finish = sequence_argument(script.byte(), script);
                orrim_sequence_buffer_remove_entries(buffer_, s, finish, cleanup);
                model_.walk(s, finish, with_cleanup);
                break;
            }
            case 11:
                orrim_sequence_buffer_advance_with_cleanup(buffer_, s, cleanup);
                model_.move_past(s, with_cleanup);
                break;
            case 12:
            case 13: {
                const int slot = model_.insert_with_cleanup(s, with_cleanup);
                check_entry(orrim_sequence_buffer_insert_with_cleanup(buffer_, s, cleanup), slot);
                stamp(slot);
                break;
            }
            case 14:
                orrim_sequence_buffer_remove_with_cleanup(buffer_, s, cleanup);
                model_.remove_with_cleanup(s, with_cleanup);
                break;
            default: {
                const uint16_t other = script.word();
                FUZZ_CHECK(orrim_sequence_greater_than(s, other) == (newer(s, other) ? 1 : 0));
                FUZZ_CHECK(orrim_sequence_less_than(s, other) == (newer(other, s) ? 1 : 0));
                break;
            }
        }
        // Runs after plain operations too, where the model's list is empty and any clean-up call
        // is a mismatch.
        compare_cleanups();
        FUZZ_CHECK(buffer_->sequence == model_.sequence);
        // The whole state after every step while that is cheap; the entry
        // results above are compared on every step regardless.
        if (model_.n <= 64 || ++steps_ % (model_.n <= 1024 ? 16 : 256) == 0) {
            compare_state();
        }
    }

    void compare_state() {
        FUZZ_CHECK(buffer_->sequence == model_.sequence);
        for (int i = 0; i < model_.n; ++i) {
            FUZZ_CHECK(buffer_->entry_sequence[i] == model_.slot_sequence[i]);
            check_bytes(buffer_->entry_data + static_cast<size_t>(i) * stride_, i);
        }
    }

private:
    void check_bytes(const uint8_t *entry, int slot) const {
        const uint32_t tag = model_.tag[slot];
        uint32_t stored = 0;
        std::memcpy(&stored, entry, 4);
        FUZZ_CHECK(stored == tag);
        for (int i = 4; i < stride_; ++i) {
            // The fill is the slot's low byte, 44 for slot 300, or zero while the tag is 0. It
            // shows bytes written past the tag or into a neighbouring entry.
            FUZZ_CHECK(entry[i] == static_cast<uint8_t>(model_.tag[slot] == 0 ? 0 : slot));
        }
    }
    void check_entry(void *entry, int slot) {
        if (slot < 0) {
            FUZZ_CHECK(entry == nullptr);
            return;
        }
        FUZZ_CHECK(entry == buffer_->entry_data + static_cast<size_t>(slot) * stride_);
        check_bytes(static_cast<uint8_t *>(entry), slot);
    }
    // Writes a fresh tag into an entry that insert returned, as a caller
    // fills its fields.
    void stamp(int slot) {
        if (slot < 0) {
            return;
        }
        uint8_t *entry = buffer_->entry_data + static_cast<size_t>(slot) * stride_;
        // Incremented before use, so the first tag is 1 and 0 keeps its meaning of zeroed bytes.
        const uint32_t tag = ++next_tag_;
        std::memcpy(entry, &tag, 4);
        std::memset(entry + 4, static_cast<uint8_t>(slot), static_cast<size_t>(stride_ - 4));
        model_.tag[slot] = tag;
    }
    void compare_cleanups() {
        FUZZ_CHECK(cleanups().size() == model_.cleaned.size());
        for (size_t i = 0; i < cleanups().size(); ++i) {
            const Cleanup &call = cleanups()[i];
            FUZZ_CHECK(call.entry ==
                       buffer_->entry_data + static_cast<size_t>(model_.cleaned[i]) * stride_);
            FUZZ_CHECK(call.context == &allocator_);
            FUZZ_CHECK(call.free_function == &orrim_test::RecordingAllocator::release);
        }
        // Both lists are emptied together, so the next step compares only its own calls.
        cleanups().clear();
        model_.cleaned.clear();
    }

    orrim_test::RecordingAllocator allocator_{orrim_test::OnMisuse::abort};
    Model model_;
    int stride_;
    orrim_sequence_buffer_t *buffer_ = nullptr;
    uint32_t next_tag_ = 0;
    uint64_t steps_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The three bytes that choose the table size and stride must be present.
    if (size < 3) {
        return 0;
    }
    Script script(data, size);
    const int entries = entries_from(script.word());
    // 4 to 16 bytes; the tag needs the first four.
    const int stride = 4 + script.byte() % 13;
    // Both statics outlive one input, so they are set again before any clean-up can run.
    cleanups().clear();
    entry_stride() = stride;
    Differential differential(entries, stride);
    // A walk may pass every slot, so large tables get fewer steps.
    const int max_steps = std::clamp((1 << 16) / entries, 32, 2048);
    for (int steps = 0; !script.done() && steps < max_steps; ++steps) {
        differential.step(script);
    }
    // Catches differences that arose since the last full comparison.
    differential.compare_state();
    return 0;
}
