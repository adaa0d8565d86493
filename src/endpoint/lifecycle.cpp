// Creating, resetting and destroying endpoints, and the plain queries.

#include <cstring>

#include "endpoint/endpoint.h"
#include "endpoint/tally.h"
#include "frame/log.h"
#include "sequence/sequence_buffer.h"

namespace {

using namespace orrim::detail;

void *allocate(orrim_endpoint_t *endpoint, uint64_t bytes) {
    return endpoint->allocate_function(endpoint->allocator_context, bytes);
}

void free_block(orrim_endpoint_t *endpoint, void *block) {
    if (block != nullptr) {
        endpoint->free_function(endpoint->allocator_context, block);
    }
}

orrim_sequence_buffer_t *create_table(orrim_endpoint_t *endpoint, int num_entries, int stride) {
    return orrim_sequence_buffer_create(num_entries, stride, endpoint->allocator_context,
                                        endpoint->allocate_function, endpoint->free_function);
}

// Takes the twelve blocks after the record, in order; false at the first
// that cannot be had.
bool allocate_tables(orrim_endpoint_t *endpoint) {
    const orrim_config_t &config = endpoint->config;
    // One entry at least, so that an endpoint that keeps no acks still asks
    // for a real block rather than 0 bytes, which an allocator may refuse.
    const int ack_entries = config.ack_buffer_size > 0 ? config.ack_buffer_size : 1;
    endpoint->acks = static_cast<uint16_t *>(
        allocate(endpoint, static_cast<uint64_t>(ack_entries) * sizeof(uint16_t)));
    if (endpoint->acks == nullptr) {
        return false;
    }
    endpoint->sent_packets =
        create_table(endpoint, config.sent_packets_buffer_size, sizeof(orrim_sent_packet_data_t));
    if (endpoint->sent_packets == nullptr) {
        return false;
    }
    endpoint->received_packets = create_table(endpoint, config.received_packets_buffer_size,
                                              sizeof(orrim_received_packet_data_t));
    if (endpoint->received_packets == nullptr) {
        return false;
    }
    endpoint->fragment_reassembly = create_table(endpoint, config.fragment_reassembly_buffer_size,
                                                 sizeof(orrim_fragment_reassembly_data_t));
    if (endpoint->fragment_reassembly == nullptr) {
        return false;
    }
    endpoint->rtt_history_buffer = static_cast<float *>(
        allocate(endpoint, static_cast<uint64_t>(config.rtt_history_size) * sizeof(float)));
    if (endpoint->rtt_history_buffer == nullptr) {
        return false;
    }
    endpoint->temp_packet_data = static_cast<uint8_t *>(
        allocate(endpoint, static_cast<uint64_t>(scratch_buffer_bytes(&config))));
    return endpoint->temp_packet_data != nullptr;
}

void clear_rtt_history(orrim_endpoint_t *endpoint) {
    for (int i = 0; i < endpoint->config.rtt_history_size; ++i) {
        endpoint->rtt_history_buffer[i] = -1.0f;
    }
}

void clear_acks_array(orrim_endpoint_t *endpoint) {
    std::memset(endpoint->acks, 0,
                static_cast<size_t>(endpoint->config.ack_buffer_size) * sizeof(uint16_t));
}

// Releases whatever the endpoint holds, in destroy's order; also serves a
// creation that stopped half way, whose missing blocks are null.
void release_endpoint(orrim_endpoint_t *endpoint) {
    if (endpoint->fragment_reassembly != nullptr) {
        release_reassembly_blocks(endpoint);
    }
    free_block(endpoint, endpoint->acks);
    orrim_sequence_buffer_destroy(endpoint->sent_packets);
    orrim_sequence_buffer_destroy(endpoint->received_packets);
    orrim_sequence_buffer_destroy(endpoint->fragment_reassembly);
    free_block(endpoint, endpoint->rtt_history_buffer);
    free_block(endpoint, endpoint->temp_packet_data);
    endpoint->free_function(endpoint->allocator_context, endpoint);
}

// A receive takes the short path for a datagram of 1 to max_packet_size + 14
// bytes while a process callback is set; a send for a payload that goes as
// one datagram while a transmit callback is set. Everything else (no
// callback, an empty, negative, oversized or fragmented size) is sorted out
// on the long path, which makes every test in full.
void set_fast_path_limits(orrim_endpoint_t *endpoint) {
    const orrim_config_t &config = endpoint->config;
    orrim_endpoint_internal_t &internal = endpoint->internal;
    internal.receive_fast_bytes =
        config.process_packet_function != nullptr
            ? static_cast<uint32_t>(config.max_packet_size + max_datagram_overhead)
            : 0;
    const int largest_regular = config.fragment_threshold < config.max_packet_size
                                    ? config.fragment_threshold
                                    : config.max_packet_size;
    internal.send_fast_bytes =
        config.transmit_packet_function != nullptr ? static_cast<uint32_t>(largest_regular) + 1 : 0;
    // The fragment short path finds its slots by a mask, and takes the
    // counts that the full tests accept.
    const bool masked =
        is_power_of_two(static_cast<unsigned>(endpoint->received_packets->num_entries)) &&
        is_power_of_two(static_cast<unsigned>(endpoint->fragment_reassembly->num_entries));
    internal.fragment_fast_limit =
        masked && config.max_fragments > 0 ? static_cast<uint32_t>(config.max_fragments) : 0;
}

// Tells every operation waiting for a callback of this endpoint that the
// endpoint was reset or destroyed meanwhile.
void interrupt_callbacks(orrim_endpoint_t *endpoint) {
    ++endpoint->internal.interruptions;
    mark_packets_in_process(endpoint, interrupted);
}

}  // namespace

