/*
 * orrim_messages - reliable-ordered and unreliable message channels over one
 * orrim endpoint, acknowledged by the endpoint's own acks.
 *
 * One messages object talks to one peer. It owns an orrim endpoint, takes
 * over that endpoint's packet callbacks and its acks list, and packs the
 * messages of every channel into the payloads it sends at the end of each
 * tick:
 *
 *     orrim_config_t endpoint_config;
 *     orrim_default_config(&endpoint_config);
 *     endpoint_config.context = my_socket;
 *     endpoint_config.transmit_packet_function = my_transmit;   (one datagram)
 *
 *     orrim_messages_config_t config;
 *     orrim_messages_default_config(&config);
 *     config.context = my_game;
 *     config.receive_function = my_deliver;        (one message, in order)
 *     config.acked_function = my_acked;            (optional)
 *     orrim_messages_t *messages = orrim_messages_create(&endpoint_config, &config, now);
 *
 *     each tick, in this order:
 *       orrim_messages_update(messages, now);         (time, statistics, timers)
 *       for each datagram from the peer:
 *         orrim_messages_receive_packet(messages, datagram, bytes, now);
 *       the game's work, sending what it has to say:
 *         orrim_messages_send(messages, channel, data, bytes, &id);
 *       orrim_messages_flush(messages, now);          (sends what is due)
 *
 *     orrim_messages_destroy(messages);
 *
 * The order is the endpoint's (update, receive, send): update takes the
 * time and the statistics before anything is stamped with it, the
 * datagrams that arrived are taken next, so that what the tick sends
 * acknowledges them, and flush sends last, so that the messages the game
 * queued during the tick go out in it. Each call takes the time (s) as the
 * program's clock reads it; the object keeps the last one given. A send
 * never transmits: messages wait in their queue for the next flush.
 *
 * Channels. Each channel has a kind: reliable-ordered (every message
 * delivered exactly once, in send order within the channel, resent until a
 * packet that carried it is acknowledged), unreliable (at most once, never
 * resent) or unreliable-sequenced (as unreliable, and a message older than
 * the newest already delivered on the channel is dropped). Channels are
 * independent: a message missing on one never holds back another. Both
 * peers must configure the same channels, payload budget and
 * max_messages_per_packet.
 *
 * The tick. orrim_messages_flush builds and sends payloads while messages
 * are due and the send budget allows. Each payload holds at most
 * payload_bytes bytes and max_messages_per_packet messages; the channels
 * take turns, one message each per turn, a channel's turn taking its
 * oldest reliable message due for a resend before its next new message,
 * so that resends on one channel never hold back another. The n-th payload
 * built (from 0; a nested flush from inside the transmit function builds
 * none) starts its turns with channel n mod num_channels, so no channel is
 * always first. A channel whose next message does not fit in what is left
 * of the payload (or whose window is full) drops out, and the payload is
 * done when every channel has dropped out. With nothing to send, an empty
 * payload still goes out when a payload with messages from the peer was
 * accepted since the last send, so that acks and statistics keep flowing
 * both ways; it never waits for the budget. An empty payload asks for no
 * answer, so two idle peers send nothing. A flush sends at most half the
 * sent-packets table's worth of payloads.
 *
 * The send budget. Each payload costs its bytes plus, per datagram, the
 * endpoint's largest header and packet_overhead_bytes. The budget fills at
 * send_rate_bytes_per_second up to send_burst_bytes; a payload goes while
 * it is above 0, and a payload larger than what is left takes the budget
 * below 0, to be earned back. Messages the budget cannot carry wait in
 * their queues; the queue limits refuse what is beyond them.
 *
 * Acknowledgements. The peer's payload acknowledges the 32 packets up to
 * its newest. So that a burst cannot outrun that window, the object
 * answers at once, from inside orrim_messages_receive_packet, with a
 * payload that acknowledges what arrived (and carries what is due, while
 * the budget allows) once 16 of the peer's payloads arrived since its own
 * last (counting payloads with messages); with immediate_acks, also as
 * soon as a payload with a reliable message arrived.
 *
 * Resending. A reliable message is resent when the packet that carried its
 * latest copy is found lost: a packet sent 3 or more after it was
 * acknowledged, or a later one was and 9/8 of the round trip (the larger of
 * the smoothed and the latest) passed since it went. The timer makes it due
 * as well when no acknowledgement came a resend timeout after its last
 * sending: the smoothed round trip plus four times its variation, held
 * between resend_min_ms and resend_max_ms, and twice initial_rtt_ms before
 * the first sample; while nothing at all is acknowledged it waits at least
 * as long as that silence has lasted, so that resends into a dead link
 * back off, each about twice the one before. A resent message goes once
 * more in each of the next resend_copies flushes (1 by default) while
 * unacknowledged, so that a lost resend costs a tick and not another
 * timeout. The round trip is the object's own, measured from the flush that
 * sent a payload to the arrival time given to the receive that
 * acknowledged it.
 *
 * Low latency. With redundant_copies n above 0, each reliable message is
 * sent again in each of the next n flushes (after the channel's resends and
 * new messages, while the payload has room and the budget allows) until it
 * is acknowledged, so that the first copy to arrive ends the wait instead
 * of a resend a round trip later. Copies, of resends too, are counted in
 * ORRIM_MESSAGES_COUNTER_REPEATED. They cost wire bytes: docs/GUIDE.md has
 * the figures of the low-latency setting, redundant_copies 3.
 *
 * The link. The object gives the link up when the peer acknowledged none
 * of its last link_lost_packets payloads, or none of anything for
 * link_lost_ms while reliable messages wait for their acknowledgement:
 * long before the 16-bit packet sequence could come round on a peer that
 * heard nothing, which would make it take new packets for old ones. It
 * logs one ORRIM_LOG_LEVEL_ERROR message, counts ORRIM_MESSAGES_OBJECT_LINK_LOST
 * and from then on sends nothing, refuses sends with
 * ORRIM_MESSAGES_ERROR_LINK_LOST, refuses every datagram (0), and so
 * reports no message acknowledged that the peer may not have delivered.
 * A lost link is final: destroy the object, and start a new session with
 * a new one on both sides.
 *
 * Large messages. A reliable message longer than one payload (with the
 * defaults above 1019 bytes, up to the channel's max_message_bytes) is cut
 * into slices of payload_bytes less 11 bytes, each taking an id and a slot
 * of its channel's queue and window of its own, each acknowledged and
 * resent on its own, never the whole message again. The receiver puts the
 * slices that arrive in order together in one block of the message's
 * length and delivers the message once, whole, in its channel's order;
 * slices that arrive early wait in the window as early messages do. A
 * large message holds back only the later deliveries of its own channel,
 * and goes out as fast as the window and the send budget allow. Messages
 * on channels that are not reliable fit one payload.
 *
 * Notification. acked_function is called once per message, reliable or
 * not, when the first acknowledged packet that carried it is reported; it
 * names the id that orrim_messages_send returned; a sliced message is
 * reported once, when the last of its slices is acknowledged. A message
 * whose packets
 * were all lost is never reported (for an unreliable one that means it was
 * lost, or its acknowledgement was).
 *
 * Callbacks. They run synchronously inside the call that triggers them:
 * receive_function and acked_function inside orrim_messages_receive_packet,
 * the endpoint's transmit_packet_function inside orrim_messages_flush. From
 * inside any of them the program may call, on the same object,
 * orrim_messages_send, orrim_messages_update, orrim_messages_flush (from
 * inside the transmit function it only stores the time), every query and
 * orrim_messages_destroy, which then takes effect when the outermost call
 * into the object returns (no callback fires after it). A nested
 * orrim_messages_receive_packet is refused with an error message, changes
 * nothing and returns 0: keep the datagram and give it to the object
 * afterwards.
 *
 * Conventions are those of orrim.h: yes/no results are 1 or 0, time is in
 * seconds, lengths are ints in bytes. Sends return ORRIM_MESSAGES_OK or a
 * negative ORRIM_MESSAGES_ERROR_ code. The object takes no lock: one thread
 * at a time. The library's version is the core's (ORRIM_VERSION_*); the two
 * are released together. Memory per object is in docs/TUNING.md, the wire
 * format of the payload in docs/WIRE.md.
 *
 * Sections: the API (constants, the object, counters and queries); building
 * blocks (the callbacks); record layouts (the configuration).
 */

