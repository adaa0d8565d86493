// The blocks that grow with what the object holds: each channel's message
// slots, byte ring and receive window, and the ring of the sent packets'
// message references. Creation takes none of them; each grows by doubling
// when it runs out, never past what the settings bound, and stays at its
// largest until the object is destroyed. A refused allocation leaves the
// old block and everything in it as they were.

#include <algorithm>
#include <cstring>

#include "messages/messages.h"

namespace orrim::detail {

namespace {

constexpr uint32_t first_slots = 16;
constexpr uint32_t first_ring_bytes = 1024;
constexpr uint32_t first_held_slots = 16;
constexpr uint32_t first_refs = 64;

// The size a block grows to: double the old one, at least what is needed
// and the first size, at most the limit (which is at least what is needed).
uint32_t grown_size(uint32_t old_size, uint32_t needed, uint32_t first, uint32_t limit) {
    return std::min(limit, std::max({old_size * 2, needed, first}));
}

bool grow_slots(orrim_messages_t *messages, channel_state &channel, uint32_t needed) {
    const uint32_t old_count = channel.slots != nullptr ? channel.slot_mask + 1 : 0;
    const uint32_t count =
        grown_size(old_count, power_of_two_at_least(needed), first_slots,
                   power_of_two_at_least(static_cast<uint32_t>(channel.max_queued_messages)));
    auto *slots = static_cast<send_slot *>(
        object_allocate_zeroed(messages, uint64_t{count} * sizeof(send_slot)));
    if (slots == nullptr) {
        return false;
    }
    for (uint16_t id = channel.oldest; id != channel.next_id; ++id) {
        slots[id & (count - 1)] = channel.slots[id & channel.slot_mask];
    }
    object_free(messages, channel.slots);
    channel.slots = slots;
    channel.slot_mask = count - 1;
    return true;
}

// The queued bytes move to the start of the new ring, in id order.
bool grow_ring(orrim_messages_t *messages, channel_state &channel, uint32_t needed) {
    const uint32_t size = grown_size(channel.ring_size, needed, first_ring_bytes,
                                     static_cast<uint32_t>(channel.max_queued_bytes));
    auto *ring = static_cast<uint8_t *>(object_allocate_zeroed(messages, size));
    if (ring == nullptr) {
        return false;
    }
    const uint32_t old_size = channel.ring_size;
    for (uint16_t id = channel.oldest; id != channel.next_id; ++id) {
        send_slot &slot = channel.slots[id & channel.slot_mask];
        const uint32_t moved = slot.offset >= channel.ring_head
                                   ? slot.offset - channel.ring_head
                                   : slot.offset + old_size - channel.ring_head;
        channel_copy_bytes(channel, slot, ring + moved);
        slot.offset = moved;
    }
    object_free(messages, channel.ring);
    channel.ring = ring;
    channel.ring_size = size;
    channel.ring_head = 0;
    return true;
}

// The oldest packet that may still hold references: none older than the
// table's reach, none whose entry is gone (acknowledged, or pushed out).
void advance_refs_tail(orrim_messages_t *messages, uint16_t sequence) {
    const auto reach = static_cast<uint16_t>(messages->sent_packets->num_entries);
    uint16_t &tail = messages->refs_tail_sequence;
    if (static_cast<uint16_t>(sequence - tail) >= reach) {
        tail = static_cast<uint16_t>(sequence - reach + 1);
    }
    while (tail != sequence &&
           orrim_sequence_buffer_find(messages->sent_packets, tail) == nullptr) {
        ++tail;
    }
}

// Live positions keep their values: each is copied to its slot under the
// new mask, and the live span fits the old ring, so none collide.
bool grow_refs(orrim_messages_t *messages, uint32_t tail, uint32_t needed) {
    const auto table = static_cast<uint32_t>(messages->sent_packets->num_entries);
    const auto per_packet = static_cast<uint32_t>(messages->config.max_messages_per_packet);
    const uint32_t old_count = messages->refs != nullptr ? messages->refs_mask + 1 : 0;
    const uint32_t count = grown_size(old_count, power_of_two_at_least(needed), first_refs,
                                      power_of_two_at_least(table * per_packet));
    auto *refs = static_cast<uint32_t *>(
        object_allocate_zeroed(messages, uint64_t{count} * sizeof(uint32_t)));
    if (refs == nullptr) {
        return false;
    }
    for (uint32_t position = tail; position != messages->refs_head; ++position) {
        refs[position & (count - 1)] = sent_ref(messages, position);
    }
    object_free(messages, messages->refs);
    messages->refs = refs;
    messages->refs_mask = count - 1;
    return true;
}

}  // namespace

void *object_allocate_zeroed(orrim_messages_t *messages, uint64_t bytes) {
    void *block = messages->allocate_function(messages->allocator_context, bytes);
    if (block != nullptr) {
        std::memset(block, 0, static_cast<size_t>(bytes));
    }
    return block;
}

void object_free(orrim_messages_t *messages, void *block) {
    if (block != nullptr) {
        messages->free_function(messages->allocator_context, block);
    }
}

uint32_t power_of_two_at_least(uint32_t count) {
    uint32_t size = 1;
    while (size < count) {
        size <<= 1;
    }
    return size;
}

bool channel_make_room(orrim_messages_t *messages, channel_state &channel, int slots, int bytes) {
    const uint32_t needed =
        static_cast<uint32_t>(channel_queue_depth(channel)) + static_cast<uint32_t>(slots);
    const uint32_t capacity = channel.slots != nullptr ? channel.slot_mask + 1 : 0;
    if (needed > capacity && !grow_slots(messages, channel, needed)) {
        return false;
    }
    const uint32_t ring_needed = channel.ring_used + static_cast<uint32_t>(bytes);
    return ring_needed <= channel.ring_size || grow_ring(messages, channel, ring_needed);
}

// Every held id lies within the old window's reach of the next expected,
// so under the new mask no two share a slot.
bool channel_hold_room(orrim_messages_t *messages, channel_state &channel, uint16_t distance) {
    if (channel.held != nullptr && distance <= channel.held_mask) {
        return true;
    }
    const uint32_t old_count = channel.held != nullptr ? channel.held_mask + 1 : 0;
    const uint32_t count =
        grown_size(old_count, power_of_two_at_least(uint32_t{distance} + 1), first_held_slots,
                   power_of_two_at_least(static_cast<uint32_t>(channel.window)));
    auto *held = static_cast<held_slot *>(
        object_allocate_zeroed(messages, uint64_t{count} * sizeof(held_slot)));
    if (held == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < old_count; ++i) {
        if (channel.held[i].present != 0) {
            held[channel.held[i].id & (count - 1)] = channel.held[i];
        }
    }
    object_free(messages, channel.held);
    channel.held = held;
    channel.held_mask = count - 1;
    return true;
}

int reserve_refs(orrim_messages_t *messages, uint16_t sequence) {
    advance_refs_tail(messages, sequence);
    const uint16_t tail_sequence = messages->refs_tail_sequence;
    const uint32_t tail =
        tail_sequence == sequence
            ? messages->refs_head
            : static_cast<const sent_packet *>(
                  orrim_sequence_buffer_find(messages->sent_packets, tail_sequence))
                  ->first_ref;
    const uint32_t live = messages->refs_head - tail;
    const auto per_packet = static_cast<uint32_t>(messages->config.max_messages_per_packet);
    const uint32_t capacity = messages->refs != nullptr ? messages->refs_mask + 1 : 0;
    if (live + per_packet <= capacity || grow_refs(messages, tail, live + per_packet)) {
        return static_cast<int>(per_packet);
    }
    ++messages->counters[ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY];
    return static_cast<int>(capacity - live);
}

}  // namespace orrim::detail