namespace orrim::detail {

void mark_packets_in_process(orrim_endpoint_t *endpoint, uint16_t flag) {
    for (auto *packet = static_cast<packet_in_process *>(endpoint->internal.packets_in_process);
         packet != nullptr; packet = packet->outer) {
        packet->disturbed |= flag;
    }
}

void stop_after_interruption(orrim_endpoint_t *endpoint) {
    if (endpoint->internal.destroy_requested != 0 && !is_in_callback(endpoint)) {
        release_endpoint(endpoint);
    }
}

void release_reassembly_blocks(orrim_endpoint_t *endpoint) {
    orrim_sequence_buffer_t *buffer = endpoint->fragment_reassembly;
    for (int slot = 0; slot < buffer->num_entries; ++slot) {
        void *entry = orrim_sequence_buffer_at_index(buffer, slot);
        if (entry != nullptr) {
            orrim_fragment_reassembly_data_cleanup(entry, endpoint->allocator_context,
                                                   endpoint->free_function);
        }
    }
}

}  // namespace orrim::detail

extern "C" {

ORRIM_API orrim_endpoint_t *orrim_endpoint_create(const orrim_config_t *config, double time) {
    if (!config_is_usable(config) || !time_is_usable(config->name, time)) {
        return nullptr;
    }
    orrim_allocate_function_t allocate_function = config->allocate_function != nullptr
                                                      ? config->allocate_function
                                                      : orrim_default_allocate_function;
    orrim_free_function_t free_function =
        config->free_function != nullptr ? config->free_function : orrim_default_free_function;
    auto *endpoint = static_cast<orrim_endpoint_t *>(
        allocate_function(config->allocator_context, sizeof(orrim_endpoint_t)));
    if (endpoint == nullptr) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] could not allocate endpoint\n", config->name);
        return nullptr;
    }
    std::memset(endpoint, 0, sizeof *endpoint);
    endpoint->allocator_context = config->allocator_context;
    endpoint->allocate_function = allocate_function;
    endpoint->free_function = free_function;
    endpoint->config = *config;
    endpoint->time = time;
    if (!allocate_tables(endpoint)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] could not allocate endpoint\n", config->name);
        release_endpoint(endpoint);
        return nullptr;
    }
    clear_rtt_history(endpoint);
    clear_acks_array(endpoint);
    set_fast_path_limits(endpoint);
    start_tallies(endpoint);
    return endpoint;
}