#ifndef ORRIM_MESSAGES_H
#define ORRIM_MESSAGES_H

#include <orrim.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Constants
 * --------------------------------------------------------------------- */

/* Most channels per object; the wire format has room for 32. */
#define ORRIM_MESSAGES_MAX_CHANNELS 32

/* Most bytes a message's header takes on the wire (head, id, length). */
#define ORRIM_MESSAGES_MAX_HEADER_BYTES 5

/* The largest reliable message a channel may be configured to take, and
 * the default of reliable channels: a message longer than one payload
 * travels in slices, each acknowledged and resent on its own. */
#define ORRIM_MESSAGES_MAX_MESSAGE_BYTES 16777216       /* 16 MiB */
#define ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES 262144 /* 256 KiB */

/* Channel kinds. */
#define ORRIM_MESSAGES_RELIABLE_ORDERED 0
#define ORRIM_MESSAGES_UNRELIABLE 1
#define ORRIM_MESSAGES_UNRELIABLE_SEQUENCED 2

/* Results of orrim_messages_send. Each refusal changes no queue, uses no
 * id, logs one ORRIM_LOG_LEVEL_ERROR message and raises a counter: the
 * channel's matching one for the first three, the object's OUT_OF_MEMORY
 * for NO_MEMORY. orrim_messages_error_name names them. */
