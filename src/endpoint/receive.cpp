// Receiving: the size test and dispatch, the regular path with its stale
// and duplicate tests, and the acknowledgement walk with its RTT samples.

#include <cmath>

#include "endpoint/endpoint.h"
#include "frame/log.h"

namespace {

using namespace orrim::detail;

struct incoming_packet {
    uint16_t sequence;
    uint16_t ack;
    uint32_t ack_bits;
    const uint8_t *payload;
    int payload_bytes;
};

bool is_fragment(const uint8_t *packet_data, int packet_bytes) {
    // An empty datagram has no prefix byte to look at; the regular header
    // reader turns it away.
    return packet_bytes > 0 && (packet_data[0] & 0x01) != 0;
}

bool read_regular_header(orrim_endpoint_t *endpoint, const uint8_t *packet_data, int packet_bytes,
                         incoming_packet *packet) {
    const orrim_config_t &config = endpoint->config;
    const int header_bytes = orrim_read_packet_header(
        config.name, packet_data, packet_bytes, &packet->sequence, &packet->ack, &packet->ack_bits);
    if (header_bytes < 0) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] ignoring invalid packet. could not read packet header\n", config.name);
        count(endpoint, ORRIM_COUNTER_PACKETS_INVALID);
        return false;
    }
    packet->payload = packet_data + header_bytes;
    packet->payload_bytes = packet_bytes - header_bytes;
    if (packet->payload_bytes > config.max_packet_size) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR,
                  "[%s] packet too large to receive. packet is at %d bytes, maximum is %d\n",
                  config.name, packet->payload_bytes, config.max_packet_size);
        count(endpoint, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE);
        return false;
    }
    return true;
}

bool is_new_sequence(orrim_endpoint_t *endpoint, uint16_t sequence) {
    orrim_sequence_buffer_t *received = endpoint->received_packets;
    const auto oldest = static_cast<uint16_t>(received->sequence - received->num_entries);
    if (orrim_sequence_less_than(sequence, oldest)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] ignoring stale packet %d\n", endpoint->config.name,
                  sequence);
        count(endpoint, ORRIM_COUNTER_PACKETS_STALE);
        return false;
    }
    if (orrim_sequence_buffer_exists(received, sequence)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] ignoring duplicate packet %d\n",
                  endpoint->config.name, sequence);
        count(endpoint, ORRIM_COUNTER_PACKETS_DUPLICATE);
        return false;
    }
    return true;
}

bool process(orrim_endpoint_t *endpoint, const incoming_packet &packet) {
    const orrim_config_t &config = endpoint->config;
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] processing packet %d\n", config.name, packet.sequence);
    if (config.process_packet_function(config.context, config.id, packet.sequence, packet.payload,
                                       packet.payload_bytes) == 0) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] process packet failed\n", config.name);
        return false;
    }
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] process packet %d successful\n", config.name,
              packet.sequence);
    return true;
}

// Records the processed packet and drops any partial reassembly that this
// sequence has moved out of reach.
void record_received_packet(orrim_endpoint_t *endpoint, uint16_t sequence, int datagram_bytes) {
    auto *entry = static_cast<orrim_received_packet_data_t *>(
        orrim_sequence_buffer_insert(endpoint->received_packets, sequence));
    orrim_sequence_buffer_advance_with_cleanup(endpoint->fragment_reassembly, sequence,
                                               orrim_fragment_reassembly_data_cleanup);
    entry->time = endpoint->time;
    entry->packet_bytes = static_cast<uint32_t>(datagram_bytes) +
                          static_cast<uint32_t>(endpoint->config.packet_overhead_bytes);
}

void smooth_rtt(orrim_endpoint_t *endpoint, float sample) {
    const float difference = endpoint->rtt - sample;
    if ((endpoint->rtt == 0.0f && sample > 0.0f) ||
        std::fabs(static_cast<double>(difference)) < 0.00001) {
        endpoint->rtt = sample;
    } else {
        endpoint->rtt += (sample - endpoint->rtt) * endpoint->config.rtt_smoothing_factor;
    }
}

void take_rtt_sample(orrim_endpoint_t *endpoint, uint16_t sequence,
                     const orrim_sent_packet_data_t *entry) {
    const float sample = static_cast<float>(endpoint->time - entry->time) * 1000.0f;
    endpoint->rtt_history_buffer[sequence % endpoint->config.rtt_history_size] = sample;
    smooth_rtt(endpoint, sample);
}

void acknowledge(orrim_endpoint_t *endpoint, uint16_t sequence) {
    auto *entry = static_cast<orrim_sent_packet_data_t *>(
        orrim_sequence_buffer_find(endpoint->sent_packets, sequence));
    if (entry == nullptr || entry->acked != 0) {
        return;
    }
    const orrim_config_t &config = endpoint->config;
    if (endpoint->num_acks >= config.ack_buffer_size) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR,
                  "[%s] ack buffer is full. dropped ack for packet %d. make sure you call "
                  "orrim_endpoint_clear_acks\n",
                  config.name, sequence);
        return;
    }
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] acked packet %d\n", config.name, sequence);
    endpoint->acks[endpoint->num_acks++] = sequence;
    count(endpoint, ORRIM_COUNTER_PACKETS_ACKED);
    entry->acked = 1;
    take_rtt_sample(endpoint, sequence, entry);
}

void walk_acks(orrim_endpoint_t *endpoint, uint16_t ack, uint32_t ack_bits) {
    for (int i = 0; i < 32; ++i) {
        if ((ack_bits & (1u << i)) != 0) {
            acknowledge(endpoint, static_cast<uint16_t>(ack - i));
        }
    }
}

void receive_regular(orrim_endpoint_t *endpoint, const uint8_t *packet_data, int packet_bytes) {
    count(endpoint, ORRIM_COUNTER_PACKETS_RECEIVED);
    incoming_packet packet{};
    if (!read_regular_header(endpoint, packet_data, packet_bytes, &packet) ||
        !is_new_sequence(endpoint, packet.sequence) || !process(endpoint, packet)) {
        return;
    }
    record_received_packet(endpoint, packet.sequence, packet_bytes);
    walk_acks(endpoint, packet.ack, packet.ack_bits);
}

}  // namespace

extern "C" {

ORRIM_API void orrim_endpoint_receive_packet(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                                             int packet_bytes) {
    const orrim_config_t &config = endpoint->config;
    if (config.process_packet_function == nullptr) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] no process packet function. packet ignored\n",
                  config.name);
        return;
    }
    if (packet_bytes > config.max_packet_size + max_datagram_overhead) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] packet too large to receive. packet is at least %d bytes, maximum is %d\n",
                  config.name, packet_bytes - max_datagram_overhead, config.max_packet_size);
        count(endpoint, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE);
        return;
    }
    if (is_fragment(packet_data, packet_bytes)) {
        receive_fragment(endpoint, packet_data, packet_bytes);
    } else {
        receive_regular(endpoint, packet_data, packet_bytes);
    }
}

}  // extern "C"