// From inside a callback the record is still in use by the operation that
// called back, so the release waits until that operation returns.
ORRIM_API void orrim_endpoint_destroy(orrim_endpoint_t *endpoint) {
    if (endpoint == nullptr) {
        return;
    }
    if (is_in_callback(endpoint)) {
        endpoint->internal.destroy_requested = 1;
        interrupt_callbacks(endpoint);
        return;
    }
    release_endpoint(endpoint);
}

// From inside a callback the reset takes effect at once, and the operation
// that called back stops when its callback returns, so that nothing of the
// traffic before the reset is counted or recorded after it.
ORRIM_API void orrim_endpoint_reset(orrim_endpoint_t *endpoint) {
    interrupt_callbacks(endpoint);
    endpoint->num_acks = 0;
    endpoint->sequence = 0;
    clear_acks_array(endpoint);
    std::memset(endpoint->counters, 0, sizeof endpoint->counters);
    release_reassembly_blocks(endpoint);
    orrim_sequence_buffer_reset(endpoint->sent_packets);
    orrim_sequence_buffer_reset(endpoint->received_packets);
    orrim_sequence_buffer_reset(endpoint->fragment_reassembly);
    endpoint->internal.recent_received = 0;
    endpoint->internal.recent_unacked = 0;
    restart_window_tallies(endpoint);
}

ORRIM_API uint16_t orrim_endpoint_next_packet_sequence(orrim_endpoint_t *endpoint) {
    return endpoint->sequence;
}

ORRIM_API void orrim_endpoint_free_packet(orrim_endpoint_t *endpoint, void *pointer) {
    endpoint->free_function(endpoint->allocator_context, pointer);
}

ORRIM_API uint16_t *orrim_endpoint_get_acks(orrim_endpoint_t *endpoint, int *num_acks) {
    *num_acks = endpoint->num_acks;
    return endpoint->acks;
}

ORRIM_API void orrim_endpoint_clear_acks(orrim_endpoint_t *endpoint) { endpoint->num_acks = 0; }

ORRIM_API const uint64_t *orrim_endpoint_counters(orrim_endpoint_t *endpoint) {
    return endpoint->counters;
}

ORRIM_API void orrim_endpoint_bandwidth(orrim_endpoint_t *endpoint, float *sent_bandwidth_kbps,
                                        float *received_bandwidth_kbps,
                                        float *acked_bandwidth_kbps) {
    *sent_bandwidth_kbps = endpoint->sent_bandwidth_kbps;
    *received_bandwidth_kbps = endpoint->received_bandwidth_kbps;
    *acked_bandwidth_kbps = endpoint->acked_bandwidth_kbps;
}

ORRIM_API float orrim_endpoint_rtt(orrim_endpoint_t *endpoint) { return endpoint->rtt; }

ORRIM_API float orrim_endpoint_rtt_min(orrim_endpoint_t *endpoint) { return endpoint->rtt_min; }

ORRIM_API float orrim_endpoint_rtt_max(orrim_endpoint_t *endpoint) { return endpoint->rtt_max; }

ORRIM_API float orrim_endpoint_rtt_avg(orrim_endpoint_t *endpoint) { return endpoint->rtt_avg; }

ORRIM_API float orrim_endpoint_jitter_avg_vs_min_rtt(orrim_endpoint_t *endpoint) {
    return endpoint->jitter_avg_vs_min_rtt;
}

ORRIM_API float orrim_endpoint_jitter_max_vs_min_rtt(orrim_endpoint_t *endpoint) {
    return endpoint->jitter_max_vs_min_rtt;
}

ORRIM_API float orrim_endpoint_jitter_stddev_vs_avg_rtt(orrim_endpoint_t *endpoint) {
    return endpoint->jitter_stddev_vs_avg_rtt;
}

ORRIM_API float orrim_endpoint_packet_loss(orrim_endpoint_t *endpoint) {
    return endpoint->packet_loss;
}

}  // extern "C"
