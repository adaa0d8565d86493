// Sending: the payloads a flush builds within the send budget, each channel
// taking turns, and the payload sent at once to acknowledge a burst.

#include <algorithm>
#include <cmath>

#include "messages/messages.h"
#include "messages/wire.h"

namespace orrim::detail {

namespace {

// A flush sends at most this share of the sent-packets table, so that its
// own payloads never push each other out of it before their acks return.
constexpr int table_share_per_flush = 2;

// The payload being built and the references of the messages in it.
struct payload_builder {
    uint8_t *start;
    uint8_t *cursor;
    int remaining;
    int count;
    int max_count;
    uint16_t sequence;
    sent_packet *entry;
    double resend_time;  // s: when the messages it carries are due again
    bool reliable;       // it carries a reliable message
};

// Where a channel's searches stand within one payload.
struct channel_scan {
    uint16_t due;
    uint16_t copy;
};

// The header a slot's message or slice goes under. A first slice names the
// whole message's length: its later slices are all still queued, since
// none is freed before the first is acknowledged.
message_header header_of(const channel_state &channel, int channel_index, const send_slot &slot,
                         int slice) {
    message_header header{
        channel_index, channel_has_ids(channel), slot.id, slot.bytes, false, 0, 0};
    if (slot.slice_count != 0) {
        header.slice = true;
        header.slice_index = slot.slice_index;
        if (slot.slice_index == 0) {
            const send_slot &last =
                channel.slots[static_cast<uint16_t>(slot.id + slot.slice_count - 1) &
                              channel.slot_mask];
            header.total_bytes = static_cast<uint32_t>(slice) * (slot.slice_count - 1U) +
                                 static_cast<uint32_t>(last.bytes);
        }
    }
    return header;
}

int header_bytes_of(const channel_state &channel, const send_slot &slot) {
    return slot.slice_count != 0 ? slice_header_bytes(slot.slice_index, slot.bytes)
                                 : message_header_bytes(channel_has_ids(channel), slot.bytes);
}

bool has_room(const payload_builder &builder, const channel_state &channel, const send_slot &slot) {
    return builder.count < builder.max_count &&
           header_bytes_of(channel, slot) + slot.bytes <= builder.remaining;
}

void append(orrim_messages_t *messages, payload_builder &builder, int channel_index,
            channel_state &channel, send_slot &slot) {
    const int header_bytes = write_message_header(
        builder.cursor, header_of(channel, channel_index, slot, slice_bytes(messages)));
    channel_copy_bytes(channel, slot, builder.cursor + header_bytes);
    builder.cursor += header_bytes + slot.bytes;
    builder.remaining -= header_bytes + slot.bytes;
    sent_ref(messages, builder.entry->first_ref + static_cast<uint32_t>(builder.count++)) =
        message_ref(channel_index, slot.id);
    builder.reliable = builder.reliable || channel_is_reliable(channel);
    slot.last_sequence = builder.sequence;
    slot.resend_time = builder.resend_time;
    slot.copy_round = messages->flush_round;
}

// The next reliable message due for a resend at or after `from`, or -1.
int next_due(const channel_state &channel, uint16_t from, double time) {
    for (uint16_t id = from; id != channel.next_new; ++id) {
        const send_slot &slot = channel.slots[id & channel.slot_mask];
        if (slot.acked == 0 && slot.resend_time <= time) {
            return id;
        }
    }
    return -1;
}

// The next reliable message at or after `from` with a redundant copy still
// to send and none sent in this flush round, or -1.
int next_copy(const channel_state &channel, uint16_t from, uint8_t round) {
    for (uint16_t id = from; id != channel.next_new; ++id) {
        const send_slot &slot = channel.slots[id & channel.slot_mask];
        if (slot.acked == 0 && slot.copies_left != 0 && slot.copy_round != round) {
            return id;
        }
    }
    return -1;
}

bool copies_wanted(const orrim_messages_t *messages, const channel_state &channel) {
    return (messages->config.redundant_copies > 0 || messages->config.resend_copies > 0) &&
           channel_is_reliable(channel);
}

bool window_open(const channel_state &channel) {
    return !channel_is_reliable(channel) ||
           static_cast<uint16_t>(channel.next_new - channel.oldest) <
               static_cast<uint16_t>(channel.window);
}

// Sends again the message at `id`, counted as `counter`, moving the search
// past it; false when it does not fit.
bool append_again(orrim_messages_t *messages, payload_builder &builder, int index, uint16_t id,
                  uint16_t &scan, int counter) {
    channel_state &channel = messages->channels[index];
    send_slot &slot = channel.slots[id & channel.slot_mask];
    if (!has_room(builder, channel, slot)) {
        return false;
    }
    append(messages, builder, index, channel, slot);
    ++channel.counters[counter];
    scan = static_cast<uint16_t>(id + 1);
    return true;
}

// A channel's turn: its oldest message due for a resend, else its next new
// one, else (with redundant copies) its oldest unacknowledged one still to
// be repeated, so that copies take only the room the others leave. False
// when the channel has nothing more that fits.
bool take_turn(orrim_messages_t *messages, payload_builder &builder, int index,
               channel_scan &scan) {
    channel_state &channel = messages->channels[index];
    if (channel_is_reliable(channel)) {
        const int due = next_due(channel, scan.due, messages->time);
        if (due >= 0) {
            send_slot &slot = channel.slots[static_cast<uint16_t>(due) & channel.slot_mask];
            if (!append_again(messages, builder, index, static_cast<uint16_t>(due), scan.due,
                              ORRIM_MESSAGES_COUNTER_RESENT)) {
                return false;
            }
            const auto after_resend = static_cast<uint8_t>(messages->config.resend_copies);
            slot.copies_left = std::max(slot.copies_left, after_resend);
            return true;
        }
        scan.due = channel.next_new;
    }
    if (channel.next_new != channel.next_id && window_open(channel)) {
        send_slot &slot = channel.slots[channel.next_new & channel.slot_mask];
        if (!has_room(builder, channel, slot)) {
            return false;
        }
        append(messages, builder, index, channel, slot);
        slot.sent = 1;
        slot.copies_left = channel_is_reliable(channel)
                               ? static_cast<uint8_t>(messages->config.redundant_copies)
                               : 0;
        if (slot.slice_index == 0) {
            ++channel.counters[ORRIM_MESSAGES_COUNTER_SENT];  // once a message, sliced or not
        }
        ++channel.next_new;
        channel_release_oldest(channel);
        return true;
    }
    if (!copies_wanted(messages, channel)) {
        return false;
    }
    const int copy = next_copy(channel, scan.copy, messages->flush_round);
    if (copy < 0) {
        return false;
    }
    send_slot &slot = channel.slots[static_cast<uint16_t>(copy) & channel.slot_mask];
    const uint8_t left = slot.copies_left;
    if (!append_again(messages, builder, index, static_cast<uint16_t>(copy), scan.copy,
                      ORRIM_MESSAGES_COUNTER_REPEATED)) {
        return false;
    }
    slot.copies_left = static_cast<uint8_t>(left - 1);
    return true;
}

// The channels take turns from the payload's first, one message per turn,
// until none has anything more that fits; the first moves on by one
// channel every payload, so that no channel is always first.
void fill_payload(orrim_messages_t *messages, payload_builder &builder) {
    const int count = messages->num_channels;
    const int first = messages->round_start;
    messages->round_start = (first + 1) % count;
    channel_scan scans[ORRIM_MESSAGES_MAX_CHANNELS];
    for (int i = 0; i < count; ++i) {
        scans[i] = channel_scan{messages->channels[i].oldest, messages->channels[i].oldest};
    }
    uint32_t active = count == 32 ? 0xFFFFFFFFU : (1U << count) - 1;
    while (active != 0) {
        for (int turn = 0; turn < count; ++turn) {
            const int index = (first + turn) % count;
            if ((active & (1U << index)) != 0 &&
                !take_turn(messages, builder, index, scans[index])) {
                active &= ~(1U << index);
            }
        }
    }
}

// Whether any channel has a message a payload could take now.
bool anything_due(const orrim_messages_t *messages) {
    for (int i = 0; i < messages->num_channels; ++i) {
        const channel_state &channel = messages->channels[i];
        if (channel.next_new != channel.next_id && window_open(channel)) {
            return true;
        }
        if (channel_is_reliable(channel) &&
            next_due(channel, channel.oldest, messages->time) >= 0) {
            return true;
        }
        if (copies_wanted(messages, channel) &&
            next_copy(channel, channel.oldest, messages->flush_round) >= 0) {
            return true;
        }
    }
    return false;
}

// Bytes a payload costs the budget: itself, and per datagram the endpoint's
// header and the overhead it counts for the link below.
double payload_cost(const orrim_messages_t *messages, int bytes) {
    const orrim_config_t &config = messages->endpoint->config;
    const int datagrams = bytes > config.fragment_threshold
                              ? (bytes + config.fragment_size - 1) / config.fragment_size
                              : 1;
    return bytes + static_cast<double>(datagrams) *
                       (ORRIM_MAX_PACKET_HEADER_BYTES + config.packet_overhead_bytes);
}

// Adds what the rate earned since the last fill, up to the burst.
void fill_budget(orrim_messages_t *messages) {
    const orrim_messages_config_t &config = messages->config;
    const double elapsed = std::max(0.0, messages->time - messages->budget_time);
    messages->budget_time = std::max(messages->budget_time, messages->time);
    messages->budget = std::min(static_cast<double>(config.send_burst_bytes),
                                messages->budget + elapsed * config.send_rate_bytes_per_second);
}

bool unlimited(const orrim_messages_t *messages) {
    return messages->config.send_rate_bytes_per_second == 0;
}

// Builds one payload, with messages when `with_messages`, and sends it when
// it holds any or acks are owed. Returns whether it went.
bool send_payload(orrim_messages_t *messages, bool with_messages) {
    if (!link_up(messages)) {
        return false;
    }
    const uint16_t sequence = orrim_endpoint_next_packet_sequence(messages->endpoint);
    auto *entry =
        static_cast<sent_packet *>(orrim_sequence_buffer_insert(messages->sent_packets, sequence));
    if (entry == nullptr) {
        // The table follows the endpoint's sequence, which only moves ahead.
        return false;
    }
    entry->time = messages->time;
    entry->first_ref = messages->refs_head;
    entry->lost = 0;
    const int most_refs = with_messages ? reserve_refs(messages, sequence) : 0;
    payload_builder builder{messages->payload,
                            messages->payload,
                            messages->payload_bytes,
                            0,
                            most_refs,
                            sequence,
                            entry,
                            messages->time + recovery_resend_timeout(messages),
                            false};
    fill_payload(messages, builder);
    entry->count = static_cast<uint16_t>(builder.count);
    messages->refs_head += static_cast<uint32_t>(builder.count);
    if (builder.count == 0) {
        orrim_sequence_buffer_remove(messages->sent_packets, sequence);
        if (!messages->acks_owed) {
            return false;
        }
    }
    const int bytes = static_cast<int>(builder.cursor - builder.start);
    messages->acks_owed = false;
    messages->payloads_since_sent = 0;
    ++messages->payloads_since_ack;
    if (builder.reliable && !messages->awaiting_ack) {
        messages->awaiting_ack = true;
        messages->awaiting_since = messages->time;
    }
    if (!unlimited(messages)) {
        messages->budget -= payload_cost(messages, bytes);
    }
    ++messages->counters[ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT];
    // The last step: whatever the callbacks below call finds the object
    // consistent, and the payload is not touched again.
    messages->sending = true;
    orrim_endpoint_send_packet(messages->endpoint, builder.start, bytes);
    messages->sending = false;
    return true;
}

bool budget_allows(const orrim_messages_t *messages) {
    return unlimited(messages) || messages->budget > 0.0;
}

}  // namespace

// Payloads while messages are due and the budget allows, then, when acks
// are still owed, one without messages: an acknowledgement never waits for
// the budget.
void messages_flush(orrim_messages_t *messages) {
    fill_budget(messages);
    ++messages->flush_round;
    const int most = std::max(1, messages->sent_packets->num_entries / table_share_per_flush);
    int sent = 0;
    while (sent < most && !messages->destroy_pending && anything_due(messages)) {
        if (!budget_allows(messages)) {
            ++messages->counters[ORRIM_MESSAGES_OBJECT_BUDGET_LIMITED];
            break;
        }
        if (!send_payload(messages, true)) {
            break;
        }
        ++sent;
    }
    if (messages->acks_owed && !messages->destroy_pending) {
        send_payload(messages, false);
    }
}

// Not a flush round of its own: the messages the last flush sent or copied
// get no copy here, or two peers' answers would carry copies back and
// forth, each one answered at once.
void messages_send_acks(orrim_messages_t *messages) {
    fill_budget(messages);
    ++messages->counters[ORRIM_MESSAGES_OBJECT_ACKS_AT_ONCE];
    send_payload(messages, budget_allows(messages));
}

}  // namespace orrim::detail

