// The acknowledgements: each packet the endpoint reports acknowledged
// reports its messages (a sliced one once its last slice is), frees what
// they held in their queues, and feeds the round trip and loss recovery.

#include "messages/messages.h"

namespace orrim::detail {

namespace {

// Whether every slice of the message `slot` belongs to is acknowledged:
// those before the channel's oldest were, being freed; those not yet sent
// were not.
bool all_slices_acked(const channel_state &channel, const send_slot &slot) {
    const auto first = static_cast<uint16_t>(slot.id - slot.slice_index);
    const auto in_flight = static_cast<uint16_t>(channel.next_new - channel.oldest);
    for (uint16_t k = 0; k < slot.slice_count; ++k) {
        const auto id = static_cast<uint16_t>(first + k);
        if (static_cast<uint16_t>(id - channel.oldest) < in_flight) {
            if (channel.slots[id & channel.slot_mask].acked == 0) {
                return false;
            }
        } else if (static_cast<uint16_t>(channel.oldest - id) > slot.slice_count) {
            return false;  // not sent yet
        }
    }
    return true;
}

// Reports one message of an acknowledged packet, a sliced one once its last
// slice is acknowledged; true when that ran the acked callback.
bool report_acked(orrim_messages_t *messages, int index, uint16_t id) {
    channel_state &channel = messages->channels[index];
    uint64_t number = 0;
    if (channel_is_reliable(channel)) {
        send_slot *slot = channel_unacked_slot(channel, id);
        if (slot == nullptr) {
            return false;
        }
        slot->acked = 1;
        number = channel_number_of_slot(channel, *slot);
        const bool whole = slot->slice_count == 0 || all_slices_acked(channel, *slot);
        channel_release_oldest(channel);
        if (!whole) {
            return false;
        }
    } else {
        number = channel_number_of(channel, id);
    }
    ++channel.counters[ORRIM_MESSAGES_COUNTER_ACKED];
    if (messages->config.acked_function == nullptr) {
        return false;
    }
    messages->config.acked_function(messages->config.context, index,
                                    message_public_id(index, number));
    return true;
}

const sent_packet *find_sent_packet(orrim_messages_t *messages, uint16_t sequence) {
    return static_cast<const sent_packet *>(
        orrim_sequence_buffer_find(messages->sent_packets, sequence));
}

// Reports the messages of an acknowledged packet. A callback may send and
// so take this packet's table slot for a newer one: after each callback
// the entry is looked up again.
void handle_ack(orrim_messages_t *messages, uint16_t sequence, bool newest_of_datagram) {
    const sent_packet *entry = find_sent_packet(messages, sequence);
    if (entry != nullptr) {
        recovery_on_ack(messages, sequence, entry->time, newest_of_datagram);
    }
    for (uint32_t i = 0; entry != nullptr && i < entry->count && !messages->destroy_pending; ++i) {
        const uint32_t ref = sent_ref(messages, entry->first_ref + i);
        if (report_acked(messages, static_cast<int>(ref >> 16),
                         static_cast<uint16_t>(ref & 0xFFFF))) {
            entry = find_sent_packet(messages, sequence);
        }
    }
    if (entry != nullptr) {
        orrim_sequence_buffer_remove(messages->sent_packets, sequence);
    }
}

}  // namespace

// The cursor lives in the object so that an acked callback that updates
// (and so sends, which adds nothing to the list) leaves it where it was:
// every ack is handled once.
void messages_drain_acks(orrim_messages_t *messages) {
    while (!messages->destroy_pending) {
        int count = 0;
        const uint16_t *acks = orrim_endpoint_get_acks(messages->endpoint, &count);
        if (messages->acks_read >= count) {
            break;
        }
        // Within one datagram the endpoint lists the newest first.
        const bool newest = messages->acks_read == 0;
        const uint16_t sequence = acks[messages->acks_read++];
        // The peer took one of our packets: the link is alive.
        messages->payloads_since_ack = 0;
        messages->awaiting_ack = false;
        handle_ack(messages, sequence, newest);
    }
    orrim_endpoint_clear_acks(messages->endpoint);
    messages->acks_read = 0;
    recovery_find_losses(messages);
}

}  // namespace orrim::detail