#define ORRIM_MESSAGES_OK 0
#define ORRIM_MESSAGES_ERROR_QUEUE_FULL (-1)  /* max_queued_messages reached */
#define ORRIM_MESSAGES_ERROR_QUEUE_BYTES (-2) /* the queue's bytes would pass max_queued_bytes */
#define ORRIM_MESSAGES_ERROR_TOO_LARGE                     \
    (-3) /* above the channel's largest message: can never \
            be sent (orrim_messages_channel_max_message_bytes) */
#define ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL (-4) /* channel outside 0 to num_channels - 1 */
#define ORRIM_MESSAGES_ERROR_INVALID (-5)         /* negative length, or null data with bytes */
#define ORRIM_MESSAGES_ERROR_DESTROYED (-6) /* sent after a deferred destroy, from a callback */
#define ORRIM_MESSAGES_ERROR_NO_MEMORY (-7) /* the allocator refused the queue room to grow */
#define ORRIM_MESSAGES_ERROR_LINK_LOST (-8) /* the link is lost (orrim_messages_link_lost) */

/* ------------------------------------------------------------------------
 * The object
 * --------------------------------------------------------------------- */

/* One peer's message channels and the endpoint that carries them. Opaque. */
typedef struct orrim_messages_t orrim_messages_t;

/* The object's settings and one channel's; laid out under "Record layouts". */
typedef struct orrim_messages_config_t orrim_messages_config_t;
typedef struct orrim_messages_channel_config_t orrim_messages_channel_config_t;

/* Fills *config, a record of struct_bytes bytes (the sizeof of the header
 * the program was compiled with; see "Growth" with the record): sets those
 * bytes to 0, then struct_bytes and the defaults of the fields they hold:
 * payload_bytes 0 (the endpoint's fragment_threshold),
 * max_messages_per_packet 32, initial_rtt_ms 100, resend_min_ms 20,
 * resend_max_ms 500, send_rate_bytes_per_second 262144 (256 KiB/s, 2.1
 * Mbit/s: a game's 60 to 100 payloads a second of 1 KB, with room to
 * resend a fifth of them and to catch up after a stall, and little enough
 * that one peer cannot flood a home uplink), send_burst_bytes 131072 (a
 * 64 KiB message and its resends at once), immediate_acks 0,
 * redundant_copies 0, resend_copies 1, link_lost_ms 30000,
 * link_lost_packets 8192, statistics_interval_ms 0, num_channels 2 with
 * channel 0 reliable-ordered and channel 1 unreliable, and every channel
 * max_queued_messages 1024, max_queued_bytes 262144, max_message_bytes 0,
 * window 128. Nothing past struct_bytes is written. Returns 1; 0 when
 * config is null (ignored), or, with an ORRIM_LOG_LEVEL_ERROR message and
 * nothing written, when struct_bytes is below the first version's size.
 * Bindings from other languages call it with their record's size. */
