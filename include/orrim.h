/*
 * orrim - packet acknowledgement, link statistics and fragmentation for
 * connectionless datagram transports that the caller owns.
 *
 * orrim never opens a socket and never reads a clock. The caller creates one
 * endpoint per peer and drives it:
 *
 *     orrim_config_t config;
 *     orrim_default_config(&config);
 *     config.transmit_packet_function = my_transmit;   (send one datagram)
 *     config.process_packet_function = my_process;     (take one payload)
 *     orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, now);
 *
 *     each tick, in this order:
 *         orrim_endpoint_update(endpoint, now);
 *         for each datagram the socket holds:
 *             orrim_endpoint_receive_packet(endpoint, datagram, datagram_bytes);
 *         acks = orrim_endpoint_get_acks(endpoint, &num_acks);
 *         ... match acks against the sequences your sends took ...
 *         orrim_endpoint_clear_acks(endpoint);
 *         orrim_endpoint_send_packet(endpoint, payload, payload_bytes);
 *
 *     orrim_endpoint_destroy(endpoint);
 *
 * Update first, because sends and RTT samples are stamped with the time of
 * the last update; receive everything before sending, so that this tick's
 * header acknowledges all that has arrived; clear the acks every tick, since
 * a full list drops acknowledgements.
 *
 * Every payload gets a 16-bit sequence number and a 4 to 9 byte header that
 * carries what the sender has received from its peer; payloads above
 * fragment_threshold travel as fragments and are reassembled on the other
 * side. Nothing is ever resent: the endpoint reports which of its packets
 * were acknowledged, and what to resend is the caller's decision.
 *
 * Conventions. Yes/no results are 1 or 0; header readers return a length
 * or -1; a refused insert or failed lookup is a null pointer. Endpoint
 * operations return no error codes: each rejected packet is logged through
 * orrim_printf and, for most reasons, counted in the endpoint's counters.
 * Time is a double in seconds, RTT and jitter are floats in milliseconds,
 * packet loss a float in percent, bandwidth a float in kilobits (1000 bits)
 * per second. The library takes no lock and starts no thread: one endpoint
 * is used by one thread at a time, and callbacks run synchronously inside
 * the call that triggers them.
 *
 * Calls from inside a callback. Both callbacks may call their own endpoint:
 * send, receive, update, the acks and the queries work as anywhere (a
 * process callback may drain the socket into the endpoint, or answer); a
 * reset takes effect at once and the operation that called back stops when
 * the callback returns, counting and recording nothing more; a destroy is
 * carried out when that operation returns, and the endpoint must not be
 * touched after it. The packet callbacks below say what this means for each.
 *
 * Every endpoint function but orrim_endpoint_destroy needs a valid, non-null
 * endpoint, one that orrim_endpoint_create returned and that is not yet
 * destroyed; destroy ignores a null endpoint, and create refuses a null
 * configuration with an error message.
 *
 * How this header reads. First the version and the calling order's
 * functions: the endpoint, its configuration and counters, then the
 * library frame (logging, the assertion hook, allocation). Then the
 * building blocks the endpoint is made of, exported for callers that build
 * their own tables and messages: sequence numbers and sequence buffers,
 * byte stream primitives, packet and fragment headers, reassembly entries.
 * Last, the record layouts: every record is declared early by name and
 * laid out in the closing section, the private state of an endpoint last
 * of all.
 */

#ifndef ORRIM_H
#define ORRIM_H

#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------------
 * Version and export macros
 * --------------------------------------------------------------------- */

#define ORRIM_VERSION_MAJOR 1
#define ORRIM_VERSION_MINOR 0
#define ORRIM_VERSION_PATCH 0
#define ORRIM_VERSION_STRING "1.0.0"
/* The version as one number: major * 10000 + minor * 100 + patch (10000 for
 * 1.0.0), so that versions compare as integers. */
#define ORRIM_VERSION_NUMBER \
    (ORRIM_VERSION_MAJOR * 10000 + ORRIM_VERSION_MINOR * 100 + ORRIM_VERSION_PATCH)

#if defined(ORRIM_BUILDING_LIBRARY) && defined(__GNUC__)
#define ORRIM_API __attribute__((visibility("default")))
#else
#define ORRIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns ORRIM_VERSION_NUMBER as the loaded library was built with it:
 * major * 10000 + minor * 100 + patch. The loaded library may be another
 * version than the header a program was compiled with: compare the two to
 * tell which library a program runs with. */
ORRIM_API int orrim_version_number(void);

/* Returns ORRIM_VERSION_STRING as the loaded library was built with it,
 * "major.minor.patch" ("1.0.0"): a static string, never null, never to be
 * freed. */
ORRIM_API const char *orrim_version_string(void);

/* ------------------------------------------------------------------------
 * Records
 *
 * Declared here by name and laid out in the closing section, "Record
 * layouts", so that the functions can be read before the fields.
 * --------------------------------------------------------------------- */

typedef struct orrim_config_t orrim_config_t;
typedef struct orrim_endpoint_t orrim_endpoint_t;
typedef struct orrim_sequence_buffer_t orrim_sequence_buffer_t;
typedef struct orrim_sent_packet_data_t orrim_sent_packet_data_t;
typedef struct orrim_received_packet_data_t orrim_received_packet_data_t;
typedef struct orrim_fragment_reassembly_data_t orrim_fragment_reassembly_data_t;

/* ------------------------------------------------------------------------
 * Endpoint
 *
 * Create one endpoint per peer, drive it every tick (update, receive,
 * acks, send), read its statistics and counters, destroy it. Every
 * function below that takes an endpoint needs a non-null one, but
 * orrim_endpoint_destroy, which ignores null.
 * --------------------------------------------------------------------- */

