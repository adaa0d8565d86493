#include <algorithm>

#include "messages/messages.h"
#include "messages/wire.h"

namespace orrim::detail {

namespace {

// The payload being built and the references of the messages in it.
struct PayloadBuilder {
    uint8_t *start;
    uint8_t *cursor;
    int remaining;
    int count;
    int max_count;
    SentPacket *entry;
};

bool has_room(const PayloadBuilder &builder, bool has_id, int bytes) {
    return builder.count < builder.max_count &&
           message_header_bytes(has_id, bytes) + bytes <= builder.remaining;
}

void append(PayloadBuilder &builder, int channel_index, const Channel &channel,
            const SendSlot &slot) {
    const bool has_id = channel.kind != ORRIM_MESSAGES_UNRELIABLE;
    const int header_bytes = write_message_header(
        builder.cursor, MessageHeader{channel_index, has_id, slot.id, slot.bytes});
    channel_copy_bytes(channel, slot, builder.cursor + header_bytes);
    builder.cursor += header_bytes + slot.bytes;
    builder.remaining -= header_bytes + slot.bytes;
    builder.entry->refs[builder.count++] = message_ref(channel_index, slot.id);
}

// The next reliable message due for a resend at or after `from`, or -1.
int next_due(const Channel &channel, uint16_t from, double time) {
    for (uint16_t id = from; id != channel.next_new; ++id) {
        const SendSlot &slot = channel.slots[id & channel.slot_mask];
        if (slot.acked == 0 && slot.resend_time <= time) {
            return id;
        }
    }
    return -1;
}

bool window_open(const Channel &channel) {
    return channel.kind != ORRIM_MESSAGES_RELIABLE_ORDERED ||
           static_cast<uint16_t>(channel.next_new - channel.oldest) <
               static_cast<uint16_t>(channel.window);
}

// Takes one message from the channel, a resend or a new one, into the
// payload; false when the channel has nothing more for this round.
bool take_resend(orrim_messages_t *messages, PayloadBuilder &builder, int index, uint16_t &scan) {
    Channel &channel = messages->channels[index];
    const int due = next_due(channel, scan, messages->time);
    if (due < 0) {
        return false;
    }
    SendSlot &slot = channel.slots[static_cast<uint16_t>(due) & channel.slot_mask];
    if (!has_room(builder, true, slot.bytes)) {
        return false;
    }
    append(builder, index, channel, slot);
    slot.resend_time = messages->time + messages->resend_after;
    ++channel.counters[ORRIM_MESSAGES_COUNTER_RESENT];
    scan = static_cast<uint16_t>(due + 1);
    return true;
}

bool take_new(orrim_messages_t *messages, PayloadBuilder &builder, int index) {
    Channel &channel = messages->channels[index];
    if (channel.next_new == channel.next_id || !window_open(channel)) {
        return false;
    }
    SendSlot &slot = channel.slots[channel.next_new & channel.slot_mask];
    if (!has_room(builder, channel.kind != ORRIM_MESSAGES_UNRELIABLE, slot.bytes)) {
        return false;
    }
    append(builder, index, channel, slot);
    slot.sent = 1;
    slot.resend_time = messages->time + messages->resend_after;
    ++channel.counters[ORRIM_MESSAGES_COUNTER_SENT];
    ++channel.next_new;
    channel_release_oldest(channel);
    return true;
}

// One round: the channels take turns from `first`, one message per turn,
// until none has anything more that fits.
template <typename Take>
void round_robin(orrim_messages_t *messages, int first, Take take) {
    const int count = messages->num_channels;
    uint32_t active = count == 32 ? 0xFFFFFFFFU : (1U << count) - 1;
    while (active != 0) {
        for (int turn = 0; turn < count; ++turn) {
            const int index = (first + turn) % count;
            if ((active & (1U << index)) != 0 && !take(index)) {
                active &= ~(1U << index);
            }
        }
    }
}

void fill_payload(orrim_messages_t *messages, PayloadBuilder &builder) {
    const int first = messages->round_start;
    messages->round_start = (first + 1) % messages->num_channels;
    uint16_t scans[ORRIM_MESSAGES_MAX_CHANNELS];
    for (int i = 0; i < messages->num_channels; ++i) {
        scans[i] = messages->channels[i].oldest;
    }
    round_robin(messages, first, [&](int index) {
        return messages->channels[index].kind == ORRIM_MESSAGES_RELIABLE_ORDERED &&
               take_resend(messages, builder, index, scans[index]);
    });
    round_robin(messages, first, [&](int index) { return take_new(messages, builder, index); });
}

double resend_interval(orrim_messages_t *messages) {
    const orrim_messages_config_t &config = messages->config;
    const float rtt = std::max(orrim_endpoint_rtt(messages->endpoint),
                               orrim_endpoint_rtt_avg(messages->endpoint));
    const float ms =
        std::clamp(rtt * config.resend_rtt_factor, config.resend_min_ms, config.resend_max_ms);
    constexpr double seconds_per_ms = 0.001;
    return static_cast<double>(ms) * seconds_per_ms;
}

}  // namespace

void messages_send_tick(orrim_messages_t *messages) {
    messages->resend_after = resend_interval(messages);
    const uint16_t sequence = orrim_endpoint_next_packet_sequence(messages->endpoint);
    auto *entry =
        static_cast<SentPacket *>(orrim_sequence_buffer_insert(messages->sent_packets, sequence));
    if (entry == nullptr) {
        // The table follows the endpoint's sequence, which only moves ahead.
        return;
    }
    PayloadBuilder builder{messages->payload,
                           messages->payload,
                           messages->payload_bytes,
                           0,
                           messages->config.max_messages_per_packet,
                           entry};
    fill_payload(messages, builder);
    entry->count = static_cast<uint32_t>(builder.count);
    if (builder.count == 0) {
        orrim_sequence_buffer_remove(messages->sent_packets, sequence);
        if (!messages->acks_owed) {
            return;
        }
    }
    messages->acks_owed = false;
    ++messages->counters[ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT];
    // The last step: whatever the callbacks below call finds the object
    // consistent, and the payload is not touched again.
    messages->sending = true;
    orrim_endpoint_send_packet(messages->endpoint, builder.start,
                               static_cast<int>(builder.cursor - builder.start));
    messages->sending = false;
}

}  // namespace orrim::detail

void orrim_messages_update(orrim_messages_t *messages, double time) {
    using namespace orrim::detail;
    if (messages->destroy_pending) {
        return;
    }
    messages_enter(messages);
    messages->time = time;
    orrim_endpoint_update(messages->endpoint, time);
    messages_leave(messages);
}

void orrim_messages_flush(orrim_messages_t *messages, double time) {
    using namespace orrim::detail;
    if (messages->destroy_pending) {
        return;
    }
    messages_enter(messages);
    messages->time = time;
    if (!messages->sending) {
        messages_send_tick(messages);
    }
    messages_leave(messages);
}
