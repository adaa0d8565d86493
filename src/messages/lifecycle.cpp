// The object's life: creation, which takes the record, the payload buffer
// and the sent-packets table or nothing, destruction (deferred while a
// callback runs), and the queries of its state.

#include <cstring>

#include "messages/messages.h"

namespace orrim::detail {

namespace {

// The channel's blocks come with its first messages (storage.cpp).
void channel_start(channel_state &channel, const orrim_messages_channel_config_t &config) {
    // Only the settings are copied. Ids, counters and block pointers keep the zeroes written at
    // creation, so a channel starts with an empty queue at id 0.
    channel.kind = config.kind;
    channel.max_queued_messages = config.max_queued_messages;
    channel.max_queued_bytes = config.max_queued_bytes;
    channel.max_message_bytes = config.max_message_bytes;
    channel.window = config.window;
}

// Must run before the object itself is freed, since every block goes back through the object's
// allocator.
void channel_free(orrim_messages_t *messages, channel_state &channel) {
    if (channel.held != nullptr) {
        // The mask is the slot count less one, hence the inclusive bound. Messages of one payload
        // share a block, so each present slot gives up one reference: with three held messages in
        // a block, the third release frees it. This has to happen before the slot array goes.
        for (uint32_t i = 0; i <= channel.held_mask; ++i) {
            if (channel.held[i].present != 0) {
                held_block_release(messages, channel.held[i].block);
            }
        }
    }
    object_free(messages, channel.assembly);
    object_free(messages, channel.held);
    object_free(messages, channel.ring);
    object_free(messages, channel.slots);
}

// Also serves a creation that failed halfway, where parts not yet made are still null. The object
// goes last because the earlier steps read their pointers and the allocator from it.
void destroy_now(orrim_messages_t *messages) {
    orrim_endpoint_destroy(messages->endpoint);
    for (int i = 0; i < messages->num_channels; ++i) {
        channel_free(messages, messages->channels[i]);
    }
    orrim_sequence_buffer_destroy(messages->sent_packets);
    object_free(messages, messages->refs);
    object_free(messages, messages->payload);
    object_free(messages, messages);
}

// After a destroy from inside the transmit function the endpoint may still
// have fragments of the payload to send: no callback fires once destroyed.
void forward_transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                      int bytes) {
    auto *messages = static_cast<orrim_messages_t *>(context);
    if (!messages->destroy_pending) {
        messages->transmit_function(messages->transmit_context, id, sequence, data, bytes);
    }
}

// The endpoint comes first: when it refuses its configuration it has said
// why, and nothing else was taken.
bool create_endpoint(orrim_messages_t *messages, const orrim_config_t &endpoint_config) {
    // The caller's configuration stays untouched: the copy routes both callbacks to this object,
    // while the caller's own transmit function and context were saved in the object beforehand.
    orrim_config_t own = endpoint_config;
    own.context = messages;
    own.transmit_packet_function = &forward_transmit;
    own.process_packet_function = &messages_process_payload;
    messages->endpoint = orrim_endpoint_create(&own, messages->time);
    return messages->endpoint != nullptr;
}

// Needs the endpoint, the resolved configuration, payload_bytes and num_channels in place. A
// refused allocation is only reported at the end, and the caller then tears down whatever was
// obtained.
bool allocate_parts(orrim_messages_t *messages, const orrim_config_t &endpoint_config) {
    messages->payload =
        static_cast<uint8_t *>(object_allocate_zeroed(messages, uint64_t(messages->payload_bytes)));
    messages->sent_packets = orrim_sequence_buffer_create(
        endpoint_config.sent_packets_buffer_size, sizeof(sent_packet), messages->allocator_context,
        messages->allocate_function, messages->free_function);
    for (int i = 0; i < messages->num_channels; ++i) {
        channel_start(messages->channels[i], messages->config.channels[i]);
    }
    // Nothing has been sent yet, so the packet the endpoint numbers next is the oldest that can
    // hold references.
    messages->refs_tail_sequence = orrim_endpoint_next_packet_sequence(messages->endpoint);
    return messages->payload != nullptr && messages->sent_packets != nullptr;
}

// Maps a caller's channel number to its state, or null when the object is null or the number is
// out of range: with 3 channels, 0 to 2 are known.
channel_state *known_channel(orrim_messages_t *messages, int channel) {
    if (messages == nullptr || channel < 0 || channel >= messages->num_channels) {
        return nullptr;
    }
    return &messages->channels[channel];
}

}  // namespace

