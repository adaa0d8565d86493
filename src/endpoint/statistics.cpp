// The statistics update: RTT figures from the RTT history, packet loss and
// the three bandwidths from the older half of each packet buffer.

#include <cfloat>
#include <cmath>

#include "endpoint/endpoint.h"

namespace {

struct rtt_figures {
    float min;
    float max;
    float avg;
    float jitter_avg_vs_min;
    float jitter_max_vs_min;
    float jitter_stddev_vs_avg;
};

// Empty history entries hold -1; any negative value is skipped.
bool is_sample(float value) { return value >= 0.0f; }

rtt_figures compute_rtt_figures(const float *history, int size) {
    rtt_figures figures{};
    float min = 10000.0f;
    float max = 0.0f;
    float sum = 0.0f;
    int samples = 0;
    for (int i = 0; i < size; ++i) {
        const float v = history[i];
        if (is_sample(v)) {
            min = v < min ? v : min;
            max = v > max ? v : max;
            sum += v;
            ++samples;
        }
    }
    if (samples == 0) {
        return figures;
    }
    figures.min = min == 10000.0f ? 0.0f : min;
    figures.max = max;
    figures.avg = sum / static_cast<float>(samples);
    float jitter_sum = 0.0f;
    float jitter_max = 0.0f;
    float variance_sum = 0.0f;
    for (int i = 0; i < size; ++i) {
        const float v = history[i];
        if (is_sample(v)) {
            const float above_min = v - figures.min;
            const float from_avg = v - figures.avg;
            jitter_sum += above_min;
            jitter_max = above_min > jitter_max ? above_min : jitter_max;
            variance_sum += from_avg * from_avg;
        }
    }
    figures.jitter_avg_vs_min = jitter_sum / static_cast<float>(samples);
    figures.jitter_max_vs_min = jitter_max;
    figures.jitter_stddev_vs_avg = std::sqrt(variance_sum / static_cast<float>(samples));
    return figures;
}

void store_rtt_figures(orrim_endpoint_t *endpoint, const rtt_figures &figures) {
    endpoint->rtt_min = figures.min;
    endpoint->rtt_max = figures.max;
    endpoint->rtt_avg = figures.avg;
    endpoint->jitter_avg_vs_min_rtt = figures.jitter_avg_vs_min;
    endpoint->jitter_max_vs_min_rtt = figures.jitter_max_vs_min;
    endpoint->jitter_stddev_vs_avg_rtt = figures.jitter_stddev_vs_avg;
}

float smoothed(float stored, float value, float factor) {
    const float difference = stored - value;
    if (std::fabs(static_cast<double>(difference)) > 0.00001) {
        return (value - stored) * factor + stored;
    }
    return value;
}

// Visits the entries of the window: the older half of the `size` sequences
// before the buffer's `sequence`. A buffer of fewer than 2 entries has none.
template <typename Entry, typename Visit>
void for_each_in_window(orrim_sequence_buffer_t *buffer, int size, Visit visit) {
    if (size < 2) {
        return;
    }
    const auto first = static_cast<uint16_t>(buffer->sequence - size);
    for (int i = 0; i < size / 2; ++i) {
        const auto *entry = static_cast<const Entry *>(
            orrim_sequence_buffer_find(buffer, static_cast<uint16_t>(first + i)));
        if (entry != nullptr) {
            visit(*entry);
        }
    }
}

float packet_loss_value(orrim_endpoint_t *endpoint) {
    int sent = 0;
    int dropped = 0;
    for_each_in_window<orrim_sent_packet_data_t>(endpoint->sent_packets,
                                                 endpoint->config.sent_packets_buffer_size,
                                                 [&](const orrim_sent_packet_data_t &entry) {
                                                     ++sent;
                                                     dropped += entry.acked == 0 ? 1 : 0;
                                                 });
    if (sent == 0) {
        return -1.0f;
    }
    return static_cast<float>(dropped) * 100.0f / static_cast<float>(sent);
}

// Bytes and the span of entry times over a bandwidth window. The sum is
// kept in 64 bits so that large windows of large packets cannot overflow.
struct byte_span {
    uint64_t bytes = 0;
    double earliest = static_cast<double>(FLT_MAX);
    double latest = 0.0;

    void add(double time, uint32_t packet_bytes) {
        bytes += packet_bytes;
        earliest = time < earliest ? time : earliest;
        latest = time > latest ? time : latest;
    }

    bool has_rate() const { return earliest != static_cast<double>(FLT_MAX) && latest > earliest; }

    float kbps() const {
        return static_cast<float>(static_cast<double>(bytes) * 0.008 / (latest - earliest));
    }
};

void smooth_bandwidth(float *stored, const byte_span &span, float factor) {
    if (span.has_rate()) {
        *stored = smoothed(*stored, span.kbps(), factor);
    }
}

void update_packet_loss(orrim_endpoint_t *endpoint) {
    const float value = packet_loss_value(endpoint);
    endpoint->packet_loss = value < 0.0f ? 0.0f
                                         : smoothed(endpoint->packet_loss, value,
                                                    endpoint->config.packet_loss_smoothing_factor);
}

void update_bandwidths(orrim_endpoint_t *endpoint) {
    const orrim_config_t &config = endpoint->config;
    byte_span sent;
    byte_span acked;
    for_each_in_window<orrim_sent_packet_data_t>(endpoint->sent_packets,
                                                 config.sent_packets_buffer_size,
                                                 [&](const orrim_sent_packet_data_t &entry) {
                                                     sent.add(entry.time, entry.packet_bytes);
                                                     if (entry.acked != 0) {
                                                         acked.add(entry.time, entry.packet_bytes);
                                                     }
                                                 });
    byte_span received;
    for_each_in_window<orrim_received_packet_data_t>(
        endpoint->received_packets, config.received_packets_buffer_size,
        [&](const orrim_received_packet_data_t &entry) {
            received.add(entry.time, entry.packet_bytes);
        });
    const float factor = config.bandwidth_smoothing_factor;
    smooth_bandwidth(&endpoint->sent_bandwidth_kbps, sent, factor);
    smooth_bandwidth(&endpoint->received_bandwidth_kbps, received, factor);
    smooth_bandwidth(&endpoint->acked_bandwidth_kbps, acked, factor);
}

}  // namespace

extern "C" {

ORRIM_API void orrim_endpoint_update(orrim_endpoint_t *endpoint, double time) {
    endpoint->time = time;
    const int history_size = endpoint->config.rtt_history_size;
    store_rtt_figures(endpoint, history_size < 1 ? rtt_figures{}
                                                 : compute_rtt_figures(endpoint->rtt_history_buffer,
                                                                       history_size));
    update_packet_loss(endpoint);
    update_bandwidths(endpoint);
}

}  // extern "C"
