// Wrap-around ordering of 16-bit sequence numbers and the ring of entries
// keyed by sequence on which every endpoint table is built.

#include "sequence/sequence_buffer.h"

#include <cstring>

namespace orrim::detail {

namespace {

// The slot where the lap of `sequence` begins, in a table that counts laps:
// the lap that puts it within half the circle of the buffer's own.
unsigned lap_start_slot_of(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const auto size = static_cast<unsigned>(buffer->num_entries);
    const unsigned lap_step = 65536u % size;
    const unsigned start = buffer->lap_start_slot;
    const uint16_t current = buffer->sequence;
    if (sequence < current && current - sequence > half_sequence_space) {
        return (start + lap_step) % size;
    }
    if (sequence > current && sequence - current > half_sequence_space) {
        return (start + size - lap_step) % size;
    }
    return start;
}

}  // namespace

void start_next_lap(orrim_sequence_buffer_t *buffer) {
    const auto size = static_cast<unsigned>(buffer->num_entries);
    if (counts_laps(size)) {
        buffer->lap_start_slot = (buffer->lap_start_slot + 65536u % size) % size;
    }
}

unsigned uneven_slot_of(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const auto size = static_cast<unsigned>(buffer->num_entries);
    if (!counts_laps(size)) {
        return sequence % size;
    }
    return (sequence + lap_start_slot_of(buffer, sequence)) % size;
}

int pass_next_uneven_sequence(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const int slot = slot_of(buffer, sequence);
    move_sequence_to(buffer, static_cast<uint16_t>(sequence + 1));
    return slot;
}

void *take_next_uneven_slot(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const int slot = pass_next_uneven_sequence(buffer, sequence);
    buffer->entry_sequence[slot] = sequence;
    return entry_at(buffer, slot);
}

void remove_span(orrim_sequence_buffer_t *buffer, int start, int finish,
                 orrim_cleanup_function_t cleanup) {
    if (finish < start) {
        finish += 65536;
    }
    auto empty_slot = [buffer, cleanup](int slot) {
        if (cleanup != nullptr) {
            cleanup(entry_at(buffer, slot), buffer->allocator_context, buffer->free_function);
        }
        buffer->entry_sequence[slot] = ORRIM_SEQUENCE_BUFFER_EMPTY;
    };
    const int size = buffer->num_entries;
    if (finish - start >= size) {
        for (int slot = 0; slot < size; ++slot) {
            empty_slot(slot);
        }
        return;
    }
    // The running value passes 65535 after a wrap. Numbered on from the
    // slot where its lap begins, the span's sequences take consecutive
    // slots in a table that counts laps; any other table holds the sequence
    // the running value stands for, its low 16 bits, in s % size.
    const auto entries = static_cast<unsigned>(size);
    if (is_power_of_two(entries)) {
        const unsigned mask = (entries - 1) & 0xFFFFu;
        for (int i = start; i <= finish; ++i) {
            empty_slot(static_cast<int>(static_cast<unsigned>(i) & mask));
        }
    } else if (counts_laps(entries)) {
        const auto lap_start =
            static_cast<int>(lap_start_slot_of(buffer, static_cast<uint16_t>(start)));
        for (int i = start; i <= finish; ++i) {
            empty_slot((i + lap_start) % size);
        }
    } else {
        for (int i = start; i <= finish; ++i) {
            empty_slot(static_cast<int>(static_cast<unsigned>(i & 0xFFFF) % entries));
        }
    }
}

}  // namespace orrim::detail

namespace {

using namespace orrim::detail;

void release_blocks(void *context, orrim_free_function_t free_function, void *record,
                    void *entry_sequence) {
    if (entry_sequence != nullptr) {
        free_function(context, entry_sequence);
    }
    free_function(context, record);
}

}  // namespace

namespace orrim::detail {

// Refused when older than the oldest sequence, else a newer one first
// empties the slots it skips. Kept out of line so that the usual insert
// needs no stack frame.
__attribute__((noinline)) void *insert_elsewhere(orrim_sequence_buffer_t *buffer,
                                                 uint16_t sequence) {
    if (is_stale(buffer, sequence)) {
        return nullptr;
    }
    if (sequence == buffer->sequence) {
        move_sequence_to(buffer, static_cast<uint16_t>(sequence + 1));
    } else if (is_newer_than_buffer(buffer, sequence)) {
        remove_span(buffer, buffer->sequence, sequence, nullptr);
        move_sequence_to(buffer, static_cast<uint16_t>(sequence + 1));
    }
    return take_slot(buffer, sequence);
}

}  // namespace orrim::detail

