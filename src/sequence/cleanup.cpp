// The sequence buffer operations for entries that own memory: each evicted
// entry is handed to a clean-up function with the buffer's own allocator.

#include "sequence/sequence_buffer.h"

namespace {

using namespace orrim::detail;

void clean_slot(orrim_sequence_buffer_t *buffer, int slot, orrim_cleanup_function_t cleanup) {
    if (cleanup != nullptr) {
        cleanup(entry_at(buffer, slot), buffer->allocator_context, buffer->free_function);
    }
}

// Any advance but the usual one, kept out of line so that the usual one
// stays small enough to be inlined into the receive path.
[[gnu::noinline]] void advance_elsewhere(orrim_sequence_buffer_t *buffer, uint16_t sequence,
                                         orrim_cleanup_function_t cleanup) {
    if (is_newer_than_buffer(buffer, sequence)) {
        remove_span(buffer, buffer->sequence, sequence, cleanup);
        move_sequence_to(buffer, static_cast<uint16_t>(sequence + 1));
    }
}

}  // namespace

namespace orrim::detail {

void *take_next_slot_cleaned(orrim_sequence_buffer_t *buffer, uint16_t sequence,
                             orrim_cleanup_function_t cleanup) {
    const int slot = pass_next_sequence(buffer, sequence);
    clean_slot(buffer, slot, cleanup);
    buffer->entry_sequence[slot] = sequence;
    return entry_at(buffer, slot);
}

}  // namespace orrim::detail

extern "C" {

ORRIM_API void orrim_sequence_buffer_remove_entries(orrim_sequence_buffer_t *buffer,
                                                    int start_sequence, int finish_sequence,
                                                    orrim_cleanup_function_t cleanup_function) {
    remove_span(buffer, start_sequence, finish_sequence, cleanup_function);
}

ORRIM_API void orrim_sequence_buffer_advance_with_cleanup(
    orrim_sequence_buffer_t *buffer, uint16_t sequence, orrim_cleanup_function_t cleanup_function) {
    // The usual advance is to the next new sequence: a span of one slot.
    if (sequence == buffer->sequence) {
        const int slot = pass_next_sequence(buffer, sequence);
        clean_slot(buffer, slot, cleanup_function);
        buffer->entry_sequence[slot] = ORRIM_SEQUENCE_BUFFER_EMPTY;
        return;
    }
    advance_elsewhere(buffer, sequence, cleanup_function);
}

ORRIM_API void *orrim_sequence_buffer_insert_with_cleanup(
    orrim_sequence_buffer_t *buffer, uint16_t sequence, orrim_cleanup_function_t cleanup_function) {
    if (is_newer_than_buffer(buffer, sequence)) {
        remove_span(buffer, buffer->sequence, sequence, cleanup_function);
        move_sequence_to(buffer, static_cast<uint16_t>(sequence + 1));
    } else if (is_stale(buffer, sequence)) {
        return nullptr;
    }
    const int slot = slot_of(buffer, sequence);
    if (buffer->entry_sequence[slot] != ORRIM_SEQUENCE_BUFFER_EMPTY) {
        clean_slot(buffer, slot, cleanup_function);
    }
    buffer->entry_sequence[slot] = sequence;
    return entry_at(buffer, slot);
}

ORRIM_API void orrim_sequence_buffer_remove_with_cleanup(
    orrim_sequence_buffer_t *buffer, uint16_t sequence, orrim_cleanup_function_t cleanup_function) {
    const int slot = slot_of(buffer, sequence);
    if (buffer->entry_sequence[slot] == ORRIM_SEQUENCE_BUFFER_EMPTY) {
        return;
    }
    buffer->entry_sequence[slot] = ORRIM_SEQUENCE_BUFFER_EMPTY;
    clean_slot(buffer, slot, cleanup_function);
}

}  // extern "C"