/* Creates an endpoint from a copy of *config, its time set to `time`.
 * Makes thirteen allocations, all through the configured allocator (the
 * record, acks, three blocks per sequence buffer, the RTT history, the
 * scratch buffer); none afterwards except reassembly blocks. The acks array
 * is allocated for at least one entry, so that no allocation asks for 0
 * bytes.
 *
 * Returns null, with one ORRIM_LOG_LEVEL_ERROR message naming the field and
 * nothing allocated, when config is null or breaks a limit the library
 * relies on: name with no NUL in its 256 bytes; fragment_size,
 * rtt_history_size or a buffer size below 1; ack_buffer_size below 0;
 * sent_packets_buffer_size or received_packets_buffer_size of 32768 or more;
 * packet_overhead_bytes, max_packet_size or fragment_threshold below 0;
 * max_packet_size, fragment_size and the largest reassembled packet so
 * large that a datagram length, an allocation or an entry's packet_bytes
 * would overflow. Also null, with the error "[name] invalid time: nan is not
 * finite" and nothing allocated, when time is a NaN or an infinity. When an
 * allocation fails, all that was taken is released and null is returned.
 *
 * Null packet callbacks are accepted: such an endpoint refuses to send (or
 * to receive) with an error message and changes nothing. */
ORRIM_API orrim_endpoint_t *orrim_endpoint_create(const orrim_config_t *config, double time);

/* Frees every reassembly block, then all the endpoint's blocks, the record
 * last. A null endpoint is ignored. Called from inside one of the endpoint's
 * callbacks, it marks the endpoint and returns: the operation that called
 * back stops, and the blocks are freed when it returns. Either way the
 * endpoint must not be used after this call. */
ORRIM_API void orrim_endpoint_destroy(orrim_endpoint_t *endpoint);

/* Stores the time and recomputes RTT min/max/avg and jitter from the RTT
 * history, packet loss from the older half of the sent-packets window and
 * the three bandwidths. A time that is not finite (NaN, an infinity) is
 * refused with the error "[name] invalid time: inf is not finite" and
 * changes nothing; any finite time is taken, also one that goes backwards.
 * RTT samples that such times make negative stay in the history but are
 * skipped like empty slots, and a sample too large for a float is stored
 * as an empty slot; the smoothed rtt takes neither kind.
 *
 * The update reads what changed since the last one, not every table: the
 * endpoint keeps running totals as packets are sent, received and
 * acknowledged, so that an update after a tick's traffic reads a few cache
 * lines. Packet loss and the bandwidths are exactly those of a full pass
 * over the windows. The RTT average and the two figures taken from it are
 * computed from exact fixed-point sums (1/4096 ms per sample, rounded down)
 * rather than from float sums, and so stand within 1/4096 ms of the exact
 * figures plus a float's rounding, the average never below rtt_min;
 * samples of 2^18 ms (262 s) or more send the RTT figures back to a float
 * pass, in a fixed order, whose sums are taken again in double precision
 * where a float's overflow, so that finite samples give finite figures.
 * Every figure is the same to the bit on every processor and build. */
ORRIM_API void orrim_endpoint_update(orrim_endpoint_t *endpoint, double time);

/* Stores the time (s) that the following sends and receives stamp, as the
 * first step of orrim_endpoint_update does (refusing the same times, with
 * the same messages), and computes no statistic: for a caller that ticks
 * more often than it wants fresh statistics, as a server of thousands of
 * endpoints does. */
ORRIM_API void orrim_endpoint_set_time(orrim_endpoint_t *endpoint, double time);

/* Takes one datagram from the peer: reassembles fragments, drops stale and
 * duplicate packets, offers new payloads to the process callback and, once
 * accepted, records them and takes the acknowledgements their headers carry.
 * A datagram of 0 bytes (or a negative length) reads no byte and is counted
 * as received, then invalid. Refused with an error message and no change at
 * all when the endpoint has no process callback. The datagram is only read. */
ORRIM_API void orrim_endpoint_receive_packet(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                                             int packet_bytes);

/* Sends one payload of packet_bytes (0 or more) bytes, copied before return:
 * as one datagram up to fragment_threshold bytes, else as fragments of
 * fragment_size bytes, calling the transmit callback once per datagram.
 * The sequence used is orrim_endpoint_next_packet_sequence() before the call.
 * Refused, with an error message, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND
 * and no sequence used, when larger than max_packet_size or when it would
 * need more than 256 fragments. Refused with an error message and no change
 * at all when packet_bytes is negative or the endpoint has no transmit
 * callback. */
ORRIM_API void orrim_endpoint_send_packet(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                                          int packet_bytes);

/* The sequence the next accepted send takes. */
ORRIM_API uint16_t orrim_endpoint_next_packet_sequence(orrim_endpoint_t *endpoint);

/* Stores the number of acknowledged sequences in *num_acks and returns the
 * array, in order of acknowledgement (within one packet newest first). The
 * pointer lives as long as the endpoint. */
ORRIM_API uint16_t *orrim_endpoint_get_acks(orrim_endpoint_t *endpoint, int *num_acks);

/* Empties the acks list (num_acks 0); the array keeps its old entries. */
ORRIM_API void orrim_endpoint_clear_acks(orrim_endpoint_t *endpoint);

/* Statistics, read as they stand: rtt changes when acknowledgements arrive,
 * the others in orrim_endpoint_update. */
