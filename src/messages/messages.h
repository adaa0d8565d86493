// The messages object and the contracts its source files share. Each
// channel keeps a send ring (slots indexed by message id, bytes in a byte
// ring in id order) and, when reliable, a ring of messages held for
// in-order delivery. The sent-packets table maps each packet sequence to
// the (channel, id) references of the messages it carried.

#pragma once

#include <orrim.h>
#include <orrim_messages.h>

#include <cstdint>

namespace orrim::detail {

// The kinds' two traits: which carry an id on the wire, and which are
// acknowledged, resent and delivered in order.
constexpr bool kind_has_ids(int kind) { return kind != ORRIM_MESSAGES_UNRELIABLE; }
constexpr bool kind_is_reliable(int kind) { return kind == ORRIM_MESSAGES_RELIABLE_ORDERED; }
// For a channel's state and its configuration alike.
template <typename Channel>
constexpr bool channel_has_ids(const Channel &channel) {
    return kind_has_ids(channel.kind);
}
template <typename Channel>
constexpr bool channel_is_reliable(const Channel &channel) {
    return kind_is_reliable(channel.kind);
}

struct send_slot {
    double queued_time;  // s
    double resend_time;  // s: reliable, when due again once sent
    uint32_t offset;     // of the bytes in the channel's byte ring
    int bytes;
    uint32_t number;       // the message's number on its channel, its low 32 bits
    uint16_t slice_index;  // of a slice within its message
    uint16_t slice_count;  // the message's slices; 0 for a message sent whole
    uint16_t id;
    uint16_t last_sequence;  // reliable: the packet that carried its latest copy
    uint8_t sent;
    uint8_t acked;
    uint8_t copies_left;  // reliable: redundant copies still to send
    uint8_t copy_round;   // the flush round of its latest copy
};

// One block holds every out-of-order message of one payload, their bytes
// right after this count; it is freed when the last of them is delivered
// or dropped.
struct held_block {
    int refs;
};

struct held_slot {
    held_block *block;
    const uint8_t *data;
    int bytes;
    uint32_t total_bytes;  // a first slice's whole message
    uint16_t id;
    uint16_t slice_index;
    uint8_t present;
    uint8_t slice;
};

struct channel_state {
    int kind;
    int max_queued_messages;
    int max_queued_bytes;
    int max_message_bytes;
    int window;
    // Send side. Ids oldest..next_new-1 were sent (reliable: acknowledged
    // ones wait for the oldest), next_new..next_id-1 are queued.
    // Slots and ring grow with the queue, up to its limits; null until the
    // first send.
    send_slot *slots;
    uint32_t slot_mask;  // slots - 1, the slots being a power of two
    uint8_t *ring;
    uint32_t ring_size;  // bytes, at most max_queued_bytes
    uint32_t ring_head;
    uint32_t ring_used;
    uint16_t oldest;
    uint16_t next_new;
    uint16_t next_id;
    uint64_t numbered;  // ids handed out so far
    // Receive side.
    // Grows to reach the furthest message held, up to the window; null
    // until a message arrives out of order.
    held_slot *held;
    uint32_t held_mask;
    int held_count;
    uint16_t next_expected;  // reliable
    uint16_t newest;         // sequenced: newest delivered
    uint8_t has_newest;
    // Reliable: the message whose slices arrive in order, while it is not
    // whole; one block of its length, null between messages.
    uint8_t *assembly;
    uint32_t assembly_bytes;
    uint32_t assembly_filled;
    uint16_t assembly_next_index;
    // The sender's number of next_expected (reliable) or of newest
    // (sequenced), which the wire carries only the low 16 bits of.
    uint64_t received_number;
    uint64_t counters[ORRIM_MESSAGES_COUNTER_COUNT];
};

// Entry of the sent-packets table: when the packet went, whether it was
// found lost, and where its references lie in the object's ring of them.
// A packet found lost keeps its entry, so that an acknowledgement that
// comes after all still reports its messages.
struct sent_packet {
    double time;         // s
    uint32_t first_ref;  // position of its first reference
    uint16_t count;
    uint8_t lost;
};

// What the object knows of the round trip, from the acks as they arrive,
// and how far it has looked for lost packets.
struct recovery_state {
    double smoothed_rtt;   // s
    double rtt_variation;  // s
    double latest_rtt;     // s
    bool has_sample;
    bool has_largest_acked;
    uint16_t largest_acked;  // the newest packet acknowledged
    uint16_t unresolved;     // the oldest sent packet neither acknowledged nor found lost
};

constexpr double seconds_per_ms = 0.001;

constexpr uint32_t message_ref(int channel, uint16_t id) {
    return (static_cast<uint32_t>(channel) << 16) | id;
}

}  // namespace orrim::detail

