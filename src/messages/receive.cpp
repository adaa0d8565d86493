// Receiving: a payload is checked whole before any of it is applied, then
// its messages are delivered or held for order; the acknowledgements the
// endpoint found are reported (acks.cpp), and a burst is answered before
// the tick ends.

#include <cstring>

#include "messages/messages.h"
#include "messages/wire.h"

namespace orrim::detail {

namespace {

constexpr uint16_t half_id_space = 0x8000;

enum class placement { next_in_order, hold, duplicate, ahead_of_window };

// Where a reliable id falls against the channel's receive window: the next
// one, later within the window, already delivered (up to half the id space
// behind), or too far ahead.
placement place_reliable(const channel_state &channel, uint16_t id) {
    const auto distance = static_cast<uint16_t>(id - channel.next_expected);
    if (distance == 0) {
        return placement::next_in_order;
    }
    if (distance >= half_id_space) {
        return placement::duplicate;
    }
    if (distance >= channel.window) {
        return placement::ahead_of_window;
    }
    // Every held id lies within the ring's reach of the next expected.
    if (channel.held == nullptr || distance > channel.held_mask) {
        return placement::hold;
    }
    const held_slot &slot = channel.held[id & channel.held_mask];
    return slot.present != 0 && slot.id == id ? placement::duplicate : placement::hold;
}

bool sequenced_is_old(const channel_state &channel, uint16_t id) {
    return channel.has_newest != 0 && !orrim_sequence_greater_than(id, channel.newest);
}

// What a payload needs before any of it is applied.
struct payload_check {
    int held_messages;
    int held_bytes;
    bool any_reliable;
};

bool refuse_payload(orrim_messages_t *messages, uint64_t *counter, const char *reason) {
    if (counter != nullptr) {
        ++*counter;
    }
    ++messages->counters[ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED];
    orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "[%s] messages: payload refused: %s\n",
                 messages->endpoint->config.name, reason);
    return false;
}

bool check_message(orrim_messages_t *messages, const message_header &header, payload_check &check) {
    if (header.channel >= messages->num_channels) {
        return refuse_payload(messages, &messages->counters[ORRIM_MESSAGES_OBJECT_UNKNOWN_CHANNEL],
                              "unknown channel");
    }
    channel_state &channel = messages->channels[header.channel];
    uint64_t *invalid = &channel.counters[ORRIM_MESSAGES_COUNTER_DROPPED_INVALID];
    if (header.has_id != channel_has_ids(channel)) {
        return refuse_payload(messages, invalid, "id field does not match the channel");
    }
    if (header.bytes > channel.max_message_bytes) {
        return refuse_payload(messages, invalid, "message above max_message_bytes");
    }
    if (header.slice && !channel_is_reliable(channel)) {
        return refuse_payload(messages, invalid, "slice on a channel that is not reliable");
    }
    const bool first_slice = header.slice && header.slice_index == 0;
    if (first_slice && (header.total_bytes == 0 ||
                        header.total_bytes > static_cast<uint32_t>(channel.max_message_bytes) ||
                        static_cast<uint32_t>(header.bytes) > header.total_bytes)) {
        return refuse_payload(messages, invalid,
                              "first slice of a message above max_message_bytes");
    }
    if (channel_is_reliable(channel)) {
        check.any_reliable = true;
        const placement where = place_reliable(channel, header.id);
        if (where == placement::ahead_of_window) {
            return refuse_payload(messages,
                                  &channel.counters[ORRIM_MESSAGES_COUNTER_DROPPED_OUT_OF_WINDOW],
                                  "reliable id ahead of the window");
        }
        // A first slice may have to wait for its message's block: it gets
        // room to be held even when it is next in order.
        if (where == placement::hold || (where == placement::next_in_order && first_slice)) {
            if (!channel_hold_room(messages, channel,
                                   static_cast<uint16_t>(header.id - channel.next_expected))) {
                return refuse_payload(messages,
                                      &messages->counters[ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY],
                                      "no memory for held messages");
            }
            ++check.held_messages;
            check.held_bytes += header.bytes;
        }
    }
    return true;
}

// Reads every header; false (counted and logged) when one is malformed or
// the payload cannot be taken whole.
bool check_payload(orrim_messages_t *messages, const uint8_t *data, int bytes,
                   payload_check &check) {
    // The peer packs no more than the shared budget; a longer payload is
    // not ours, and refusing it bounds what a payload can make us hold.
    if (bytes > messages->payload_bytes) {
        return refuse_payload(messages, nullptr, "payload above payload_bytes");
    }
    const uint8_t *cursor = data;
    const uint8_t *end = data + bytes;
    int count = 0;
    while (cursor < end) {
        message_header header{};
        const int header_bytes = read_message_header(cursor, end, &header);
        if (header_bytes < 0) {
            const int channel = cursor[0] & message_channel_mask;
            uint64_t *counter =
                channel < messages->num_channels
                    ? &messages->channels[channel].counters[ORRIM_MESSAGES_COUNTER_DROPPED_INVALID]
                    : &messages->counters[ORRIM_MESSAGES_OBJECT_UNKNOWN_CHANNEL];
            return refuse_payload(messages, counter, "truncated or malformed message");
        }
        if (++count > messages->config.max_messages_per_packet) {
            return refuse_payload(messages, nullptr, "more than max_messages_per_packet messages");
        }
        if (!check_message(messages, header, check)) {
            return false;
        }
        cursor += header_bytes + header.bytes;
    }
    return true;
}

void deliver(orrim_messages_t *messages, int channel, uint64_t number, const uint8_t *data,
             int bytes) {
    if (messages->destroy_pending) {
        return;
    }
    ++messages->channels[channel].counters[ORRIM_MESSAGES_COUNTER_DELIVERED];
    if (messages->config.receive_function != nullptr) {
        const uint64_t id =
            number == ORRIM_MESSAGES_NO_ID ? number : message_public_id(channel, number);
        messages->config.receive_function(messages->config.context, channel, id, data, bytes);
    }
}

// The sender's number of a sequenced message newer than the newest: ids
// are its numbers' low 16 bits, and newer ones lie less than half the id
// space ahead.
uint64_t sequenced_number(const channel_state &channel, uint16_t id) {
    if (channel.has_newest == 0) {
        return id;
    }
    return channel.received_number + static_cast<uint16_t>(id - channel.newest);
}

// A reliable message or slice on its way to delivery, from the payload or
// from the window.
struct reliable_piece {
    const uint8_t *data;
    int bytes;
    bool slice;
    uint16_t index;
    uint32_t total_bytes;
};

reliable_piece piece_of(const message_header &header, const uint8_t *data) {
    return {data, header.bytes, header.slice, header.slice_index, header.total_bytes};
}

reliable_piece piece_of(const held_slot &slot) {
    return {slot.data, slot.bytes, slot.slice != 0, slot.slice_index, slot.total_bytes};
}

// What a peer broke: slices out of their order, or a message in the middle
// of another's slices. The message being put together is dropped and
// counted; nothing is delivered twice or out of order.
void drop_assembly(orrim_messages_t *messages, channel_state &channel) {
    ++channel.counters[ORRIM_MESSAGES_COUNTER_DROPPED_INVALID];
    orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "[%s] messages: slices out of order: message dropped\n",
                 messages->endpoint->config.name);
    object_free(messages, channel.assembly);
    channel.assembly = nullptr;
}