void messages_enter(orrim_messages_t *messages) { ++messages->depth; }

void messages_leave(orrim_messages_t *messages) {
    // A destroy requested at depth 2 survives the inner leave, which brings the depth to 1, and is
    // carried out by the outer one at 0. The object may be gone on return, so callers must not
    // touch it after this.
    if (--messages->depth == 0 && messages->destroy_pending) {
        destroy_now(messages);
    }
}

void held_block_release(orrim_messages_t *messages, held_block *block) {
    if (block != nullptr && --block->refs == 0) {
        object_free(messages, block);
    }
}

}  // namespace orrim::detail

using namespace orrim::detail;

orrim_messages_t *orrim_messages_create(const orrim_config_t *endpoint_config,
                                        const orrim_messages_config_t *config, double time) {
    if (endpoint_config == nullptr || config == nullptr) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[orrim] messages: null configuration\n");
        return nullptr;
    }
    // The name is printed with %s from here on, so it must end within its own array.
    if (std::memchr(endpoint_config->name, 0, sizeof endpoint_config->name) == nullptr) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[orrim] messages: invalid configuration: name\n");
        return nullptr;
    }
    // Checked before the configuration is resolved, because that step copies struct_bytes bytes of
    // it.
    if (!messages_config_size_valid(endpoint_config->name, config->struct_bytes)) {
        return nullptr;
    }
    void *allocator_context = endpoint_config->allocator_context;
    // Each function falls back to its default separately, so a caller who replaces one must make
    // sure it pairs with the other.
    orrim_allocate_function_t allocate = endpoint_config->allocate_function != nullptr
                                             ? endpoint_config->allocate_function
                                             : &orrim_default_allocate_function;
    orrim_free_function_t deallocate = endpoint_config->free_function != nullptr
                                           ? endpoint_config->free_function
                                           : &orrim_default_free_function;
    auto *messages =
        static_cast<orrim_messages_t *>(allocate(allocator_context, sizeof(orrim_messages_t)));
    if (messages == nullptr) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[%s] messages: could not allocate\n",
                     endpoint_config->name);
        return nullptr;
    }
    // The zeroes let destroy_now run after any later failure: pointers are null and num_channels
    // is 0 until the configuration is accepted.
    std::memset(static_cast<void *>(messages), 0, sizeof *messages);
    // Set before any step that can fail, as destroy_now frees through them; the endpoint's
    // creation also reads the time.
    messages->allocator_context = allocator_context;
    messages->allocate_function = allocate;
    messages->free_function = deallocate;
    messages->transmit_function = endpoint_config->transmit_packet_function;
    messages->transmit_context = endpoint_config->context;
    messages->time = time;
    // The endpoint first: it names its own broken fields, and the object's
    // checks may then rely on the endpoint's settings being sound.
    const orrim_messages_config_t resolved = resolved_config(*endpoint_config, *config);
    if (!create_endpoint(messages, *endpoint_config) ||
        !messages_config_valid(*endpoint_config, resolved)) {
        destroy_now(messages);
        return nullptr;
    }
    // Stored only once valid. From here destroy_now walks the channels, whose block pointers are
    // still null.
    messages->config = resolved;
    messages->payload_bytes = resolved.payload_bytes;
    messages->num_channels = resolved.num_channels;
    // The budget starts full, so the first flush can send a whole burst without waiting for the
    // rate to earn it.
    messages->budget = resolved.send_burst_bytes;
    messages->budget_time = time;
    recovery_start(messages);
    if (!allocate_parts(messages, *endpoint_config)) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[%s] messages: could not allocate\n",
                     endpoint_config->name);
        destroy_now(messages);
        return nullptr;
    }
    return messages;
}

void orrim_messages_destroy(orrim_messages_t *messages) {
    if (messages == nullptr) {
        return;
    }
    // A call is still running on this object further up the stack, so only the flag is set; the
    // outermost messages_leave frees it. Until then timed calls return at once and nothing more is
    // transmitted.
    if (messages->depth > 0) {
        messages->destroy_pending = true;
        return;
    }
    destroy_now(messages);
}

// The endpoint still belongs to the object and is destroyed with it.
orrim_endpoint_t *orrim_messages_endpoint(orrim_messages_t *messages) { return messages->endpoint; }

// Reads the flag only; the loss itself is found by link_up, during updates and sends.
int orrim_messages_link_lost(orrim_messages_t *messages) { return messages->link_lost ? 1 : 0; }