struct orrim_messages_t {
    orrim_endpoint_t *endpoint;
    orrim_messages_config_t config;
    void *allocator_context;
    orrim_allocate_function_t allocate_function;
    orrim_free_function_t free_function;
    orrim_transmit_packet_function_t transmit_function;
    void *transmit_context;
    double time;         // s
    double budget;       // bytes the send budget allows now; below 0 while owed
    double budget_time;  // s: when the budget was last filled
    int payload_bytes;
    int num_channels;
    int round_start;
    int depth;      // calls into the object in progress
    int acks_read;  // entries of the endpoint's acks list already handled
    bool destroy_pending;
    bool sending;
    bool acks_owed;
    bool payload_accepted;      // by the receive in progress
    bool reliable_arrived;      // the receive in progress took a reliable message
    int payloads_since_sent;    // payloads of the peer accepted since our last
    uint8_t flush_round;        // counts flushes, for one redundant copy each
    uint32_t stalled_channels;  // bit c: a first slice of c waits for its block
    // The link: payloads sent since the peer last acknowledged one, and
    // since when reliable messages wait with no acknowledgement at all.
    int payloads_since_ack;
    bool awaiting_ack;
    bool link_lost;
    // The endpoint's statistics: when they were last updated, once they were.
    bool statistics_taken;
    double statistics_time;  // s
    double awaiting_since;   // s
    orrim::detail::recovery_state recovery;
    uint8_t *payload;
    orrim_sequence_buffer_t *sent_packets;  // of sent_packet
    // The references of the sent packets' messages, in send order: ring
    // positions count on from 0, the slot of a position being it masked.
    // The ring grows with the messages in flight; null until the first.
    uint32_t *refs;
    uint32_t refs_mask;
    uint32_t refs_head;           // position of the next reference
    uint16_t refs_tail_sequence;  // no older packet holds references
    uint64_t counters[ORRIM_MESSAGES_OBJECT_COUNTER_COUNT];
    orrim::detail::channel_state channels[ORRIM_MESSAGES_MAX_CHANNELS];
};

namespace orrim::detail {

// The object's blocks, through the configured allocator (storage.cpp).
void *object_allocate_zeroed(orrim_messages_t *messages, uint64_t bytes);
void object_free(orrim_messages_t *messages, void *block);
uint32_t power_of_two_at_least(uint32_t count);
// Room in the channel's queue for `slots` more slots and `bytes` bytes, the
// limits already checked: false when the allocator refused, with nothing
// changed.
bool channel_make_room(orrim_messages_t *messages, channel_state &channel, int slots, int bytes);
// Room in the channel's receive window to hold the message `distance` ids
// past the next expected one; false when the allocator refused.
bool channel_hold_room(orrim_messages_t *messages, channel_state &channel, uint16_t distance);
// Called once the packet `sequence` has its table entry: how many message
// references it may take, max_messages_per_packet unless the allocator
// refused the ring's growth.
int reserve_refs(orrim_messages_t *messages, uint16_t sequence);
inline uint32_t &sent_ref(orrim_messages_t *messages, uint32_t position) {
    return messages->refs[position & messages->refs_mask];
}

// False, with a message, when struct_bytes is below the first version's.
bool messages_config_size_valid(const char *name, uint64_t struct_bytes);

// Checks a configuration after its defaults are resolved; logs the field
// and returns false when it breaks a limit.
bool messages_config_valid(const orrim_config_t &endpoint_config,
                           const orrim_messages_config_t &config);

// A copy of the caller's configuration, its first struct_bytes bytes over
// the defaults, with payload_bytes and max_message_bytes resolved.
orrim_messages_config_t resolved_config(const orrim_config_t &endpoint_config,
                                        const orrim_messages_config_t &config);

// The channel's queue: bytes and slots of its messages.
void channel_store_bytes(channel_state &channel, uint32_t offset, const uint8_t *data, int bytes);
void channel_copy_bytes(const channel_state &channel, const send_slot &slot, uint8_t *out);
// Frees messages from the oldest end while they are done with: sent ones on
// unreliable channels, acknowledged ones on reliable channels.
void channel_release_oldest(channel_state &channel);
int channel_queue_depth(const channel_state &channel);
// The slot of reliable message `id` while it is sent and awaits its
// acknowledgement, else null.
send_slot *channel_unacked_slot(channel_state &channel, uint16_t id);
// The full number of a message from its 16-bit id, for ids in flight.
uint64_t channel_number_of(const channel_state &channel, uint16_t id);
// The full number of a message whose low 32 bits a slot keeps.
uint64_t channel_number_of_slot(const channel_state &channel, const send_slot &slot);
// Bytes of each slice but the last of a message too long for one payload.
int slice_bytes(const orrim_messages_t *messages);
uint64_t message_public_id(int channel, uint64_t number);

// Sends what is due within the budget: the end of the tick.
void messages_flush(orrim_messages_t *messages);

// Sends one payload at once, acknowledging what arrived, with what is due
// when the budget allows.
void messages_send_acks(orrim_messages_t *messages);

// The link's end (recovery.cpp): false once it is lost, which it finds
// and reports here.
bool link_up(orrim_messages_t *messages);

// The round trip and loss recovery (recovery.cpp).
void recovery_start(orrim_messages_t *messages);
// s: how long a reliable message waits for its acknowledgement before the
// timer makes it due again.
double recovery_resend_timeout(const orrim_messages_t *messages);
// The acknowledgement of `sequence`, sent at `sent_time`, arrived now.
void recovery_on_ack(orrim_messages_t *messages, uint16_t sequence, double sent_time,
                     bool newest_of_datagram);
// Finds the packets sent before the newest acknowledged that are lost by
// the packet or the time threshold, and makes their reliable messages due.
void recovery_find_losses(orrim_messages_t *messages);

// The endpoint's process callback.
int messages_process_payload(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                             int bytes);

// Reports the acknowledgements the endpoint gathered and empties its list.
void messages_drain_acks(orrim_messages_t *messages);

// Frees what a held message pins.
void held_block_release(orrim_messages_t *messages, held_block *block);

// Enter/leave pairs around each public call, so that a destroy from inside
// a callback waits for the outermost call to return.
void messages_enter(orrim_messages_t *messages);
void messages_leave(orrim_messages_t *messages);

}  // namespace orrim::detail
