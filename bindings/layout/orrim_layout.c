/*
 * Prints what a binding must match, as the C compiler sees it: every public
 * record's size and alignment, each field's offset and size (a bit field as
 * its 32-bit word's offset, its first bit and its width), the value of every
 * public constant, and the version string. One item per line:
 *
 *     record <record> <size> <alignment>
 *     field <record> <field> <offset> <size>
 *     bits <record> <field> <word offset> <first bit> <width>
 *     constant <name> <value>
 *     string <name> <text>
 *
 * The bindings' layout tests read this output and compare it with their
 * own declarations.
 */

#include <orrim.h>
#include <orrim_connections.h>
#include <orrim_messages.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define RECORD(type) printf("record %s %zu %zu\n", #type, sizeof(type), _Alignof(type))
#define FIELD(type, field)                                                \
    printf("field %s %s %zu %zu\n", #type, #field, offsetof(type, field), \
           sizeof(((type *)0)->field))

/* A bit field has no address: set it to all ones in a zeroed record, and
 * read back which bits of which 32-bit word changed. */
#define BITS(type, field)                                \
    do {                                                 \
        type probe;                                      \
        memset(&probe, 0, sizeof probe);                 \
        --probe.field; /* wraps to all ones */           \
        print_bits(#type, #field, &probe, sizeof probe); \
    } while (0)

static void print_bits(const char *type, const char *field, const void *record, size_t bytes) {
    const unsigned char *data = record;
    for (size_t word = 0; word + 4 <= bytes; word += 4) {
        uint32_t value;
        memcpy(&value, data + word, sizeof value);
        if (value == 0) {
            continue;
        }
        int first = 0;
        while (((value >> first) & 1u) == 0) {
            ++first;
        }
        int width = 0;
        while (first + width < 32 && ((value >> (first + width)) & 1u) != 0) {
            ++width;
        }
        printf("bits %s %s %zu %d %d\n", type, field, word, first, width);
        return;
    }
}

/* Compared as written: a negative constant with its sign, UINT64_MAX whole. */
static void print_constant(const char *name, int negative, long long value) {
    if (negative) {
        printf("constant %s %lld\n", name, value);
    } else {
        printf("constant %s %llu\n", name, (unsigned long long)value);
    }
}

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wtype-limits"
#endif
#define CONSTANT(name) print_constant(#name, (name) < 0, (long long)(name))

int main(void) {
    RECORD(orrim_config_t);
    FIELD(orrim_config_t, name);
    FIELD(orrim_config_t, context);
    FIELD(orrim_config_t, id);
    FIELD(orrim_config_t, max_packet_size);
    FIELD(orrim_config_t, fragment_threshold);
    FIELD(orrim_config_t, max_fragments);
    FIELD(orrim_config_t, fragment_size);
    FIELD(orrim_config_t, ack_buffer_size);
    FIELD(orrim_config_t, sent_packets_buffer_size);
    FIELD(orrim_config_t, received_packets_buffer_size);
    FIELD(orrim_config_t, fragment_reassembly_buffer_size);
    FIELD(orrim_config_t, rtt_smoothing_factor);
    FIELD(orrim_config_t, rtt_history_size);
    FIELD(orrim_config_t, packet_loss_smoothing_factor);
    FIELD(orrim_config_t, bandwidth_smoothing_factor);
    FIELD(orrim_config_t, packet_overhead_bytes);
    FIELD(orrim_config_t, transmit_packet_function);
    FIELD(orrim_config_t, process_packet_function);
    FIELD(orrim_config_t, allocator_context);
    FIELD(orrim_config_t, allocate_function);
    FIELD(orrim_config_t, free_function);

    RECORD(orrim_sequence_buffer_t);
    FIELD(orrim_sequence_buffer_t, allocator_context);
    FIELD(orrim_sequence_buffer_t, allocate_function);
    FIELD(orrim_sequence_buffer_t, free_function);
    FIELD(orrim_sequence_buffer_t, sequence);
    FIELD(orrim_sequence_buffer_t, num_entries);
    FIELD(orrim_sequence_buffer_t, entry_stride);
    FIELD(orrim_sequence_buffer_t, entry_sequence);
    FIELD(orrim_sequence_buffer_t, entry_data);
    FIELD(orrim_sequence_buffer_t, lap_start_slot);

    RECORD(orrim_sent_packet_data_t);
    FIELD(orrim_sent_packet_data_t, time);
    BITS(orrim_sent_packet_data_t, acked);
    BITS(orrim_sent_packet_data_t, packet_bytes);

    RECORD(orrim_received_packet_data_t);
    FIELD(orrim_received_packet_data_t, time);
    FIELD(orrim_received_packet_data_t, packet_bytes);

    RECORD(orrim_fragment_reassembly_data_t);
    FIELD(orrim_fragment_reassembly_data_t, sequence);
    FIELD(orrim_fragment_reassembly_data_t, ack);
    FIELD(orrim_fragment_reassembly_data_t, ack_bits);
    FIELD(orrim_fragment_reassembly_data_t, num_fragments_received);
    FIELD(orrim_fragment_reassembly_data_t, num_fragments_total);
    FIELD(orrim_fragment_reassembly_data_t, packet_data);
    FIELD(orrim_fragment_reassembly_data_t, packet_bytes);
    FIELD(orrim_fragment_reassembly_data_t, packet_header_bytes);
    FIELD(orrim_fragment_reassembly_data_t, fragment_received);

    /* The private state after the declared fields (internal) is one
     * opaque block to a binding: its offset, size and the record's
     * alignment are what must match. */
    RECORD(orrim_endpoint_t);
    FIELD(orrim_endpoint_t, allocator_context);
    FIELD(orrim_endpoint_t, allocate_function);
    FIELD(orrim_endpoint_t, free_function);
    FIELD(orrim_endpoint_t, config);
    FIELD(orrim_endpoint_t, time);
    FIELD(orrim_endpoint_t, rtt);
    FIELD(orrim_endpoint_t, rtt_min);
    FIELD(orrim_endpoint_t, rtt_max);
    FIELD(orrim_endpoint_t, rtt_avg);
    FIELD(orrim_endpoint_t, jitter_avg_vs_min_rtt);
    FIELD(orrim_endpoint_t, jitter_max_vs_min_rtt);
    FIELD(orrim_endpoint_t, jitter_stddev_vs_avg_rtt);
    FIELD(orrim_endpoint_t, packet_loss);
    FIELD(orrim_endpoint_t, sent_bandwidth_kbps);
    FIELD(orrim_endpoint_t, received_bandwidth_kbps);
    FIELD(orrim_endpoint_t, acked_bandwidth_kbps);
    FIELD(orrim_endpoint_t, num_acks);
    FIELD(orrim_endpoint_t, acks);
    FIELD(orrim_endpoint_t, sequence);
    FIELD(orrim_endpoint_t, rtt_history_buffer);
    FIELD(orrim_endpoint_t, temp_packet_data);
    FIELD(orrim_endpoint_t, sent_packets);
    FIELD(orrim_endpoint_t, received_packets);
    FIELD(orrim_endpoint_t, fragment_reassembly);
    FIELD(orrim_endpoint_t, counters);
    FIELD(orrim_endpoint_t, internal);

    RECORD(orrim_messages_stats_t);
    FIELD(orrim_messages_stats_t, rtt_ms);
    FIELD(orrim_messages_stats_t, rtt_variation_ms);
    FIELD(orrim_messages_stats_t, latest_rtt_ms);
    FIELD(orrim_messages_stats_t, resend_timeout_ms);
    FIELD(orrim_messages_stats_t, budget_bytes);

    RECORD(orrim_messages_channel_config_t);
    FIELD(orrim_messages_channel_config_t, kind);
    FIELD(orrim_messages_channel_config_t, max_queued_messages);
    FIELD(orrim_messages_channel_config_t, max_queued_bytes);
    FIELD(orrim_messages_channel_config_t, max_message_bytes);
    FIELD(orrim_messages_channel_config_t, window);

    RECORD(orrim_messages_config_t);
    FIELD(orrim_messages_config_t, struct_bytes);
    FIELD(orrim_messages_config_t, context);
    FIELD(orrim_messages_config_t, receive_function);
    FIELD(orrim_messages_config_t, acked_function);
    FIELD(orrim_messages_config_t, payload_bytes);
    FIELD(orrim_messages_config_t, max_messages_per_packet);
    FIELD(orrim_messages_config_t, initial_rtt_ms);
    FIELD(orrim_messages_config_t, resend_min_ms);
    FIELD(orrim_messages_config_t, resend_max_ms);
    FIELD(orrim_messages_config_t, send_rate_bytes_per_second);
    FIELD(orrim_messages_config_t, send_burst_bytes);
    FIELD(orrim_messages_config_t, immediate_acks);
    FIELD(orrim_messages_config_t, redundant_copies);
    FIELD(orrim_messages_config_t, resend_copies);
    FIELD(orrim_messages_config_t, link_lost_ms);
    FIELD(orrim_messages_config_t, link_lost_packets);
    FIELD(orrim_messages_config_t, num_channels);
    FIELD(orrim_messages_config_t, channels);
    FIELD(orrim_messages_config_t, statistics_interval_ms);

    RECORD(orrim_connections_config_t);
    FIELD(orrim_connections_config_t, struct_bytes);
    FIELD(orrim_connections_config_t, context);
    FIELD(orrim_connections_config_t, application_id);
    FIELD(orrim_connections_config_t, max_clients);
    FIELD(orrim_connections_config_t, timeout_ms);
    FIELD(orrim_connections_config_t, keepalive_ms);
    FIELD(orrim_connections_config_t, connect_timeout_ms);
    FIELD(orrim_connections_config_t, connect_retry_ms);
    FIELD(orrim_connections_config_t, challenge_lifetime_ms);
    FIELD(orrim_connections_config_t, disconnect_copies);
    FIELD(orrim_connections_config_t, statistics_interval_ms);
    FIELD(orrim_connections_config_t, transmit_function);
    FIELD(orrim_connections_config_t, connected_function);
    FIELD(orrim_connections_config_t, disconnected_function);
    FIELD(orrim_connections_config_t, receive_function);
    FIELD(orrim_connections_config_t, acked_function);
    FIELD(orrim_connections_config_t, accept_function);
    FIELD(orrim_connections_config_t, random_function);
    FIELD(orrim_connections_config_t, random_context);

    /* Every public constant of the three headers, listed by the build from
     * the headers themselves. */
#include "orrim_constants.inc"

    printf("string ORRIM_VERSION_STRING %s\n", ORRIM_VERSION_STRING);
    return 0;
}