ORRIM_API int orrim_messages_default_config_sized(orrim_messages_config_t *config,
                                                  uint64_t struct_bytes);

/* orrim_messages_default_config_sized for the record of the first release
 * (1.0.0), whose size this function keeps when the record grows: programs
 * built before the macro below existed call it. A null config is ignored. */
ORRIM_API void orrim_messages_default_config(orrim_messages_config_t *config);

/* What programs call: the sized function with the size of the record they
 * were compiled with, so that a newer library never writes past it. */
#define orrim_messages_default_config(config) \
    ((void)orrim_messages_default_config_sized((config), sizeof *(config)))

/* Creates an object and its endpoint at `time` (s). The endpoint is made
 * from a copy of *endpoint_config whose context and packet callbacks are the
 * object's: the object calls the configured transmit_packet_function with
 * the configured context and id; process_packet_function is not used. All
 * memory comes from the endpoint configuration's allocator: at creation the
 * endpoint's blocks, then the object's record, its payload buffer and its
 * table of sent packets; afterwards the blocks that grow with what it
 * holds (each channel's queue and receive window, the references of the
 * messages in flight) up to what the settings bound, and one block per
 * payload whose reliable messages wait for in-order delivery
 * (docs/TUNING.md gives the formulas).
 *
 * Returns null, with one ORRIM_LOG_LEVEL_ERROR message naming the field and
 * nothing left allocated, when a configuration is null, struct_bytes is
 * below the first version's size, there is no transmit function,
 * ack_buffer_size is below 33, a setting is outside its range
 * (payload_bytes negative, above max_packet_size or needing more than
 * max_fragments fragments; max_messages_per_packet below 1 or times
 * sent_packets_buffer_size above 32768; initial_rtt_ms or resend_min_ms
 * not above 0, resend_min_ms above resend_max_ms; send_rate_bytes_per_second
 * negative, send_burst_bytes below 1, immediate_acks not 0 or 1;
 * redundant_copies or resend_copies outside 0 to 16; link_lost_ms negative
 * or not a number, link_lost_packets outside 1 to 16384;
 * statistics_interval_ms negative or not a number; num_channels; a
 * channel's kind, max_queued_messages outside 1 to 16384, max_queued_bytes
 * below 1, max_message_bytes negative, not fitting in one payload with its
 * header on a channel that is not reliable, and on a reliable one above
 * ORRIM_MESSAGES_MAX_MESSAGE_BYTES or needing more than 16384 slices;
 * window outside 1 to 16384), the endpoint refuses its configuration (the
 * endpoint's own message), or an allocation fails. */
ORRIM_API orrim_messages_t *orrim_messages_create(const orrim_config_t *endpoint_config,
                                                  const orrim_messages_config_t *config,
                                                  double time);

/* Destroys the object, its endpoint and every message it holds; reports no
 * message. Called from inside one of the object's callbacks, it takes
 * effect when the outermost call into the object returns. A null object is
 * ignored. */
ORRIM_API void orrim_messages_destroy(orrim_messages_t *messages);

/* Queues a copy of `bytes` bytes (0 or more) at `data` on `channel` and
 * stores its id in *id (when id is not null). Ids are unique within the
 * object: the channel in the top 8 bits, the message's number on its
 * channel (from 0, counting accepted sends only) below. Returns
 * ORRIM_MESSAGES_OK, or one of the ORRIM_MESSAGES_ERROR_ codes with nothing
 * queued and *id untouched: TOO_LARGE for a message above the channel's
 * largest (one that could never be sent), QUEUE_FULL and QUEUE_BYTES for
 * one that the queue cannot take now. Calls no callback; sends nothing
 * until the next orrim_messages_flush. */
ORRIM_API int orrim_messages_send(orrim_messages_t *messages, int channel, const uint8_t *data,
                                  int bytes, uint64_t *id);

