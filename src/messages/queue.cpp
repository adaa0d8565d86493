// The send queues: each channel's message slots and byte ring, what a send
// takes into them and what an acknowledgement frees.

#include <algorithm>
#include <cstring>

#include "messages/messages.h"
#include "messages/wire.h"

namespace orrim::detail {

namespace {

// One subtraction is enough because callers pass less than twice ring_size: an offset inside the
// ring plus at most one ring's worth of bytes. With a ring of 1000, head 900 and 250 bytes used,
// 1150 becomes 150.
uint32_t ring_offset(const channel_state &channel, uint32_t offset) {
    return offset >= channel.ring_size ? offset - channel.ring_size : offset;
}

// Hands result back so that a caller can log and return in one statement. It touches no counter,
// and channel is only printed, so it may be out of range here.
int refuse_send(orrim_messages_t *messages, int channel, int result, const char *reason,
                int bytes) {
    orrim_printf(ORRIM_LOG_LEVEL_ERROR,
                 "[%s] messages: send of %d bytes on channel %d refused: %s\n",
                 messages->endpoint->config.name, bytes, channel, reason);
    return result;
}

// The slots a message takes: one, or one per slice when a reliable message
// does not fit one payload with its header.
int slots_for(const orrim_messages_t *messages, const channel_state &channel, int bytes) {
    if (!channel_is_reliable(channel) ||
        (bytes <= message_max_length &&
         message_header_bytes(true, bytes) + bytes <= messages->payload_bytes)) {
        return 1;
    }
    const int slice = slice_bytes(messages);
    // Rounds up, so a short last slice still gets a slot: 2500 bytes in slices of 1000 take 3.
    return (bytes + slice - 1) / slice;
}

// Limits that waiting cannot cure are tested first, then those that pass once acknowledgements
// free slots or bytes. A refusal changes nothing but its counter.
int check_room(orrim_messages_t *messages, int channel_index, int bytes, int slots) {
    channel_state &channel = messages->channels[channel_index];
    if (bytes > channel.max_message_bytes) {
        ++channel.counters[ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE];
        return refuse_send(messages, channel_index, ORRIM_MESSAGES_ERROR_TOO_LARGE,
                           "above max_message_bytes", bytes);
    }
    // A message longer than the whole queue could never be taken.
    if (bytes > channel.max_queued_bytes) {
        ++channel.counters[ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE];
        return refuse_send(messages, channel_index, ORRIM_MESSAGES_ERROR_TOO_LARGE,
                           "above max_queued_bytes", bytes);
    }
    if (slots > channel.max_queued_messages) {
        ++channel.counters[ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE];
        return refuse_send(messages, channel_index, ORRIM_MESSAGES_ERROR_TOO_LARGE,
                           "more slices than max_queued_messages", bytes);
    }
    if (channel_queue_depth(channel) + slots > channel.max_queued_messages) {
        ++channel.counters[ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL];
        return refuse_send(messages, channel_index, ORRIM_MESSAGES_ERROR_QUEUE_FULL,
                           "max_queued_messages", bytes);
    }
    // Compares with the room left, which relies on ring_used never exceeding max_queued_bytes;
    // otherwise the unsigned subtraction would wrap. With a limit of 4096 and 4000 used, 96 bytes
    // fit and 97 do not.
    if (static_cast<uint32_t>(bytes) >
        static_cast<uint32_t>(channel.max_queued_bytes) - channel.ring_used) {
        ++channel.counters[ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL];
        return refuse_send(messages, channel_index, ORRIM_MESSAGES_ERROR_QUEUE_BYTES,
                           "max_queued_bytes", bytes);
    }
    return ORRIM_MESSAGES_OK;
}

// Queues one slot: a whole message, or one slice of one.
void queue_slot(orrim_messages_t *messages, channel_state &queue, const uint8_t *data, int bytes,
                uint16_t index, uint16_t count) {
    send_slot &slot = queue.slots[queue.next_id & queue.slot_mask];
    // The write position is derived from head and used bytes, so it must be read before ring_used
    // grows below.
    slot.offset = ring_offset(queue, queue.ring_head + queue.ring_used);
    slot.bytes = bytes;
    // Keeps the low 32 bits only; channel_number_of_slot restores the rest. All slices of a
    // message store the same number, since numbered moves on after the last one is queued.
    slot.number = static_cast<uint32_t>(queue.numbered);
    slot.slice_index = index;
    slot.slice_count = count;
    slot.id = queue.next_id;
    slot.sent = 0;
    slot.acked = 0;
    slot.copies_left = 0;
    slot.queued_time = messages->time;
    slot.resend_time = 0.0;
    channel_store_bytes(queue, slot.offset, data, bytes);
    queue.ring_used += static_cast<uint32_t>(bytes);
    ++queue.next_id;
}

}  // namespace

int channel_queue_depth(const channel_state &channel) {
    // The cast keeps the difference right when ids wrap: next_id 3 and oldest 65534 give 5.
    return static_cast<uint16_t>(channel.next_id - channel.oldest);
}

send_slot *channel_unacked_slot(channel_state &channel, uint16_t id) {
    // Both distances are taken from oldest, so the test survives wrapping. With oldest 65534 and
    // next_new 2, id 1 is 3 away and inside the span of 4, while id 65533 is 65535 away and
    // outside.
    const bool in_flight = static_cast<uint16_t>(id - channel.oldest) <
                           static_cast<uint16_t>(channel.next_new - channel.oldest);
    if (!channel_is_reliable(channel) || !in_flight) {
        return nullptr;
    }
    send_slot &slot = channel.slots[id & channel.slot_mask];
    // A slot already acknowledged also gives null, so a repeated acknowledgement finds nothing to
    // act on.
    return slot.id == id && slot.acked == 0 ? &slot : nullptr;
}

// Counts back from next_id, which works only where each message used one id. Slices use several
// ids for one number; for those, channel_number_of_slot reads the number kept in the slot.
uint64_t channel_number_of(const channel_state &channel, uint16_t id) {
    return channel.numbered - static_cast<uint16_t>(channel.next_id - id);
}

// Widens the stored 32 bits by subtracting the wrapped distance from the full count. It holds
// while the slot is less than 2^32 messages behind.
uint64_t channel_number_of_slot(const channel_state &channel, const send_slot &slot) {
    return channel.numbered -
           static_cast<uint32_t>(static_cast<uint32_t>(channel.numbered) - slot.number);
}

int slice_bytes(const orrim_messages_t *messages) {
    return messages->payload_bytes - slice_max_header_bytes;
}

uint64_t message_public_id(int channel, uint64_t number) {
    constexpr int channel_shift = 56;
    // The channel takes the top 8 bits, so number must stay below 2^56. Channel 2 with number 5
    // gives 0x0200000000000005.
    return (static_cast<uint64_t>(channel) << channel_shift) | number;
}

void channel_store_bytes(channel_state &channel, uint32_t offset, const uint8_t *data, int bytes) {
    const uint32_t size = channel.ring_size;
    // The part that fits before the ring's end; the remainder goes to its start. In a ring of
    // 1000, 250 bytes at offset 900 split into 100 and 150.
    const uint32_t first =
        size - offset < static_cast<uint32_t>(bytes) ? size - offset : static_cast<uint32_t>(bytes);
    // An empty message may come with null data, which memcpy must not be given even for zero
    // bytes.
    if (first != 0) {
        std::memcpy(channel.ring + offset, data, first);
    }
    if (first < static_cast<uint32_t>(bytes)) {
        std::memcpy(channel.ring, data + first, static_cast<uint32_t>(bytes) - first);
    }
}

// Undoes the split made by channel_store_bytes; out needs room for slot.bytes.
void channel_copy_bytes(const channel_state &channel, const send_slot &slot, uint8_t *out) {
    const uint32_t size = channel.ring_size;
    const auto bytes = static_cast<uint32_t>(slot.bytes);
    const uint32_t first = size - slot.offset < bytes ? size - slot.offset : bytes;
    if (first != 0) {
        std::memcpy(out, channel.ring + slot.offset, first);
    }
    if (first < bytes) {
        std::memcpy(out + first, channel.ring, bytes - first);
    }
}

// Frees strictly from the oldest end, because the ring's used bytes are one continuous run. On a
// reliable channel an unacknowledged slot holds back acknowledged ones behind it: if 10 is
// missing, 11 and 12 stay until it arrives. Other channels free everything before next_new.
void channel_release_oldest(channel_state &channel) {
    const bool reliable = channel_is_reliable(channel);
    while (channel.oldest != channel.next_new) {
        const send_slot &slot = channel.slots[channel.oldest & channel.slot_mask];
        if (reliable && slot.acked == 0) {
            break;
        }
        channel.ring_head =
            ring_offset(channel, channel.ring_head + static_cast<uint32_t>(slot.bytes));
        // Head advances by as much as the used count drops, so the position for the next write
        // stays put.
        channel.ring_used -= static_cast<uint32_t>(slot.bytes);
        ++channel.oldest;
    }
}

}  // namespace orrim::detail

