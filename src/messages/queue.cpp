// The send queues: each channel's message slots and byte ring, what a send
// takes into them and what an acknowledgement frees.

#include <cstring>

#include "messages/messages.h"

namespace orrim::detail {

namespace {

uint32_t ring_offset(const channel_state &channel, uint32_t offset) {
    return offset >= channel.ring_size ? offset - channel.ring_size : offset;
}

int refuse_send(orrim_messages_t *messages, int channel, int result, const char *reason,
                int bytes) {
    orrim_printf(ORRIM_LOG_LEVEL_ERROR,
                 "[%s] messages: send of %d bytes on channel %d refused: %s\n",
                 messages->endpoint->config.name, bytes, channel, reason);
    return result;
}

int check_room(orrim_messages_t *messages, int channel_index, int bytes) {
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
    if (channel_queue_depth(channel) >= channel.max_queued_messages) {
        ++channel.counters[ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL];
        return refuse_send(messages, channel_index, ORRIM_MESSAGES_ERROR_QUEUE_FULL,
                           "max_queued_messages", bytes);
    }
    if (static_cast<uint32_t>(bytes) >
        static_cast<uint32_t>(channel.max_queued_bytes) - channel.ring_used) {
        ++channel.counters[ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL];
        return refuse_send(messages, channel_index, ORRIM_MESSAGES_ERROR_QUEUE_BYTES,
                           "max_queued_bytes", bytes);
    }
    return ORRIM_MESSAGES_OK;
}

}  // namespace

int channel_queue_depth(const channel_state &channel) {
    return static_cast<uint16_t>(channel.next_id - channel.oldest);
}

send_slot *channel_unacked_slot(channel_state &channel, uint16_t id) {
    const bool in_flight = static_cast<uint16_t>(id - channel.oldest) <
                           static_cast<uint16_t>(channel.next_new - channel.oldest);
    if (!channel_is_reliable(channel) || !in_flight) {
        return nullptr;
    }
    send_slot &slot = channel.slots[id & channel.slot_mask];
    return slot.id == id && slot.acked == 0 ? &slot : nullptr;
}

uint64_t channel_number_of(const channel_state &channel, uint16_t id) {
    return channel.numbered - static_cast<uint16_t>(channel.next_id - id);
}

uint64_t message_public_id(int channel, uint64_t number) {
    constexpr int channel_shift = 56;
    return (static_cast<uint64_t>(channel) << channel_shift) | number;
}

void channel_store_bytes(channel_state &channel, uint32_t offset, const uint8_t *data, int bytes) {
    const uint32_t size = channel.ring_size;
    const uint32_t first =
        size - offset < static_cast<uint32_t>(bytes) ? size - offset : static_cast<uint32_t>(bytes);
    if (first != 0) {
        std::memcpy(channel.ring + offset, data, first);
    }
    if (first < static_cast<uint32_t>(bytes)) {
        std::memcpy(channel.ring, data + first, static_cast<uint32_t>(bytes) - first);
    }
}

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

void channel_release_oldest(channel_state &channel) {
    const bool reliable = channel_is_reliable(channel);
    while (channel.oldest != channel.next_new) {
        const send_slot &slot = channel.slots[channel.oldest & channel.slot_mask];
        if (reliable && slot.acked == 0) {
            break;
        }
        channel.ring_head =
            ring_offset(channel, channel.ring_head + static_cast<uint32_t>(slot.bytes));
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
    if (bytes < 0 || (data == nullptr && bytes > 0)) {
        return refuse_send(messages, channel, ORRIM_MESSAGES_ERROR_INVALID, "invalid data", bytes);
    }
    const int room = check_room(messages, channel, bytes);
    if (room != ORRIM_MESSAGES_OK) {
        return room;
    }
    if (!channel_make_room(messages, messages->channels[channel], bytes)) {
        ++messages->counters[ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY];
        return refuse_send(messages, channel, ORRIM_MESSAGES_ERROR_NO_MEMORY,
                           "no memory for the queue", bytes);
    }
    channel_state &queue = messages->channels[channel];
    send_slot &slot = queue.slots[queue.next_id & queue.slot_mask];
    slot.offset = ring_offset(queue, queue.ring_head + queue.ring_used);
    slot.bytes = bytes;
    slot.id = queue.next_id;
    slot.sent = 0;
    slot.acked = 0;
    slot.queued_time = messages->time;
    slot.resend_time = 0.0;
    channel_store_bytes(queue, slot.offset, data, bytes);
    queue.ring_used += static_cast<uint32_t>(bytes);
    ++queue.next_id;
    if (id != nullptr) {
        *id = message_public_id(channel, queue.numbered);
    }
    ++queue.numbered;
    return ORRIM_MESSAGES_OK;
}