ORRIM_API float orrim_endpoint_rtt(orrim_endpoint_t *endpoint);                      /* ms */
ORRIM_API float orrim_endpoint_rtt_min(orrim_endpoint_t *endpoint);                  /* ms */
ORRIM_API float orrim_endpoint_rtt_max(orrim_endpoint_t *endpoint);                  /* ms */
ORRIM_API float orrim_endpoint_rtt_avg(orrim_endpoint_t *endpoint);                  /* ms */
ORRIM_API float orrim_endpoint_jitter_avg_vs_min_rtt(orrim_endpoint_t *endpoint);    /* ms */
ORRIM_API float orrim_endpoint_jitter_max_vs_min_rtt(orrim_endpoint_t *endpoint);    /* ms */
ORRIM_API float orrim_endpoint_jitter_stddev_vs_avg_rtt(orrim_endpoint_t *endpoint); /* ms */
ORRIM_API float orrim_endpoint_packet_loss(orrim_endpoint_t *endpoint);              /* % */

/* Stores the sent, received and acknowledged bandwidth (kbps), in that
 * order, as the last update computed them. The bytes of each window are
 * summed in 64 bits, so that no window of large payloads wraps the sum. */
ORRIM_API void orrim_endpoint_bandwidth(orrim_endpoint_t *endpoint, float *sent_bandwidth_kbps,
                                        float *received_bandwidth_kbps,
                                        float *acked_bandwidth_kbps);

/* The ORRIM_COUNTER_COUNT counters, indexed by ORRIM_COUNTER_...; the pointer
 * lives as long as the endpoint. */
ORRIM_API const uint64_t *orrim_endpoint_counters(orrim_endpoint_t *endpoint);

/* Returns the endpoint to a fresh state for traffic: sequence 0, no acks,
 * counters 0, reassembly blocks freed, the three buffers emptied. Keeps the
 * configuration, time, rtt, the statistics and the RTT history. Allocates
 * nothing. Called from inside one of the endpoint's callbacks, it takes
 * effect at once, and the send or receive that called back stops when the
 * callback returns, so that nothing of it is counted or recorded after the
 * reset. */
ORRIM_API void orrim_endpoint_reset(orrim_endpoint_t *endpoint);

/* Passes `pointer` to the endpoint's free function with its context. */
ORRIM_API void orrim_endpoint_free_packet(orrim_endpoint_t *endpoint, void *pointer);

/* For a caller who wrote into the endpoint's sent-packets or received-
 * packets buffer or its RTT history itself (a test, a tool replaying a
 * capture): the next update counts every figure from the tables again,
 * rather than from the totals the endpoint keeps. Never needed otherwise. */
ORRIM_API void orrim_endpoint_tables_changed(orrim_endpoint_t *endpoint);

/* ------------------------------------------------------------------------
 * Configuration and counters
 * --------------------------------------------------------------------- */

/* Sends one datagram to the peer: context, id, the packet's sequence (the
 * same for every fragment of a packet), the datagram's bytes and length.
 * The bytes live in the endpoint's scratch buffer and are valid only during
 * the call: send or copy them before returning.
 *
 * It may call its own endpoint. A send builds its datagram in the same
 * scratch buffer, so hand these bytes on before sending; a fragmented send
 * in flight goes on with its next fragment afterwards. A receive is made in
 * full. After a reset the send in flight stops: it counts nothing more and
 * transmits no further fragment. After a destroy it stops too, and the
 * endpoint is released when orrim_endpoint_send_packet returns. */
typedef void (*orrim_transmit_packet_function_t)(void *context, uint64_t id, uint16_t sequence,
                                                 const uint8_t *packet_data, int packet_bytes);

/* Takes one received payload (header removed): context, id, sequence, the
 * payload's bytes and length. Return nonzero to accept it, 0 to refuse it
 * (it is then not recorded and may be offered again). The bytes point into
 * the caller's datagram or a reassembly block and are valid only during the
 * call, whatever the call does.
 *
 * It may call its own endpoint. A send answers at once (its transmit
 * callback runs inside this one). A receive is made in full, its own
 * process callback included; when this callback returns, its packet is
 * tested again: a copy of it received meanwhile was counted as a duplicate
 * and not processed; if the packets received meanwhile have made it stale,
 * it is not recorded (a debug message says so); otherwise it is recorded.
 * Either way its acknowledgements are then taken. After a reset the packet
 * is dropped: neither recorded nor its acknowledgements taken. After a
 * destroy the endpoint is released when the receive that called this
 * returns. */
typedef int (*orrim_process_packet_function_t)(void *context, uint64_t id, uint16_t sequence,
                                               const uint8_t *packet_data, int packet_bytes);

/* Length of orrim_config_t's name, terminating NUL included. */
#define ORRIM_MAX_NAME_BYTES 256

/* Sets every byte of *config to 0, then the defaults: name "endpoint"
 * (NUL-padded), max_packet_size 16384, fragment_threshold 1024,
 * max_fragments 16, fragment_size 1024, ack_buffer_size 256,
 * sent_packets_buffer_size 256, received_packets_buffer_size 256,
 * fragment_reassembly_buffer_size 64, rtt_smoothing_factor 0.0025,
 * rtt_history_size 512, packet_loss_smoothing_factor 0.1,
 * bandwidth_smoothing_factor 0.1, packet_overhead_bytes 28. Pointers, id and
 * callbacks stay 0 or null. The record's fields, each with its unit and
 * default, are laid out under "Record layouts" below. */
ORRIM_API void orrim_default_config(orrim_config_t *config);