/* Takes one datagram from the peer, which arrived at `time` (s), through the
 * endpoint. Returns 1 when its payload was accepted, else 0. The payload is
 * checked whole before anything in it is delivered: a payload longer than
 * payload_bytes, with any malformed message (cut short, a length past the
 * end, an id field that does not match the channel's kind, longer than the
 * channel's max_message_bytes, a slice without an id or on a channel that
 * is not reliable, a first slice of a message longer than max_message_bytes
 * or of none), a message
 * on an unknown channel, a reliable id at or past the channel's window, or
 * more than max_messages_per_packet messages is refused whole (the endpoint
 * does not acknowledge it), logged at ORRIM_LOG_LEVEL_DEBUG and counted. So
 * is a payload whose out-of-order messages cannot get a block. The messages
 * of an accepted payload are delivered in payload order (reliable ones as
 * soon as they are next in order on their channel; duplicates and older
 * sequenced messages are counted and dropped), then the acknowledgements
 * its header carried are reported. The datagram is only read. A datagram
 * the endpoint turns away (stale, a duplicate, unreadable, a fragment of
 * a payload not yet whole) returns 0 too. Refused with an error message,
 * no change and 0 when called from inside one of the object's callbacks. */
ORRIM_API int orrim_messages_receive_packet(orrim_messages_t *messages, const uint8_t *data,
                                            int bytes, double time);

/* The start of a tick: stores the time (s), gives it to the endpoint and
 * updates the endpoint's statistics (orrim_endpoint_update), or, while
 * less than statistics_interval_ms passed since their last update, gives
 * it the time alone (orrim_endpoint_set_time), which costs a fraction of
 * the update: a server of thousands of objects ticking at 60 Hz spends
 * most of its time on statistics otherwise. Also finds the packets lost
 * from their acknowledgements' timing. Sends nothing. */
ORRIM_API void orrim_messages_update(orrim_messages_t *messages, double time);

/* The end of a tick: stores the time (s), builds the tick's payload (see
 * the introduction) and sends it, calling the transmit function once per
 * datagram. From inside the transmit function a nested flush only stores
 * the time. */
ORRIM_API void orrim_messages_flush(orrim_messages_t *messages, double time);

/* 1 once the object gave the link up (see the introduction), else 0. */
ORRIM_API int orrim_messages_link_lost(orrim_messages_t *messages);

/* The object's endpoint, for its statistics, counters and acks queries.
 * Do not send, receive, clear its acks, reset or destroy it: the object
 * does. The pointer lives as long as the object. */
ORRIM_API orrim_endpoint_t *orrim_messages_endpoint(orrim_messages_t *messages);

/* ------------------------------------------------------------------------
 * Counters and queries
 * --------------------------------------------------------------------- */

/* Indexes of the array that orrim_messages_channel_counters returns. */
enum {
    ORRIM_MESSAGES_COUNTER_SENT = 0,                  /* messages sent the first time */
    ORRIM_MESSAGES_COUNTER_RESENT = 1,                /* reliable messages sent again */
    ORRIM_MESSAGES_COUNTER_DELIVERED = 2,             /* messages handed to receive_function */
    ORRIM_MESSAGES_COUNTER_ACKED = 3,                 /* messages reported acknowledged */
    ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL = 4,    /* sends refused: messages or bytes */
    ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE = 5,     /* sends refused: above max_message_bytes */
    ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE = 6,     /* received again, or older when sequenced */
    ORRIM_MESSAGES_COUNTER_DROPPED_OUT_OF_WINDOW = 7, /* reliable ids past the window */
    ORRIM_MESSAGES_COUNTER_DROPPED_INVALID = 8,       /* malformed messages on this channel */
    ORRIM_MESSAGES_COUNTER_REPEATED = 9               /* reliable: redundant and resend copies */
};
#define ORRIM_MESSAGES_COUNTER_COUNT 10

