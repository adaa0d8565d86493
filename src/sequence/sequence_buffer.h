// Internal contract of the sequence buffer shared by the plain and the
// clean-up operations.

#pragma once

#include <orrim.h>

#include "kernels/kernels.h"

namespace orrim::detail {

// Sequences are ordered within half their circle: s is newer than t when
// it lies 1 to half_sequence_space steps ahead. A table as large as that
// would hold sequences the order cannot tell apart.
inline constexpr int half_sequence_space = 32768;

// Whether a table of `size` entries, at least 1, is a power of two, where a
// sequence's place is a mask away. Written out rather than
// std::has_single_bit, which compilers turn into a call to a population
// count where the processor has no instruction for it, and which would
// test for 0, a size no table has, on every packet.
inline bool is_power_of_two(unsigned size) { return (size & (size - 1)) == 0; }

// Whether a table's entries of `entry_bytes` lie side by side in a ring of
// a power-of-two size: the shape the window passes read in runs.
inline bool entries_side_by_side(const orrim_sequence_buffer_t *buffer, int entry_bytes) {
    return is_power_of_two(static_cast<unsigned>(buffer->num_entries)) &&
           buffer->entry_stride == entry_bytes;
}

// Where a sequence falls in a ring of `size` places. Every default size is
// a power of two; other sizes pay for the division.
inline unsigned ring_index(uint16_t sequence, unsigned size) {
    return is_power_of_two(size) ? (sequence & (size - 1)) : (sequence % size);
}

// Whether a table numbers its sequences on past the wrap: one below 65536
// entries whose size does not divide 65536. There, s and s + 65536 - k * size
// would otherwise share a slot, so that a window of num_entries sequences
// across the wrap could not hold them all, and a duplicate from before the
// wrap could pass for a new packet. A table whose size divides 65536, or
// that has a slot for each of the 65536, keeps s % size as the slot of s.
inline bool counts_laps(unsigned size) { return !is_power_of_two(size) && size < 65536; }

// slot_of for a table whose size is not a power of two. Out of line, so that
// the hot paths that find a slot keep their one test of the table's shape.
[[gnu::cold]] unsigned uneven_slot_of(const orrim_sequence_buffer_t *buffer, uint16_t sequence);

inline int slot_of(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const auto size = static_cast<unsigned>(buffer->num_entries);
    return static_cast<int>(is_power_of_two(size) ? sequence & (size - 1)
                                                  : uneven_slot_of(buffer, sequence));
}

// Sets the buffer's `sequence` to `next`, a move forward, and starts the next
// lap of a table that counts them when the move passes 65535.
[[gnu::cold]] void start_next_lap(orrim_sequence_buffer_t *buffer);

inline void move_sequence_to(orrim_sequence_buffer_t *buffer, uint16_t next) {
    if (next < buffer->sequence) {
        start_next_lap(buffer);
    }
    buffer->sequence = next;
}

inline bool slot_holds(const orrim_sequence_buffer_t *buffer, int slot, uint16_t sequence) {
    return buffer->entry_sequence[slot] == sequence;
}

inline void *entry_at(const orrim_sequence_buffer_t *buffer, int slot) {
    return buffer->entry_data +
           static_cast<size_t>(slot) * static_cast<size_t>(buffer->entry_stride);
}

// The oldest sequence that insert accepts: sequence - num_entries, mod 65536.
inline uint16_t oldest_sequence(const orrim_sequence_buffer_t *buffer) {
    return static_cast<uint16_t>(buffer->sequence - buffer->num_entries);
}

// The stale rule: a sequence older than the oldest that insert accepts.
inline bool is_stale(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return orrim_sequence_less_than(sequence, oldest_sequence(buffer)) != 0;
}

inline void *take_slot(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const int slot = slot_of(buffer, sequence);
    buffer->entry_sequence[slot] = sequence;
    return entry_at(buffer, slot);
}

// The usual insert and advance in a table whose size is not a power of two.
[[gnu::cold]] void *take_next_uneven_slot(orrim_sequence_buffer_t *buffer, uint16_t sequence);
[[gnu::cold]] int pass_next_uneven_sequence(orrim_sequence_buffer_t *buffer, uint16_t sequence);

// Moves the buffer past its next new sequence, `sequence`, and returns that
// sequence's slot: the usual advance's one step.
inline int pass_next_sequence(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const auto size = static_cast<unsigned>(buffer->num_entries);
    if (!is_power_of_two(size)) {
        return pass_next_uneven_sequence(buffer, sequence);
    }
    buffer->sequence = static_cast<uint16_t>(sequence + 1);
    return static_cast<int>(sequence & (size - 1));
}

// The usual insert: the buffer's next new sequence, whose span is its own
// slot, emptied and taken at once. A table of fewer than 32768 entries
// never counts it as older than its oldest sequence.
inline void *take_next_slot(orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const auto size = static_cast<unsigned>(buffer->num_entries);
    if (!is_power_of_two(size)) {
        return take_next_uneven_slot(buffer, sequence);
    }
    buffer->sequence = static_cast<uint16_t>(sequence + 1);
    const auto slot = static_cast<int>(sequence & (size - 1));
    buffer->entry_sequence[slot] = sequence;
    return entry_at(buffer, slot);
}

// Every other insert.
void *insert_elsewhere(orrim_sequence_buffer_t *buffer, uint16_t sequence);

// Whether s lies beyond everything the buffer has advanced to.
inline bool is_newer_than_buffer(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return orrim_sequence_greater_than(static_cast<uint16_t>(sequence + 1), buffer->sequence) != 0;
}

// Lookups in a table found to be a power of two once, beforehand, by a
// caller on a hot path: a mask, without testing the shape again. The entry
// form also takes the stride to be sizeof(Entry).
inline unsigned masked_slot(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return sequence & static_cast<unsigned>(buffer->num_entries - 1);
}

inline bool exists_masked(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return buffer->entry_sequence[masked_slot(buffer, sequence)] == sequence;
}

template <typename Entry>
Entry *masked_entry(const orrim_sequence_buffer_t *buffer, unsigned slot) {
    return reinterpret_cast<Entry *>(buffer->entry_data) + slot;
}

template <typename Entry>
Entry *find_masked(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const unsigned slot = masked_slot(buffer, sequence);
    return buffer->entry_sequence[slot] == sequence ? masked_entry<Entry>(buffer, slot) : nullptr;
}

inline void *find(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const int slot = slot_of(buffer, sequence);
    return slot_holds(buffer, slot, sequence) ? entry_at(buffer, slot) : nullptr;
}

inline bool exists(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return slot_holds(buffer, slot_of(buffer, sequence), sequence);
}

// Whether the slots of newest - 31 to newest lie side by side in a
// power-of-two table, newest last; then `newest_slot` is the slot of newest.
inline bool last_32_slots_are_contiguous(const orrim_sequence_buffer_t *buffer, uint16_t newest,
                                         unsigned *newest_slot) {
    const auto entries = static_cast<unsigned>(buffer->num_entries);
    *newest_slot = newest & (entries - 1);
    return entries >= 32 && is_power_of_two(entries) && *newest_slot >= 31;
}

// presence_bits where the 32 slots do not lie side by side.
uint32_t presence_bits_elsewhere(const orrim_sequence_buffer_t *buffer, uint16_t newest);

// Bit k is set when newest - k is present, for k from 0 to 31. Inline, so
// that the usual case, 32 slots side by side, is one call from the caller.
inline uint32_t presence_bits(const orrim_sequence_buffer_t *buffer, uint16_t newest) {
    unsigned newest_slot = 0;
    if (last_32_slots_are_contiguous(buffer, newest, &newest_slot)) {
        return active_kernels.presence_of_words(buffer->entry_sequence + newest_slot, newest);
    }
    return presence_bits_elsewhere(buffer, newest);
}

// The newest sequence advanced to and the presence of the 32 up to it: the
// ack and ack bits of an outgoing header.
inline void ack_state(const orrim_sequence_buffer_t *buffer, uint16_t *ack, uint32_t *ack_bits) {
    const auto newest = static_cast<uint16_t>(buffer->sequence - 1);
    *ack = newest;
    *ack_bits = presence_bits(buffer, newest);
}

// orrim_sequence_buffer_insert_with_cleanup of the buffer's next new
// sequence, without the walk: a span of one slot, cleaned whether live or
// not, as the walk cleans it, then taken.
void *take_next_slot_cleaned(orrim_sequence_buffer_t *buffer, uint16_t sequence,
                             orrim_cleanup_function_t cleanup);

// Cleans (when a clean-up function is given) and empties every slot of the
// span from start to finish inclusive; a finish below the start wraps, and a
// span of num_entries or more passes over every slot once, in slot order.
void remove_span(orrim_sequence_buffer_t *buffer, int start, int finish,
                 orrim_cleanup_function_t cleanup);

}  // namespace orrim::detail