// Points into the object, so the values change as it works and the pointer ends with it. An
// unknown channel gives null.
const uint64_t *orrim_messages_channel_counters(orrim_messages_t *messages, int channel) {
    channel_state *found = known_channel(messages, channel);
    return found != nullptr ? found->counters : nullptr;
}

const uint64_t *orrim_messages_counters(orrim_messages_t *messages) { return messages->counters; }

int orrim_messages_channel_queue_depth(orrim_messages_t *messages, int channel) {
    channel_state *found = known_channel(messages, channel);
    return found != nullptr ? channel_queue_depth(*found) : 0;
}

// The cast cannot overflow: the ring never exceeds max_queued_bytes, itself an int.
int orrim_messages_channel_queue_bytes(orrim_messages_t *messages, int channel) {
    channel_state *found = known_channel(messages, channel);
    return found != nullptr ? static_cast<int>(found->ring_used) : 0;
}

double orrim_messages_channel_oldest_age(orrim_messages_t *messages, int channel) {
    channel_state *found = known_channel(messages, channel);
    // The depth check also guards the slots, which are null until the first send.
    if (found == nullptr || channel_queue_depth(*found) == 0) {
        return 0.0;
    }
    // The mask turns an id into its slot: with 64 slots, id 70 lies in slot 6. The age is measured
    // to the time last given to the object, so it stands still between timed calls.
    return messages->time - found->slots[found->oldest & found->slot_mask].queued_time;
}

int orrim_messages_channel_held(orrim_messages_t *messages, int channel) {
    channel_state *found = known_channel(messages, channel);
    return found != nullptr ? found->held_count : 0;
}

// Gives -1 for an unknown channel, unlike the queue queries, whose 0 could also mean an empty
// queue.
int orrim_messages_channel_max_message_bytes(orrim_messages_t *messages, int channel) {
    channel_state *found = known_channel(messages, channel);
    return found != nullptr ? found->max_message_bytes : -1;
}

// The names are string literals, so the caller never frees them; a value outside the list still
// gets printable text.
const char *orrim_messages_error_name(int result) {
    switch (result) {
        case ORRIM_MESSAGES_OK:
            return "ORRIM_MESSAGES_OK";
        case ORRIM_MESSAGES_ERROR_QUEUE_FULL:
            return "ORRIM_MESSAGES_ERROR_QUEUE_FULL";
        case ORRIM_MESSAGES_ERROR_QUEUE_BYTES:
            return "ORRIM_MESSAGES_ERROR_QUEUE_BYTES";
        case ORRIM_MESSAGES_ERROR_TOO_LARGE:
            return "ORRIM_MESSAGES_ERROR_TOO_LARGE";
        case ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL:
            return "ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL";
        case ORRIM_MESSAGES_ERROR_INVALID:
            return "ORRIM_MESSAGES_ERROR_INVALID";
        case ORRIM_MESSAGES_ERROR_DESTROYED:
            return "ORRIM_MESSAGES_ERROR_DESTROYED";
        case ORRIM_MESSAGES_ERROR_NO_MEMORY:
            return "ORRIM_MESSAGES_ERROR_NO_MEMORY";
        case ORRIM_MESSAGES_ERROR_LINK_LOST:
            return "ORRIM_MESSAGES_ERROR_LINK_LOST";
        default:
            return "unknown result";
    }
}

// Times are kept in seconds and reported in milliseconds: 0.05 becomes 50. Both pointers must be
// valid.
void orrim_messages_get_stats(orrim_messages_t *messages, orrim_messages_stats_t *stats) {
    constexpr double ms_per_second = 1000.0;
    const recovery_state &recovery = messages->recovery;
    stats->rtt_ms = static_cast<float>(recovery.smoothed_rtt * ms_per_second);
    stats->rtt_variation_ms = static_cast<float>(recovery.rtt_variation * ms_per_second);
    stats->latest_rtt_ms = static_cast<float>(recovery.latest_rtt * ms_per_second);
    // Worked out afresh on each call, by the same function that sets the resend time of messages
    // as they are packed.
    stats->resend_timeout_ms =
        static_cast<float>(recovery_resend_timeout(messages) * ms_per_second);
    // Can be negative: a payload goes out while anything is left, so 100 bytes of budget less a
    // cost of 1200 leaves -1100, paid back as time passes.
    stats->budget_bytes = static_cast<float>(messages->budget);
}