/* Indexes of the array that orrim_messages_counters returns. */
enum {
    ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT = 0,     /* payloads handed to the endpoint */
    ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED = 1, /* payloads from the peer accepted */
    ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED = 2,  /* payloads refused whole, for any reason */
    ORRIM_MESSAGES_OBJECT_UNKNOWN_CHANNEL = 3,   /* received messages on no configured channel */
    ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY = 4,     /* blocks the allocator refused (see below) */
    ORRIM_MESSAGES_OBJECT_PACKETS_LOST = 5,      /* payloads found lost from the acknowledgements */
    ORRIM_MESSAGES_OBJECT_BUDGET_LIMITED = 6,    /* flushes that left due messages to the budget */
    ORRIM_MESSAGES_OBJECT_ACKS_AT_ONCE = 7,      /* payloads sent from a receive, to acknowledge */
    ORRIM_MESSAGES_OBJECT_LINK_LOST = 8          /* 1 once the link is lost */
};
#define ORRIM_MESSAGES_OBJECT_COUNTER_COUNT 9

/* The ORRIM_MESSAGES_COUNTER_COUNT counters of `channel`, or null for a
 * channel outside 0 to num_channels - 1. The pointer lives as long as the
 * object. */
ORRIM_API const uint64_t *orrim_messages_channel_counters(orrim_messages_t *messages, int channel);

/* The ORRIM_MESSAGES_OBJECT_COUNTER_COUNT counters of the object.
 * OUT_OF_MEMORY counts each refusal of the allocator: a send refused with
 * ORRIM_MESSAGES_ERROR_NO_MEMORY, a payload refused for want of a block
 * for its held messages or of room to hold them, and a payload that went
 * with fewer messages than it could carry because the table of sent
 * messages could not grow. */
ORRIM_API const uint64_t *orrim_messages_counters(orrim_messages_t *messages);

/* Messages the channel holds: queued and, when reliable, sent but not yet
 * acknowledged (acknowledged ones behind an older unacknowledged one
 * included). 0 for an unknown channel. */
ORRIM_API int orrim_messages_channel_queue_depth(orrim_messages_t *messages, int channel);

/* Bytes of those messages. 0 for an unknown channel. */
ORRIM_API int orrim_messages_channel_queue_bytes(orrim_messages_t *messages, int channel);

/* s: the time since the oldest message the channel holds was queued
 * (reliable: the oldest unacknowledged), by the last time given to create
 * or to any call that takes one; 0 when it holds none or the channel is
 * unknown. */
ORRIM_API double orrim_messages_channel_oldest_age(orrim_messages_t *messages, int channel);

/* Reliable messages received out of order and held for in-order delivery
 * on `channel`; 0 for other kinds or an unknown channel. */
ORRIM_API int orrim_messages_channel_held(orrim_messages_t *messages, int channel);

/* The object's view of the link, as orrim_messages_get_stats fills it. */
typedef struct orrim_messages_stats_t {
    float rtt_ms;            /* ms: smoothed round trip of the acks as they arrive;
                                initial_rtt_ms before the first sample */
    float rtt_variation_ms;  /* ms: its mean deviation */
    float latest_rtt_ms;     /* ms: the last sample; 0 before the first */
    float resend_timeout_ms; /* ms: what the resend timer waits now */
    float budget_bytes;      /* bytes the send budget allows now; below 0 while owed */
} orrim_messages_stats_t;

/* Fills *stats. The round trip is measured by the object itself, from the
 * time each payload was flushed to the arrival time given to the receive
 * that acknowledged it, and so is not the endpoint's rtt, which the
 * endpoint takes from the time of its last update. */
ORRIM_API void orrim_messages_get_stats(orrim_messages_t *messages, orrim_messages_stats_t *stats);

/* Bytes of the largest message `channel` takes (its resolved
 * max_message_bytes); -1 for an unknown channel. */
ORRIM_API int orrim_messages_channel_max_message_bytes(orrim_messages_t *messages, int channel);

/* The name of a result of orrim_messages_send, "ORRIM_MESSAGES_OK" or
 * "ORRIM_MESSAGES_ERROR_QUEUE_FULL" for example, as its macro is spelled;
 * "unknown result" for any other value. The string is static. */
ORRIM_API const char *orrim_messages_error_name(int result);

/* ------------------------------------------------------------------------
 * Building blocks: the callbacks
 * --------------------------------------------------------------------- */

/* The id a delivered message carries on no channel that numbers its
 * messages: an unreliable message has no id on the wire. */
#define ORRIM_MESSAGES_NO_ID UINT64_MAX