// A first slice next in order needs the block its message is put together
// in; false, counted, when the allocator refused it.
bool ready_for(orrim_messages_t *messages, channel_state &channel, const reliable_piece &piece) {
    if (!piece.slice || piece.index != 0) {
        return true;
    }
    if (channel.assembly != nullptr) {
        drop_assembly(messages, channel);
    }
    channel.assembly = static_cast<uint8_t *>(
        messages->allocate_function(messages->allocator_context, piece.total_bytes));
    if (channel.assembly == nullptr) {
        ++messages->counters[ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY];
        return false;
    }
    channel.assembly_bytes = piece.total_bytes;
    channel.assembly_filled = 0;
    channel.assembly_next_index = 0;
    return true;
}

// Takes the reliable piece next in order, ready_for it: a whole message is
// delivered; a slice joins its message, delivered once whole. The piece
// leaves the window before any callback, so nested calls see a consistent
// channel.
void take_in_order(orrim_messages_t *messages, int index, const reliable_piece &piece) {
    channel_state &channel = messages->channels[index];
    ++channel.next_expected;
    if (!piece.slice) {
        if (channel.assembly != nullptr) {
            drop_assembly(messages, channel);
        }
        deliver(messages, index, channel.received_number++, piece.data, piece.bytes);
        return;
    }
    if (channel.assembly == nullptr || piece.index != channel.assembly_next_index ||
        static_cast<uint32_t>(piece.bytes) > channel.assembly_bytes - channel.assembly_filled) {
        if (channel.assembly != nullptr) {
            drop_assembly(messages, channel);
        } else {
            ++channel.counters[ORRIM_MESSAGES_COUNTER_DROPPED_INVALID];
        }
        return;
    }
    if (piece.bytes != 0) {
        std::memcpy(channel.assembly + channel.assembly_filled, piece.data,
                    static_cast<size_t>(piece.bytes));
    }
    channel.assembly_filled += static_cast<uint32_t>(piece.bytes);
    ++channel.assembly_next_index;
    if (channel.assembly_filled == channel.assembly_bytes) {
        uint8_t *whole = channel.assembly;
        channel.assembly = nullptr;
        deliver(messages, index, channel.received_number++, whole,
                static_cast<int>(channel.assembly_bytes));
        object_free(messages, whole);
    }
}

