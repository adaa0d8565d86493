// The configuration: its defaults, the resolved copy the object keeps, and
// the limits creation refuses, each named by its field.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "messages/messages.h"
#include "messages/wire.h"
#include "versioned/versioned_record.h"

namespace orrim::detail {

namespace {

constexpr int default_max_messages_per_packet = 32;
constexpr float default_initial_rtt_ms = 100.0F;
constexpr float default_resend_min_ms = 20.0F;
constexpr float default_resend_max_ms = 500.0F;
constexpr int default_send_rate_bytes_per_second = 262144;
// A 64 KiB message and its resends go out at once.
constexpr int default_send_burst_bytes = 131072;
constexpr int default_resend_copies = 1;
constexpr float default_link_lost_ms = 30000.0F;
// A quarter of the sequence space: a peer that heard none of them still
// tells every later packet from the ones it took before the silence.
constexpr int default_link_lost_packets = 8192;
constexpr int max_link_lost_packets = 16384;
constexpr int max_redundant_copies = 16;
constexpr int default_num_channels = 2;
// Room for one message of the default largest, or for many small ones;
// memory follows what is queued, not these limits.
constexpr int default_max_queued_messages = 1024;
constexpr int default_max_queued_bytes = ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES;
constexpr int default_window = 128;
// Ids are 16-bit: every id in flight or held must be told apart from every
// other, with room to spare for the wrap test.
constexpr int max_ids_in_flight = 16384;
constexpr int max_refs_in_table = 32768;

void default_channel(orrim_messages_channel_config_t &channel, int kind) {
    channel.kind = kind;
    channel.max_queued_messages = default_max_queued_messages;
    channel.max_queued_bytes = default_max_queued_bytes;
    channel.max_message_bytes = 0;
    channel.window = default_window;
}

bool refuse(const char *name, const char *field) {
    orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[%s] messages: invalid configuration: %s\n", name, field);
    return false;
}

// A message of any kind fits one payload with its header; a reliable one
// may instead go in slices, as many as ids may be in flight.
bool fits_the_channel(const orrim_messages_channel_config_t &channel, int payload_bytes) {
    const int bytes = channel.max_message_bytes;
    if (bytes <= message_max_length &&
        message_header_bytes(channel_has_ids(channel), bytes) + bytes <= payload_bytes) {
        return true;
    }
    if (!channel_is_reliable(channel) || bytes > ORRIM_MESSAGES_MAX_MESSAGE_BYTES ||
        payload_bytes <= slice_max_header_bytes) {
        return false;
    }
    const int slice = payload_bytes - slice_max_header_bytes;
    return (bytes + slice - 1) / slice <= max_ids_in_flight;
}

bool channel_valid(const char *name, const orrim_messages_channel_config_t &channel,
                   int payload_bytes) {
    if (channel.kind < ORRIM_MESSAGES_RELIABLE_ORDERED ||
        channel.kind > ORRIM_MESSAGES_UNRELIABLE_SEQUENCED) {
        return refuse(name, "channel kind");
    }
    if (channel.max_queued_messages < 1 || channel.max_queued_messages > max_ids_in_flight) {
        return refuse(name, "channel max_queued_messages");
    }
    if (channel.max_queued_bytes < 1) {
        return refuse(name, "channel max_queued_bytes");
    }
    if (channel.max_message_bytes < 0 || !fits_the_channel(channel, payload_bytes)) {
        return refuse(name, "channel max_message_bytes");
    }
    if (channel.window < 1 || channel.window > max_ids_in_flight) {
        return refuse(name, "channel window");
    }
    return true;
}

// What the function without a size fills: the first release's record, the
// one of the programs that call it (built before the header's macro). It
// keeps this size when the record grows.
constexpr uint64_t release_one_config_bytes =
    (offsetof(orrim_messages_config_t, statistics_interval_ms) + sizeof(float) +
     alignof(orrim_messages_config_t) - 1) /
    alignof(orrim_messages_config_t) * alignof(orrim_messages_config_t);
static_assert(release_one_config_bytes == sizeof(orrim_messages_config_t),
              "the record grew: release_one_config_bytes keeps the first release's size");

orrim_messages_config_t default_messages_config() {
    orrim_messages_config_t config;
    std::memset(&config, 0, sizeof config);
    config.struct_bytes = sizeof config;
    config.max_messages_per_packet = default_max_messages_per_packet;
    config.initial_rtt_ms = default_initial_rtt_ms;
    config.send_rate_bytes_per_second = default_send_rate_bytes_per_second;
    config.send_burst_bytes = default_send_burst_bytes;
    config.resend_min_ms = default_resend_min_ms;
    config.resend_max_ms = default_resend_max_ms;
    config.resend_copies = default_resend_copies;
    config.link_lost_ms = default_link_lost_ms;
    config.link_lost_packets = default_link_lost_packets;
    config.num_channels = default_num_channels;
    for (auto &channel : config.channels) {
        default_channel(channel, ORRIM_MESSAGES_RELIABLE_ORDERED);
    }
    config.channels[1].kind = ORRIM_MESSAGES_UNRELIABLE;
    return config;
}

}  // namespace

bool messages_config_size_valid(const char *name, uint64_t struct_bytes) {
    // The first version's size: later versions only add fields after it.
    constexpr uint64_t first_config_bytes =
        offsetof(orrim_messages_config_t, statistics_interval_ms);
    if (struct_bytes < first_config_bytes) {
        return refuse(name, "struct_bytes below the first version's size");
    }
    return true;
}

orrim_messages_config_t resolved_config(const orrim_config_t &endpoint_config,
                                        const orrim_messages_config_t &config) {
    orrim_messages_config_t result = read_versioned_record(config, default_messages_config());
    if (result.payload_bytes == 0) {
        result.payload_bytes = endpoint_config.fragment_threshold;
    }
    for (auto &channel : result.channels) {
        if (channel.max_message_bytes == 0 && result.payload_bytes > 0) {
            channel.max_message_bytes = result.payload_bytes - ORRIM_MESSAGES_MAX_HEADER_BYTES;
            if (channel.max_message_bytes > message_max_length) {
                channel.max_message_bytes = message_max_length;
            }
            if (channel.max_message_bytes < 0) {
                channel.max_message_bytes = 0;
            }
            // Reliable ones take larger messages in slices, when slices fit.
            if (channel_is_reliable(channel) && result.payload_bytes > slice_max_header_bytes) {
                const int64_t sliced =
                    std::min(int64_t{ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES},
                             int64_t{max_ids_in_flight} *
                                 int64_t{result.payload_bytes - slice_max_header_bytes});
                channel.max_message_bytes =
                    std::max(channel.max_message_bytes, static_cast<int>(sliced));
            }
        }
    }
    return result;
}

bool messages_config_valid(const orrim_config_t &endpoint_config,
                           const orrim_messages_config_t &config) {
    const char *name = endpoint_config.name;
    if (endpoint_config.transmit_packet_function == nullptr) {
        return refuse(name, "transmit_packet_function");
    }
    // One packet's header acknowledges up to 33 packets; the object empties
    // the list after every datagram, so that is all it must hold.
    if (endpoint_config.ack_buffer_size < 33) {
        return refuse(name, "ack_buffer_size below 33");
    }
    // A payload must go out whole and be reassembled whole by a peer of the
    // same configuration.
    if (config.payload_bytes < 1 || config.payload_bytes > endpoint_config.max_packet_size ||
        (config.payload_bytes > endpoint_config.fragment_threshold &&
         (config.payload_bytes - 1) / endpoint_config.fragment_size >=
             endpoint_config.max_fragments)) {
        return refuse(name, "payload_bytes");
    }
    if (config.max_messages_per_packet < 1 ||
        config.max_messages_per_packet >
            max_refs_in_table / endpoint_config.sent_packets_buffer_size) {
        return refuse(name, "max_messages_per_packet");
    }
    if (!(config.initial_rtt_ms > 0.0F)) {
        return refuse(name, "initial_rtt_ms");
    }
    if (!(config.resend_min_ms > 0.0F)) {
        return refuse(name, "resend_min_ms");
    }
    if (!(config.resend_max_ms >= config.resend_min_ms)) {
        return refuse(name, "resend_max_ms below resend_min_ms");
    }
    if (config.send_rate_bytes_per_second < 0) {
        return refuse(name, "send_rate_bytes_per_second");
    }
    if (config.send_burst_bytes < 1) {
        return refuse(name, "send_burst_bytes");
    }
    if (config.immediate_acks != 0 && config.immediate_acks != 1) {
        return refuse(name, "immediate_acks");
    }
    if (config.redundant_copies < 0 || config.redundant_copies > max_redundant_copies) {
        return refuse(name, "redundant_copies");
    }
    if (config.resend_copies < 0 || config.resend_copies > max_redundant_copies) {
        return refuse(name, "resend_copies");
    }
    if (!(config.link_lost_ms >= 0.0F)) {
        return refuse(name, "link_lost_ms");
    }
    if (config.link_lost_packets < 1 || config.link_lost_packets > max_link_lost_packets) {
        return refuse(name, "link_lost_packets");
    }
    if (!(config.statistics_interval_ms >= 0.0F)) {
        return refuse(name, "statistics_interval_ms");
    }
    if (config.num_channels < 1 || config.num_channels > ORRIM_MESSAGES_MAX_CHANNELS) {
        return refuse(name, "num_channels");
    }
    for (int i = 0; i < config.num_channels; ++i) {
        if (!channel_valid(name, config.channels[i], config.payload_bytes)) {
            return false;
        }
    }
    return true;
}

}  // namespace orrim::detail

using namespace orrim::detail;

int orrim_messages_default_config_sized(orrim_messages_config_t *config, uint64_t struct_bytes) {
    if (config == nullptr) {
        return 0;
    }
    if (!messages_config_size_valid("orrim", struct_bytes)) {
        return 0;
    }
    write_versioned_record(config, struct_bytes, default_messages_config());
    return 1;
}

// In parentheses: the header's macro of this name passes the caller's size.
void(orrim_messages_default_config)(orrim_messages_config_t *config) {
    orrim_messages_default_config_sized(config, release_one_config_bytes);
}