/* Indexes of the array that orrim_endpoint_counters returns. */
enum {
    ORRIM_COUNTER_PACKETS_SENT = 0,              /* payloads transmitted */
    ORRIM_COUNTER_PACKETS_RECEIVED = 1,          /* regular datagrams received, rejects too */
    ORRIM_COUNTER_PACKETS_ACKED = 2,             /* sent packets acknowledged for the first time */
    ORRIM_COUNTER_PACKETS_STALE = 3,             /* regular packets older than the window */
    ORRIM_COUNTER_PACKETS_INVALID = 4,           /* regular packets with an unreadable header */
    ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND = 5, /* payloads refused by send */
    ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE = 6, /* datagrams or payloads too long */
    ORRIM_COUNTER_FRAGMENTS_SENT = 7,               /* fragment datagrams transmitted */
    ORRIM_COUNTER_FRAGMENTS_RECEIVED = 8,           /* fragments accepted into reassembly */
    ORRIM_COUNTER_FRAGMENTS_INVALID = 9, /* fragments refused: header, stale, count, memory */
    ORRIM_COUNTER_PACKETS_DUPLICATE = 10 /* regular packets already received */
};
#define ORRIM_COUNTER_COUNT 11

/* ------------------------------------------------------------------------
 * Library frame: initialisation, logging, assertion hook, allocation
 * --------------------------------------------------------------------- */

/* Result of orrim_init. */
#define ORRIM_OK 1

/* Log levels. A message of level L is printed when L <= the log level. */
#define ORRIM_LOG_LEVEL_NONE 0  /* the default: the library prints nothing */
#define ORRIM_LOG_LEVEL_ERROR 1 /* errors */
#define ORRIM_LOG_LEVEL_DEBUG 3 /* the per-packet trace and routine rejections */

/* Size of the formatting buffer of orrim_printf, terminating NUL included. */
#define ORRIM_LOG_BUFFER_BYTES 4096

/* Log sink: receives every printed message as ("%s", text). Its result is
 * ignored. Not called while a log function is set. */
typedef int (*orrim_printf_function_t)(const char *format, ...);

/* Log function: the sink for callers that cannot implement a variadic
 * function (.NET, Rust and other foreign-function interfaces). Receives the
 * context it was set with, the message's level and the finished text, the
 * same NUL-terminated text a printf sink gets after "%s": at most 4095
 * characters, newline included when the message has one. The text lives
 * only during the call. While set, it takes every printed message and the
 * printf sink takes none. */
typedef void (*orrim_log_function_t)(void *context, int level, const char *text);

/* Assertion hook: the failed condition's text, the function's name, the
 * source file's name and the line number. */
typedef void (*orrim_assert_function_t)(const char *condition, const char *function,
                                        const char *file, int line);

/* Allocator: returns a block of at least `bytes` bytes, or null. The context
 * is the pointer the owner was configured with; the library never looks at
 * it. */
typedef void *(*orrim_allocate_function_t)(void *allocator_context, uint64_t bytes);

/* Deallocator for blocks of the matching allocate function. */
typedef void (*orrim_free_function_t)(void *allocator_context, void *pointer);

/* Does nothing and returns ORRIM_OK (1). No other operation depends on it. */
ORRIM_API int orrim_init(void);

/* Does nothing; endpoints and buffers are released by their own destroy. */
ORRIM_API void orrim_term(void);

/* Sets the process-wide log level; any int is accepted. Set it before
 * endpoints are in use: it is a plain variable read without a lock. */
ORRIM_API void orrim_log_level(int level);

/* Sets the process-wide log sink (the standard printf at load). A null sink
 * restores printf. While a log function is set, the sink is kept but not
 * called. */
ORRIM_API void orrim_set_printf_function(orrim_printf_function_t function);

/* Sets the process-wide log function and the context it is called with (no
 * log function at load). While one is set, every printed message goes to it
 * alone, as (context, level, text), and not to the printf sink. A null
 * function sends messages back to the printf sink, as set by
 * orrim_set_printf_function; the context is then not kept. Set it before
 * endpoints are in use: it is a plain variable read without a lock. */
ORRIM_API void orrim_set_log_function(orrim_log_function_t function, void *context);

/* Stores `function` in orrim_assert_function. A null function restores the
 * default handler. */
ORRIM_API void orrim_set_assert_function(orrim_assert_function_t function);

/* Prints a message when `level` <= the log level: formats it as vsnprintf
 * does into a 4096-byte buffer on the stack (longer text is cut to 4095
 * characters, with no marker) and hands it to the log function as
 * (context, level, text) when one is set, else to the sink as
 * ("%s", text). A disabled message costs one comparison; nothing is
 * allocated. */