/* Takes one delivered message: context, the channel, the message's id (the
 * one orrim_messages_send gave it on the peer, for reliable and sequenced
 * channels; ORRIM_MESSAGES_NO_ID on unreliable ones), the message's bytes
 * and length. The bytes point into the received datagram or a block the
 * object holds and are valid only during the call. Fires inside
 * orrim_messages_receive_packet, in delivery order; what it may call on its
 * own object is in the introduction (send, update, flush, queries and a
 * deferred destroy; no nested receive). */
typedef void (*orrim_messages_receive_function_t)(void *context, int channel, uint64_t id,
                                                  const uint8_t *data, int bytes);

/* Reports that the peer accepted a packet carrying the message that
 * orrim_messages_send numbered `id`, on `channel`. Each id is reported at
 * most once. Fires inside orrim_messages_receive_packet, after the payload's
 * messages were delivered; it may call what receive_function may. */
typedef void (*orrim_messages_acked_function_t)(void *context, int channel, uint64_t id);

/* ------------------------------------------------------------------------
 * Record layouts
 * --------------------------------------------------------------------- */

/* One channel's settings. Both peers configure the same channels. */
struct orrim_messages_channel_config_t {
    int kind;                /* ORRIM_MESSAGES_RELIABLE_ORDERED (default), ... */
    int max_queued_messages; /* messages (a slice counts as one) queued or unacknowledged,
                                1 to 16384; 1024 */
    int max_queued_bytes;    /* bytes of those messages; 262144 */
    int max_message_bytes;   /* bytes; 0 (default): reliable channels
                                ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES (in slices), the
                                others the payload budget less the largest header */
    int window;              /* reliable: messages past the oldest unacknowledged that may be
                                in flight, and that the receiver holds; 1 to 16384; 128 */
};

/* The object's settings. Fill it with orrim_messages_default_config, change
 * what you need, and pass it to orrim_messages_create, which copies it.
 * Both peers use the same payload_bytes, max_messages_per_packet and
 * channels.
 *
 * Growth: struct_bytes holds sizeof(orrim_messages_config_t) of the header
 * the program was compiled with. Later versions add fields only at the end
 * and never change the meaning of a field; the library reads and writes
 * only the first struct_bytes bytes and gives every field beyond them its
 * default, so a program built against this header keeps working with a
 * newer library. A longer record from a newer header is accepted, and the
 * fields this version does not know are ignored. */
struct orrim_messages_config_t {
    uint64_t struct_bytes; /* set by orrim_messages_default_config; do not change */
    void *context;         /* first argument of receive_function and acked_function */
    orrim_messages_receive_function_t receive_function; /* null: messages are discarded */
    orrim_messages_acked_function_t acked_function;     /* null: no notification */
    int payload_bytes;              /* bytes per payload; 0 (default): fragment_threshold */
    int max_messages_per_packet;    /* messages per payload, sent and accepted; 32 */
    float initial_rtt_ms;           /* ms: the round trip assumed before the first sample; 100 */
    float resend_min_ms;            /* ms: shortest resend timeout; 20, about a tick */
    float resend_max_ms;            /* ms: longest resend timeout; 500 */
    int send_rate_bytes_per_second; /* the budget's rate; 0: no budget; 262144 */
    int send_burst_bytes;           /* the most the budget holds; 32768 */
    int immediate_acks;             /* 1: answer a reliable message at once; 0 */
    int redundant_copies;           /* reliable: copies in the next flushes; 0; 3: low latency */
    int resend_copies;              /* reliable: copies after each resend, 0 to 16; 1 */
    float link_lost_ms;             /* ms: no ack while reliable ones wait; 0: never; 30000 */
    int link_lost_packets;          /* payloads in a row with no ack, 1 to 16384; 8192 */
    int num_channels;               /* 1 to ORRIM_MESSAGES_MAX_CHANNELS; 2 */
    orrim_messages_channel_config_t channels[ORRIM_MESSAGES_MAX_CHANNELS];
    float statistics_interval_ms; /* ms: least time between two updates of the endpoint's
                                     statistics; 0 (default): every orrim_messages_update */
};

#ifdef __cplusplus
}
#endif

#endif /* ORRIM_MESSAGES_H */