using namespace orrim::detail;

int orrim_messages_send(orrim_messages_t *messages, int channel, const uint8_t *data, int bytes,
                        uint64_t *id) {
    if (messages->destroy_pending) {
        return ORRIM_MESSAGES_ERROR_DESTROYED;
    }
    if (messages->link_lost) {
        return refuse_send(messages, channel, ORRIM_MESSAGES_ERROR_LINK_LOST, "the link is lost",
                           bytes);
    }
    if (channel < 0 || channel >= messages->num_channels) {
        return refuse_send(messages, channel, ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL,
                           "no such channel", bytes);
    }
    // Null data is accepted for an empty message. This and the channel test must precede any use
    // of the channel or the bytes.
    if (bytes < 0 || (data == nullptr && bytes > 0)) {
        return refuse_send(messages, channel, ORRIM_MESSAGES_ERROR_INVALID, "invalid data", bytes);
    }
    channel_state &queue = messages->channels[channel];
    const int slots = slots_for(messages, queue, bytes);
    const int room = check_room(messages, channel, bytes, slots);
    if (room != ORRIM_MESSAGES_OK) {
        return room;
    }
    // Must succeed before queue_slot runs, as that writes to the slots and the ring without
    // checking for space.
    if (!channel_make_room(messages, queue, slots, bytes)) {
        ++messages->counters[ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY];
        return refuse_send(messages, channel, ORRIM_MESSAGES_ERROR_NO_MEMORY,
                           "no memory for the queue", bytes);
    }
    if (slots == 1) {
        // A slice count of 0 marks a whole message.
        queue_slot(messages, queue, data, bytes, 0, 0);
    } else {
        const int slice = slice_bytes(messages);
        for (int i = 0; i < slots; ++i) {
            const int offset = i * slice;
            // The last slice takes what is left: 2500 bytes in slices of 1000 are queued as 1000,
            // 1000 and 500, under consecutive ids.
            queue_slot(messages, queue, data + offset, std::min(slice, bytes - offset),
                       static_cast<uint16_t>(i), static_cast<uint16_t>(slots));
        }
    }
    // Read before the increment, so the caller gets the number stored in the message's slots.
    if (id != nullptr) {
        *id = message_public_id(channel, queue.numbered);
    }
    ++queue.numbered;
    return ORRIM_MESSAGES_OK;
}