extern "C" {

ORRIM_API int orrim_sequence_greater_than(uint16_t s1, uint16_t s2) {
    return ((s1 > s2) && (s1 - s2 <= orrim::detail::half_sequence_space)) ||
           ((s1 < s2) && (s2 - s1 > orrim::detail::half_sequence_space));
}

ORRIM_API int orrim_sequence_less_than(uint16_t s1, uint16_t s2) {
    return orrim_sequence_greater_than(s2, s1);
}

ORRIM_API orrim_sequence_buffer_t *orrim_sequence_buffer_create(
    int num_entries, int entry_stride, void *allocator_context,
    orrim_allocate_function_t allocate_function, orrim_free_function_t free_function) {
    if (allocate_function == nullptr) {
        allocate_function = orrim_default_allocate_function;
    }
    if (free_function == nullptr) {
        free_function = orrim_default_free_function;
    }
    auto *buffer = static_cast<orrim_sequence_buffer_t *>(
        allocate_function(allocator_context, sizeof(orrim_sequence_buffer_t)));
    if (buffer == nullptr) {
        return nullptr;
    }
    const uint64_t entries = static_cast<uint64_t>(num_entries);
    const uint64_t data_bytes = entries * static_cast<uint64_t>(entry_stride);
    buffer->allocator_context = allocator_context;
    buffer->allocate_function = allocate_function;
    buffer->free_function = free_function;
    buffer->sequence = 0;
    buffer->num_entries = num_entries;
    buffer->entry_stride = entry_stride;
    buffer->lap_start_slot = 0;
    buffer->entry_sequence =
        static_cast<uint32_t *>(allocate_function(allocator_context, entries * sizeof(uint32_t)));
    if (buffer->entry_sequence == nullptr) {
        release_blocks(allocator_context, free_function, buffer, nullptr);
        return nullptr;
    }
    buffer->entry_data = static_cast<uint8_t *>(allocate_function(allocator_context, data_bytes));
    if (buffer->entry_data == nullptr) {
        release_blocks(allocator_context, free_function, buffer, buffer->entry_sequence);
        return nullptr;
    }
    std::memset(buffer->entry_sequence, 0xFF, entries * sizeof(uint32_t));
    std::memset(buffer->entry_data, 0, data_bytes);
    return buffer;
}

ORRIM_API void orrim_sequence_buffer_destroy(orrim_sequence_buffer_t *buffer) {
    if (buffer == nullptr) {
        return;
    }
    buffer->free_function(buffer->allocator_context, buffer->entry_sequence);
    buffer->free_function(buffer->allocator_context, buffer->entry_data);
    buffer->free_function(buffer->allocator_context, buffer);
}

ORRIM_API void orrim_sequence_buffer_reset(orrim_sequence_buffer_t *buffer) {
    buffer->sequence = 0;
    buffer->lap_start_slot = 0;
    std::memset(buffer->entry_sequence, 0xFF,
                static_cast<size_t>(buffer->num_entries) * sizeof(uint32_t));
}

ORRIM_API void *orrim_sequence_buffer_insert(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    // The usual insert is the next new sequence, whose span is its own slot,
    // emptied and taken at once. A table smaller than half the sequence
    // space never counts it as older than its oldest sequence.
    if (sequence == buffer->sequence && buffer->num_entries < half_sequence_space) {
        return take_next_slot(buffer, sequence);
    }
    return insert_elsewhere(buffer, sequence);
}

ORRIM_API int orrim_sequence_buffer_test_insert(orrim_sequence_buffer_t *buffer,
                                                uint16_t sequence) {
    return is_stale(buffer, sequence) ? 0 : 1;
}

ORRIM_API void orrim_sequence_buffer_advance(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    orrim_sequence_buffer_advance_with_cleanup(buffer, sequence, nullptr);
}

ORRIM_API void orrim_sequence_buffer_remove(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    buffer->entry_sequence[slot_of(buffer, sequence)] = ORRIM_SEQUENCE_BUFFER_EMPTY;
}

ORRIM_API int orrim_sequence_buffer_available(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return buffer->entry_sequence[slot_of(buffer, sequence)] == ORRIM_SEQUENCE_BUFFER_EMPTY;
}

ORRIM_API int orrim_sequence_buffer_exists(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return exists(buffer, sequence) ? 1 : 0;
}

ORRIM_API void *orrim_sequence_buffer_find(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return find(buffer, sequence);
}

ORRIM_API void *orrim_sequence_buffer_at_index(orrim_sequence_buffer_t *buffer, int index) {
    return buffer->entry_sequence[index] != ORRIM_SEQUENCE_BUFFER_EMPTY ? entry_at(buffer, index)
                                                                        : nullptr;
}

ORRIM_API void orrim_sequence_buffer_generate_ack_bits(orrim_sequence_buffer_t *buffer,
                                                       uint16_t *ack, uint32_t *ack_bits) {
    ack_state(buffer, ack, ack_bits);
}

}  // extern "C"