ORRIM_API void orrim_printf(int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* The assertion hook. The library itself never calls it; callers may call
 * through it. At load it holds the default handler, which prints
 * "assert failed: ( %s ), function %s, file %s, line %d\n" with the standard
 * printf (whatever the log level), flushes standard output so that the line
 * survives when output is a pipe or a file, and ends the process with a
 * processor trap. */
ORRIM_API extern orrim_assert_function_t orrim_assert_function;

/* Returns malloc(bytes); the context is not used. */
ORRIM_API void *orrim_default_allocate_function(void *allocator_context, uint64_t bytes);

/* Passes the block to free; the context is not used. */
ORRIM_API void orrim_default_free_function(void *allocator_context, void *pointer);

/* Bounded string copy: zero-fills all `dest_size` bytes of `dest`, then
 * copies at most dest_size - 1 characters of `source`, stopping at its NUL.
 * The result is always NUL-terminated. The source is never read past its NUL
 * or its first dest_size - 1 bytes. A dest_size of 0 writes nothing. */
ORRIM_API void orrim_copy_string(char *dest, const char *source, uint64_t dest_size);

/* ------------------------------------------------------------------------
 * Building blocks
 *
 * What the endpoint is made of, exported for callers that build their
 * own tables and messages. An endpoint needs none of it to be used.
 * --------------------------------------------------------------------- */

/* ------------------------------------------------------------------------
 * Sequence numbers and sequence buffers
 *
 * Sequence numbers are 16-bit and wrap from 65535 to 0. s1 is newer than s2
 * when it lies 1 to 32767 steps ahead; at exactly 32768 steps the
 * numerically larger value is the newer.
 *
 * A sequence buffer is a ring of num_entries fixed-size entries, and s is
 * present when its slot holds s. In a table whose size divides 65536 (every
 * power of two up to 65536), or of 65536 entries or more, the slot of
 * sequence s is s % num_entries. Any other table numbers the sequences on
 * past each wrap, 65536 + s for the s of the next lap, and takes the slot
 * as that number % num_entries; a sequence belongs to the lap that puts it
 * within half the circle of `sequence`. So any num_entries sequences in a
 * row have slots of their own in every table, also across the wrap.
 * The buffer never interprets its entries: operations return a pointer to an
 * entry's bytes and the caller reads and writes them. No operation logs or
 * tests its arguments: the buffer must be valid, num_entries and
 * entry_stride above 0 with their product fitting in an int, and slot
 * numbers within 0 to num_entries - 1.
 * --------------------------------------------------------------------- */

/* A slot's entry_sequence word when the slot is empty. */
#define ORRIM_SEQUENCE_BUFFER_EMPTY 0xFFFFFFFFu

/* Clean-up for entries that own memory: called with an entry's bytes and the
 * buffer's own allocator context and free function. It may see an entry all
 * zero, as its last occupant left it, or as an earlier clean-up left it. */
typedef void (*orrim_cleanup_function_t)(void *entry, void *allocator_context,
                                         orrim_free_function_t free_function);

/* 1 when s1 is newer than s2, else 0. */
ORRIM_API int orrim_sequence_greater_than(uint16_t s1, uint16_t s2);

/* 1 when s1 is older than s2, else 0: orrim_sequence_greater_than(s2, s1). */
ORRIM_API int orrim_sequence_less_than(uint16_t s1, uint16_t s2);

/* Creates a buffer with every slot empty, every entry byte 0 and sequence 0.
 * Null allocate or free functions are replaced by the defaults, each on its
 * own. Makes exactly three allocations, in order: the record, the
 * entry_sequence array, the entry data. When one fails, what was obtained is
 * released and null is returned. */
ORRIM_API orrim_sequence_buffer_t *orrim_sequence_buffer_create(
    int num_entries, int entry_stride, void *allocator_context,
    orrim_allocate_function_t allocate_function, orrim_free_function_t free_function);

/* Frees entry_sequence, entry_data, then the record, through the buffer's
 * free function. Calls no clean-up: release what entries own beforehand.
 * A null buffer is ignored. */
ORRIM_API void orrim_sequence_buffer_destroy(orrim_sequence_buffer_t *buffer);

/* sequence becomes 0 and every slot empty; entry bytes are left as they are. */
ORRIM_API void orrim_sequence_buffer_reset(orrim_sequence_buffer_t *buffer);

/* Returns the entry of s, or null when s is older than the oldest sequence
 * accepted, (sequence - num_entries) mod 65536. A newer s first empties the
 * slots of every sequence from `sequence` through s and makes sequence
 * s + 1. Entry bytes are not touched: a reused slot still holds the bytes of
 * its last occupant. */
ORRIM_API void *orrim_sequence_buffer_insert(orrim_sequence_buffer_t *buffer, uint16_t sequence);

/* 1 when orrim_sequence_buffer_insert would accept s, else 0; changes
 * nothing. */
ORRIM_API int orrim_sequence_buffer_test_insert(orrim_sequence_buffer_t *buffer, uint16_t sequence);

/* When s + 1 is newer than `sequence`, empties the slots from `sequence`
 * through s and makes sequence s + 1; s itself is not inserted. Otherwise
 * does nothing. */
ORRIM_API void orrim_sequence_buffer_advance(orrim_sequence_buffer_t *buffer, uint16_t sequence);

/* Empties the slot of s, whatever sequence it holds. */
ORRIM_API void orrim_sequence_buffer_remove(orrim_sequence_buffer_t *buffer, uint16_t sequence);

/* 1 when the slot of s is empty, else 0. */
ORRIM_API int orrim_sequence_buffer_available(orrim_sequence_buffer_t *buffer, uint16_t sequence);

/* 1 when s is present (its slot holds exactly s), else 0. */
ORRIM_API int orrim_sequence_buffer_exists(orrim_sequence_buffer_t *buffer, uint16_t sequence);

/* The entry of s when s is present, else null. */
ORRIM_API void *orrim_sequence_buffer_find(orrim_sequence_buffer_t *buffer, uint16_t sequence);

/* The entry of slot `index` when that slot is live, whatever sequence it
 * holds, else null. */
ORRIM_API void *orrim_sequence_buffer_at_index(orrim_sequence_buffer_t *buffer, int index);

/* Writes ack = sequence - 1 (the newest sequence advanced to) and ack_bits,
 * whose bit k is set when sequence ack - k is present. */
ORRIM_API void orrim_sequence_buffer_generate_ack_bits(orrim_sequence_buffer_t *buffer,
                                                       uint16_t *ack, uint32_t *ack_bits);

/* Calls `cleanup_function` (when not null) for every slot of the span from
 * start_sequence to finish_sequence inclusive (values 0 to 65535; a finish
 * below the start wraps), live or empty, then empties it; a span of
 * num_entries or more passes over slots 0 to num_entries - 1 in order.
 * `sequence` is not changed. */
ORRIM_API void orrim_sequence_buffer_remove_entries(orrim_sequence_buffer_t *buffer,
                                                    int start_sequence, int finish_sequence,
                                                    orrim_cleanup_function_t cleanup_function);

/* orrim_sequence_buffer_advance with the emptied span cleaned first. With a
 * null clean-up function it is the plain advance. */
ORRIM_API void orrim_sequence_buffer_advance_with_cleanup(
    orrim_sequence_buffer_t *buffer, uint16_t sequence, orrim_cleanup_function_t cleanup_function);

/* Insert with clean-up: every sequence newer than sequence - 1 is accepted
 * (the newer test comes before the stale test), the passed-over span is
 * cleaned, and a live slot is cleaned before it is taken over, also when it
 * already holds s. Returns the entry, or null when s is stale (no call, no
 * change). With a null clean-up function a live slot is taken over without a
 * call. */
ORRIM_API void *orrim_sequence_buffer_insert_with_cleanup(
    orrim_sequence_buffer_t *buffer, uint16_t sequence, orrim_cleanup_function_t cleanup_function);

/* When the slot of s is live, whatever it holds, empties it and cleans its
 * entry; an empty slot is left alone. With a null clean-up function a live
 * slot is emptied without a call. */
ORRIM_API void orrim_sequence_buffer_remove_with_cleanup(orrim_sequence_buffer_t *buffer,
                                                         uint16_t sequence,
                                                         orrim_cleanup_function_t cleanup_function);

/* ------------------------------------------------------------------------
 * Wire encoding
 *
 * Byte stream primitives write and read little-endian integers and raw
 * bytes at a cursor (the address of a byte pointer) and advance it past
 * what they moved. No alignment is needed. The caller guarantees room for
 * what is written and the presence of what is read.
 * --------------------------------------------------------------------- */

ORRIM_API void orrim_write_uint8(uint8_t **cursor, uint8_t value);
ORRIM_API void orrim_write_uint16(uint8_t **cursor, uint16_t value);
ORRIM_API void orrim_write_uint32(uint8_t **cursor, uint32_t value);
ORRIM_API void orrim_write_uint64(uint8_t **cursor, uint64_t value);

/* Copies `bytes` bytes from `source` to the cursor; nothing when bytes <= 0. */
ORRIM_API void orrim_write_bytes(uint8_t **cursor, const uint8_t *source, int bytes);

ORRIM_API uint8_t orrim_read_uint8(uint8_t **cursor);
ORRIM_API uint16_t orrim_read_uint16(uint8_t **cursor);
ORRIM_API uint32_t orrim_read_uint32(uint8_t **cursor);
ORRIM_API uint64_t orrim_read_uint64(uint8_t **cursor);

/* Copies `bytes` bytes from the cursor to `dest`; nothing when bytes <= 0. */
ORRIM_API void orrim_read_bytes(uint8_t **cursor, uint8_t *dest, int bytes);

/* The longest packet header, and the fragment header's length. */
#define ORRIM_MAX_PACKET_HEADER_BYTES 9
#define ORRIM_FRAGMENT_HEADER_BYTES 5

/* Writes the compact packet header for (sequence, ack, ack_bits) at
 * packet_data, which must have room for ORRIM_MAX_PACKET_HEADER_BYTES, and
 * returns its length, 4 to 9. An ack-bits byte of 0xFF is left out; an ack 0
 * to 255 behind sequence goes as a one-byte distance. Cannot fail. */
ORRIM_API int orrim_write_packet_header(uint8_t *packet_data, uint16_t sequence, uint16_t ack,
                                        uint32_t ack_bits);

/* Reads a regular packet header from the packet_bytes bytes at packet_data
 * and returns its length (the payload's offset), 4 to 9, or -1 with one
 * debug message that names `name`. Never reads at or past packet_bytes.
 * Non-canonical headers are accepted. On -1, sequence and ack may already be
 * written; ack_bits is written only on success. */
ORRIM_API int orrim_read_packet_header(const char *name, const uint8_t *packet_data,
                                       int packet_bytes, uint16_t *sequence, uint16_t *ack,
                                       uint32_t *ack_bits);

/* Reads and checks a fragment datagram and returns ORRIM_FRAGMENT_HEADER_BYTES
 * (5), fragment 0 included, or -1 with a debug message naming `name` (two
 * when fragment 0's embedded header cannot be read at all, the packet header
 * reader's own reason first). Fragment 0 must carry a
 * canonical packet header of its own sequence; its ack and ack_bits are
 * returned, 0 for other fragments. fragment_bytes is the chunk's length.
 * Never reads at or past packet_bytes. */
ORRIM_API int orrim_read_fragment_header(const char *name, const uint8_t *packet_data,
                                         int packet_bytes, int max_fragments, int fragment_size,
                                         int *fragment_id, int *num_fragments, int *fragment_bytes,
                                         uint16_t *sequence, uint16_t *ack, uint32_t *ack_bits);

/* ------------------------------------------------------------------------
 * Fragment reassembly entries
 * --------------------------------------------------------------------- */

/* Copies one fragment's data into its reassembly entry: fragment 0 writes
 * the packet header for (sequence, ack, ack_bits) in front of the payload
 * and skips its encoded length of fragment_data; the last fragment sets
 * packet_bytes. Writes nothing, with a debug message tagged "[orrim] ", when
 * fragment_id is outside the entry's count. Copies no payload, with the same
 * message, when fragment_bytes is negative or the data would end past the
 * block; the header of fragment 0 and the packet_bytes of the last are set
 * all the same. Writes nothing when the entry owns no block. */
ORRIM_API void orrim_store_fragment_data(orrim_fragment_reassembly_data_t *reassembly_data,
                                         uint16_t sequence, uint16_t ack, uint32_t ack_bits,
                                         int fragment_id, int fragment_size,
                                         const uint8_t *fragment_data, int fragment_bytes);

/* Clean-up for reassembly entries (an orrim_cleanup_function_t): frees the
 * entry's packet_data through free_function and sets it to null; does
 * nothing when it is already null. No other field is touched. */
ORRIM_API void orrim_fragment_reassembly_data_cleanup(void *reassembly_data,
                                                      void *allocator_context,
                                                      orrim_free_function_t free_function);

/* ------------------------------------------------------------------------
 * Record layouts
 *
 * The bodies of the records declared by name above. Fields that a
 * record marks private are the library's own: never read or write them;
 * their layout may change between versions, and a change never moves a
 * field declared before them.
 * --------------------------------------------------------------------- */

/* An endpoint's configuration. Fill it with orrim_default_config, change
 * what you need, and pass it to orrim_endpoint_create, which copies it. */
struct orrim_config_t {
    char name[ORRIM_MAX_NAME_BYTES];     /* log tag "[name] "; default "endpoint" */
    void *context;                       /* first argument of both packet callbacks */
    uint64_t id;                         /* second argument of both packet callbacks */
    int max_packet_size;                 /* bytes: most payload sent or received; 16384 */
    int fragment_threshold;              /* bytes: larger payloads go as fragments; 1024 */
    int max_fragments;                   /* most fragments of a received packet; 16 */
    int fragment_size;                   /* bytes of payload per fragment but the last; 1024 */
    int ack_buffer_size;                 /* entries of the acks array; 256 */
    int sent_packets_buffer_size;        /* entries; 256 */
    int received_packets_buffer_size;    /* entries; 256 */
    int fragment_reassembly_buffer_size; /* entries: packets in reassembly at once; 64 */
    float rtt_smoothing_factor;          /* weight of a new RTT sample in rtt; 0.0025 */
    int rtt_history_size;                /* entries of the RTT history; 512 */
    float packet_loss_smoothing_factor;  /* weight of a new packet-loss value; 0.1 */
    float bandwidth_smoothing_factor;    /* weight of a new bandwidth value; 0.1 */
    int packet_overhead_bytes;           /* bytes added per packet for bandwidth; 28 */
    orrim_transmit_packet_function_t transmit_packet_function; /* null by default */
    orrim_process_packet_function_t process_packet_function;   /* null by default */
    void *allocator_context;                     /* first argument of allocate and free */
    orrim_allocate_function_t allocate_function; /* null: orrim_default_allocate_function */
    orrim_free_function_t free_function;         /* null: orrim_default_free_function */
};

/* A sequence buffer; made by orrim_sequence_buffer_create. */
struct orrim_sequence_buffer_t {
    void *allocator_context;                     /* passed first to allocate and free */
    orrim_allocate_function_t allocate_function; /* never null once created */
    orrim_free_function_t free_function;         /* never null once created */
    uint16_t sequence;        /* one past the newest sequence advanced to; 0 at creation */
    int num_entries;          /* number of slots */
    int entry_stride;         /* bytes per entry */
    uint32_t *entry_sequence; /* per slot: the sequence held, or ORRIM_SEQUENCE_BUFFER_EMPTY */
    uint8_t *entry_data;      /* num_entries * entry_stride bytes; slot i at i * entry_stride */
    /* Private to the library: in a table that numbers sequences past the
     * wrap, the slot of the number of sequence 0 of the lap that `sequence`
     * lies in, (65536 * laps) % num_entries; 0 in any other table. Create
     * and reset set it to 0. */
    uint32_t lap_start_slot;
};

/* Entry of the sent-packets buffer. */
struct orrim_sent_packet_data_t {
    double time;                /* s: the endpoint's time when sent */
    uint32_t acked : 1;         /* 1 once acknowledged */
    uint32_t packet_bytes : 31; /* bytes: payload plus packet_overhead_bytes */
};

/* Entry of the received-packets buffer. */
struct orrim_received_packet_data_t {
    double time;           /* s: the endpoint's time when processed */
    uint32_t packet_bytes; /* bytes: whole datagram, header included, plus overhead */
};

/* Entry of the fragment reassembly buffer: one packet being reassembled.
 * packet_data holds the rebuilt packet header right-aligned against offset
 * 9, then fragment i's payload at 9 + i * fragment_size. */
struct orrim_fragment_reassembly_data_t {
    uint16_t sequence;              /* the packet's sequence */
    uint16_t ack;                   /* 0; the ack travels in the rebuilt header */
    uint32_t ack_bits;              /* 0; likewise */
    int num_fragments_received;     /* distinct fragments accepted */
    int num_fragments_total;        /* the packet's fragment count */
    uint8_t *packet_data;           /* owned block of 9 + total * fragment_size bytes, or null */
    int packet_bytes;               /* bytes: the whole payload; set by the last fragment */
    int packet_header_bytes;        /* bytes: the rebuilt header; set by fragment 0 */
    uint8_t fragment_received[256]; /* nonzero once that fragment id is stored */
};

/* Private: the records of the state an endpoint keeps after its declared
 * fields, in its member internal. The library's own: never read or write
 * them; their layout may change between versions. */
#define ORRIM_TALLY_FRONT 16 /* slots at the front of a window kept in a tally */
#define ORRIM_TALLY_LATE 8   /* late arrivals a received-packets tally follows */
#define ORRIM_RTT_BLOCKS 64  /* parts of the RTT history tallied apart */

/* What the update knows of a packet buffer's window without reading it:
 * the totals over the window as it stood at the last update, changed since
 * by every acknowledgement and late arrival inside it, and the first slots
 * of that window, which the next windows leave first. */
typedef struct orrim_window_tally_t {
    uint64_t bytes;                           /* packet_bytes over the window */
    uint64_t acked_bytes;                     /* sent packets: over the acknowledged ones */
    uint64_t counter;                         /* packets sent or received by then */
    uint32_t entries;                         /* sent packets: entries in the window */
    uint32_t acked_entries;                   /* sent packets: the acknowledged ones */
    uint32_t front_bytes[ORRIM_TALLY_FRONT];  /* by sequence mod ORRIM_TALLY_FRONT */
    uint16_t front_present;                   /* bit i: front_bytes[i] is an entry's */
    uint16_t front_acked;                     /* bit i: and it is acknowledged */
    uint16_t start;                           /* the window's first sequence */
    uint16_t unordered;                       /* 1: entry times may run out of order */
    uint16_t ordered_from;                    /* until the window starts here */
    uint16_t counted;                         /* 0 until counted from the table */
    uint16_t num_late;                        /* received packets: entries of late_... in use */
    uint16_t late_sequence[ORRIM_TALLY_LATE]; /* packets recorded behind the newest */
    double late_time[ORRIM_TALLY_LATE];
} orrim_window_tally_t;

/* Fixed-point totals of RTT samples, over a block of the history's slots
 * or over all of them. */
typedef struct orrim_rtt_sums_t {
    uint64_t sum;
    uint64_t squares[2]; /* low and high 64 bits */
    uint32_t count;
    uint32_t outliers; /* samples too large to add up exactly */
} orrim_rtt_sums_t;

/* The RTT history's samples as totals per block of slots and over all of
 * them, with each block's extremes. What an update reads comes first; a
 * block's sums lie together, and the extremes of all blocks side by side. */
typedef struct orrim_rtt_tally_t {
    orrim_rtt_sums_t all;
    float min;
    float max;
    uint64_t changed_blocks; /* bit b: block b written since the last update */
    int block_shift;         /* a slot's block: slot >> block_shift */
    int num_blocks;
    float block_min[ORRIM_RTT_BLOCKS];
    float block_max[ORRIM_RTT_BLOCKS];
    orrim_rtt_sums_t blocks[ORRIM_RTT_BLOCKS];
} orrim_rtt_tally_t;

/* State an endpoint keeps after its declared fields, so that its own
 * callbacks may call back into it and the update need not read every
 * table. Private to the library: never read or write it;
 * its layout may change between versions, and it never moves a
 * field declared before it. */
typedef struct orrim_endpoint_internal_t {
    void *packets_in_process;      /* innermost packet in its process callback, or null */
    uint64_t interruptions;        /* resets and destroys made inside a callback */
    uint32_t receive_fast_bytes;   /* datagrams of 1 to this many bytes take the short path */
    uint32_t send_fast_bytes;      /* payloads below this many bytes take the short path */
    int callbacks_running;         /* transmit callbacks and re-entries now running */
    int destroy_requested;         /* 1 once destroy was called from inside a callback */
    uint32_t recent_received;      /* bit k: the newest received sequence - k is present */
    uint32_t fragment_fast_limit;  /* fragments of counts to this take the short path, or 0 */
    uint64_t recent_unacked;       /* bit j: the newest sent - j awaits its acknowledgement */
    orrim_window_tally_t sent;     /* the sent-packets window */
    orrim_window_tally_t received; /* the received-packets window */
    orrim_rtt_tally_t rtt;         /* the RTT history */
} orrim_endpoint_internal_t;

/* One side of a conversation with one peer. Read it through the queries
 * above; the fields up to internal are public so that tools can inspect
 * them. */
struct orrim_endpoint_t {
    void *allocator_context;                      /* as configured, null included */
    orrim_allocate_function_t allocate_function;  /* configured or the default */
    orrim_free_function_t free_function;          /* configured or the default */
    orrim_config_t config;                        /* the endpoint's own copy */
    double time;                                  /* s: last time given to create or update */
    float rtt;                                    /* ms: smoothed round-trip time */
    float rtt_min;                                /* ms */
    float rtt_max;                                /* ms */
    float rtt_avg;                                /* ms */
    float jitter_avg_vs_min_rtt;                  /* ms */
    float jitter_max_vs_min_rtt;                  /* ms */
    float jitter_stddev_vs_avg_rtt;               /* ms */
    float packet_loss;                            /* % */
    float sent_bandwidth_kbps;                    /* kbps */
    float received_bandwidth_kbps;                /* kbps */
    float acked_bandwidth_kbps;                   /* kbps */
    int num_acks;                                 /* entries of acks in use */
    uint16_t *acks;                               /* ack_buffer_size acknowledged sequences */
    uint16_t sequence;                            /* the next accepted send's sequence */
    float *rtt_history_buffer;                    /* ms: rtt_history_size samples; -1 empty */
    uint8_t *temp_packet_data;                    /* scratch buffer for outgoing datagrams */
    orrim_sequence_buffer_t *sent_packets;        /* of orrim_sent_packet_data_t */
    orrim_sequence_buffer_t *received_packets;    /* of orrim_received_packet_data_t */
    orrim_sequence_buffer_t *fragment_reassembly; /* of orrim_fragment_reassembly_data_t */
    uint64_t counters[ORRIM_COUNTER_COUNT];       /* indexed by ORRIM_COUNTER_... */
    /* Private from here on: the library's own state, never to be read or
     * written; its layout may change between versions. */
    orrim_endpoint_internal_t internal;
};

#ifdef __cplusplus
}
#endif

#endif /* ORRIM_H */