// Takes the held messages that are now next in order. A first slice whose
// block the allocator refused stays held, and the channel is tried again
// when the next datagram arrives.
void deliver_held(orrim_messages_t *messages, int index) {
    channel_state &channel = messages->channels[index];
    while (channel.held_count > 0 && !messages->destroy_pending) {
        held_slot &slot = channel.held[channel.next_expected & channel.held_mask];
        if (slot.present == 0 || slot.id != channel.next_expected) {
            return;
        }
        if (!ready_for(messages, channel, piece_of(slot))) {
            messages->stalled_channels |= 1U << index;
            return;
        }
        const held_slot taken = slot;
        slot.present = 0;
        --channel.held_count;
        take_in_order(messages, index, piece_of(taken));
        held_block_release(messages, taken.block);
    }
}

// The block's bytes not yet given to a held message.
struct held_space {
    held_block *block;
    uint8_t *free;
};

// The check sized the block for every message it placed to be held and
// every first slice, and a placement only moves from held towards
// delivered or duplicate (a nested receive from a callback can advance the
// channel, never move it back), so the block is there and has room.
void hold(channel_state &channel, const message_header &header, const uint8_t *data,
          held_space &space) {
    if (space.block == nullptr) {
        return;
    }
    held_slot &slot = channel.held[header.id & channel.held_mask];
    if (header.bytes != 0) {
        std::memcpy(space.free, data, static_cast<size_t>(header.bytes));
    }
    slot.block = space.block;
    slot.data = space.free;
    slot.bytes = header.bytes;
    slot.total_bytes = header.total_bytes;
    slot.id = header.id;
    slot.slice_index = header.slice_index;
    slot.present = 1;
    slot.slice = header.slice ? 1 : 0;
    ++channel.held_count;
    ++space.block->refs;
    space.free += header.bytes;
}

void apply_reliable(orrim_messages_t *messages, const message_header &header, const uint8_t *data,
                    held_space &space) {
    channel_state &channel = messages->channels[header.channel];
    switch (place_reliable(channel, header.id)) {
        case placement::next_in_order: {
            const reliable_piece piece = piece_of(header, data);
            if (!ready_for(messages, channel, piece)) {
                hold(channel, header, data, space);
                messages->stalled_channels |= 1U << header.channel;
                return;
            }
            take_in_order(messages, header.channel, piece);
            if (channel.held_count > 0) {
                deliver_held(messages, header.channel);
            }
            return;
        }
        case placement::hold:
            hold(channel, header, data, space);
            return;
        default:
            ++channel.counters[ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE];
            return;
    }
}

void apply_sequenced(orrim_messages_t *messages, const message_header &header,
                     const uint8_t *data) {
    channel_state &channel = messages->channels[header.channel];
    if (sequenced_is_old(channel, header.id)) {
        ++channel.counters[ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE];
        return;
    }
    const uint64_t number = sequenced_number(channel, header.id);
    channel.newest = header.id;
    channel.received_number = number;
    channel.has_newest = 1;
    deliver(messages, header.channel, number, data, header.bytes);
}

void apply_message(orrim_messages_t *messages, const message_header &header, const uint8_t *data,
                   held_space &space) {
    channel_state &channel = messages->channels[header.channel];
    switch (channel.kind) {
        case ORRIM_MESSAGES_RELIABLE_ORDERED:
            apply_reliable(messages, header, data, space);
            return;
        case ORRIM_MESSAGES_UNRELIABLE_SEQUENCED:
            apply_sequenced(messages, header, data);
            return;
        default:
            deliver(messages, header.channel, ORRIM_MESSAGES_NO_ID, data, header.bytes);
            return;
    }
}