namespace {

// The endpoint's statistics at their own interval, the time at every
// update; a time the endpoint refuses leaves the interval's start as it was.
void give_endpoint_time(orrim_messages_t *messages, double time) {
    const double since = time - messages->statistics_time;
    const double interval = messages->config.statistics_interval_ms * orrim::detail::seconds_per_ms;
    if (messages->statistics_taken && since >= 0.0 && since < interval) {
        orrim_endpoint_set_time(messages->endpoint, time);
        return;
    }
    orrim_endpoint_update(messages->endpoint, time);
    if (std::isfinite(time)) {
        messages->statistics_taken = true;
        messages->statistics_time = time;
    }
}

// The steps every timed call into the object shares: refused once a destroy
// is pending, the time stored, and the destroy carried out when the
// outermost call returns.
template <typename Step>
void timed_call(orrim_messages_t *messages, double time, Step step) {
    if (messages->destroy_pending) {
        return;
    }
    orrim::detail::messages_enter(messages);
    messages->time = time;
    step();
    orrim::detail::messages_leave(messages);
}

}  // namespace

void orrim_messages_update(orrim_messages_t *messages, double time) {
    timed_call(messages, time, [messages, time] {
        give_endpoint_time(messages, time);
        if (orrim::detail::link_up(messages)) {
            orrim::detail::recovery_find_losses(messages);
        }
    });
}

void orrim_messages_flush(orrim_messages_t *messages, double time) {
    timed_call(messages, time, [messages] {
        if (!messages->sending) {
            orrim::detail::messages_flush(messages);
        }
    });
}