// The messages of a checked payload, in order. Cannot fail: the block for
// out-of-order messages was taken beforehand, sized for all of them.
void apply_payload(orrim_messages_t *messages, const uint8_t *data, int bytes, held_space &space) {
    const uint8_t *cursor = data;
    const uint8_t *end = data + bytes;
    while (cursor < end && !messages->destroy_pending) {
        message_header header{};
        const int header_bytes = read_message_header(cursor, end, &header);
        cursor += header_bytes;
        apply_message(messages, header, cursor, space);
        cursor += header.bytes;
    }
}

bool reserve_held_space(orrim_messages_t *messages, const payload_check &check, held_space &space) {
    space = held_space{nullptr, nullptr};
    if (check.held_messages == 0) {
        return true;
    }
    void *memory = messages->allocate_function(
        messages->allocator_context, sizeof(held_block) + static_cast<uint64_t>(check.held_bytes));
    if (memory == nullptr) {
        ++messages->counters[ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY];
        return refuse_payload(messages, nullptr, "no memory for held messages");
    }
    space.block = static_cast<held_block *>(memory);
    // The payload's own reference, dropped once it is applied.
    space.block->refs = 1;
    space.free = reinterpret_cast<uint8_t *>(space.block + 1);
    return true;
}

}  // namespace

int messages_process_payload(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
    auto *messages = static_cast<orrim_messages_t *>(context);
    if (messages->destroy_pending) {
        return 0;
    }
    payload_check check{0, 0, false};
    held_space space{};
    if (!check_payload(messages, data, bytes, check) ||
        !reserve_held_space(messages, check, space)) {
        return 0;
    }
    ++messages->counters[ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED];
    messages->payload_accepted = true;
    messages->reliable_arrived = messages->reliable_arrived || check.any_reliable;
    apply_payload(messages, data, bytes, space);
    held_block_release(messages, space.block);
    // Set last: a payload a callback sent from in here went out before the
    // endpoint recorded this one, so it did not acknowledge it. An empty
    // payload carried nothing to resend: it asks for no answer, or two
    // idle peers would answer each other's acknowledgements for ever.
    if (bytes > 0) {
        messages->acks_owed = true;
        ++messages->payloads_since_sent;
    }
    return 1;
}

namespace {

// A payload of the peer's that acknowledges at most the 32 packets before
// its newest: after half that many without an answer, or at once for a
// reliable message when the program asked for immediate acks, the object
// answers before its tick ends, so that nothing that arrived goes
// unacknowledged and is sent again.
constexpr int answer_after_payloads = 16;

// The channels whose next message is a first slice that found no block.
void retry_stalled(orrim_messages_t *messages) {
    const uint32_t stalled = messages->stalled_channels;
    if (stalled == 0) {
        return;
    }
    messages->stalled_channels = 0;
    for (int c = 0; c < messages->num_channels && !messages->destroy_pending; ++c) {
        if ((stalled & (1U << c)) != 0) {
            deliver_held(messages, c);
        }
    }
}

bool must_answer_now(const orrim_messages_t *messages) {
    return messages->payloads_since_sent >= answer_after_payloads ||
           (messages->config.immediate_acks != 0 && messages->reliable_arrived &&
            messages->acks_owed);
}

}  // namespace

}  // namespace orrim::detail

int orrim_messages_receive_packet(orrim_messages_t *messages, const uint8_t *data, int bytes,
                                  double time) {
    using namespace orrim::detail;
    if (messages->destroy_pending || messages->link_lost) {
        return 0;
    }
    // Callbacks only run inside the object's own calls. A receive from one
    // would deliver in the middle of another payload's delivery; the
    // program keeps the datagram for afterwards instead.
    if (messages->depth > 0) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR,
                     "[%s] messages: receive from inside a callback refused\n",
                     messages->endpoint->config.name);
        return 0;
    }
    messages_enter(messages);
    messages->time = time;
    messages->payload_accepted = false;
    messages->reliable_arrived = false;
    retry_stalled(messages);
    orrim_endpoint_receive_packet(messages->endpoint, data, bytes);
    const bool accepted = messages->payload_accepted;
    messages_drain_acks(messages);
    if (accepted && !messages->destroy_pending && must_answer_now(messages)) {
        messages_send_acks(messages);
    }
    messages_leave(messages);
    return accepted ? 1 : 0;
}
