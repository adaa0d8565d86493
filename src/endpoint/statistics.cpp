// The statistics update: RTT figures from the RTT history, packet loss and
// the three bandwidths from the older half of each packet buffer.

#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "endpoint/endpoint.h"
#include "sequence/sequence_buffer.h"

namespace {

using orrim::detail::find;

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

struct sample_totals {
    float min = 10000.0f;
    float max = 0.0f;
    float sum = 0.0f;
    int count = 0;

    void add(float v) {
        if (is_sample(v)) {
            min = v < min ? v : min;
            max = v > max ? v : max;
            sum += v;
            ++count;
        }
    }
};

struct spread_totals {
    float above_min_sum = 0.0f;
    float above_min_max = 0.0f;
    float squares_from_avg = 0.0f;

    void add(float v, float min, float avg) {
        if (is_sample(v)) {
            const float above_min = v - min;
            const float from_avg = v - avg;
            above_min_sum += above_min;
            above_min_max = above_min > above_min_max ? above_min : above_min_max;
            squares_from_avg += from_avg * from_avg;
        }
    }
};

#if defined(__SSE2__)
// The history is read four samples at a time: a lane that holds no sample is
// masked to a value that changes nothing (the starting minimum, or 0). The
// order in which samples are summed is free, so four partial sums are kept.
float lane_sum(__m128 v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

float lane_min(__m128 v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    const float low = lanes[1] < lanes[0] ? lanes[1] : lanes[0];
    const float high = lanes[3] < lanes[2] ? lanes[3] : lanes[2];
    return high < low ? high : low;
}

float lane_max(__m128 v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    const float low = lanes[1] > lanes[0] ? lanes[1] : lanes[0];
    const float high = lanes[3] > lanes[2] ? lanes[3] : lanes[2];
    return high > low ? high : low;
}

int lane_count(__m128i v) {
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

sample_totals total_samples(const float *history, int size) {
    sample_totals totals;
    int i = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    const __m128 start_min = _mm_set1_ps(10000.0f);
    __m128 min = start_min;
    __m128 max = zero;
    __m128 sum = zero;
    __m128i count = _mm_setzero_si128();
    for (; i + 4 <= size; i += 4) {
        const __m128 v = _mm_loadu_ps(history + i);
        const __m128 valid = _mm_cmpge_ps(v, zero);
        const __m128 sample_or_zero = _mm_and_ps(valid, v);
        min = _mm_min_ps(min, _mm_or_ps(sample_or_zero, _mm_andnot_ps(valid, start_min)));
        max = _mm_max_ps(max, sample_or_zero);
        sum = _mm_add_ps(sum, sample_or_zero);
        count = _mm_sub_epi32(count, _mm_castps_si128(valid));
    }
    totals.min = lane_min(min);
    totals.max = lane_max(max);
    totals.sum = lane_sum(sum);
    totals.count = lane_count(count);
#endif
    for (; i < size; ++i) {
        totals.add(history[i]);
    }
    return totals;
}

spread_totals total_spread(const float *history, int size, float min, float avg) {
    spread_totals totals;
    int i = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    const __m128 mins = _mm_set1_ps(min);
    const __m128 avgs = _mm_set1_ps(avg);
    __m128 above_sum = zero;
    __m128 above_max = zero;
    __m128 squares = zero;
    for (; i + 4 <= size; i += 4) {
        const __m128 v = _mm_loadu_ps(history + i);
        const __m128 valid = _mm_cmpge_ps(v, zero);
        const __m128 above_min = _mm_and_ps(valid, _mm_sub_ps(v, mins));
        const __m128 from_avg = _mm_and_ps(valid, _mm_sub_ps(v, avgs));
        above_sum = _mm_add_ps(above_sum, above_min);
        above_max = _mm_max_ps(above_max, above_min);
        squares = _mm_add_ps(squares, _mm_mul_ps(from_avg, from_avg));
    }
    totals.above_min_sum = lane_sum(above_sum);
    totals.above_min_max = lane_max(above_max);
    totals.squares_from_avg = lane_sum(squares);
#endif
    for (; i < size; ++i) {
        totals.add(history[i], min, avg);
    }
    return totals;
}

rtt_figures compute_rtt_figures(const float *history, int size) {
    rtt_figures figures{};
    const sample_totals samples = total_samples(history, size);
    if (samples.count == 0) {
        return figures;
    }
    const auto count = static_cast<float>(samples.count);
    figures.min = samples.min == 10000.0f ? 0.0f : samples.min;
    figures.max = samples.max;
    figures.avg = samples.sum / count;
    const spread_totals spread = total_spread(history, size, figures.min, figures.avg);
    figures.jitter_avg_vs_min = spread.above_min_sum / count;
    figures.jitter_max_vs_min = spread.above_min_max;
    figures.jitter_stddev_vs_avg = std::sqrt(spread.squares_from_avg / count);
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
// The endpoint's tables hold entries of exactly their record's size, and in
// the usual power-of-two table the slot is a mask of the sequence, so the
// walk reads the slot words and entries directly.
template <typename Entry, typename Visit>
void for_each_in_window(const orrim_sequence_buffer_t *buffer, int size, Visit visit) {
    if (size < 2) {
        return;
    }
    const auto first = static_cast<uint16_t>(buffer->sequence - size);
    const auto entries = static_cast<unsigned>(buffer->num_entries);
    if ((entries & (entries - 1)) != 0) {
        for (int i = 0; i < size / 2; ++i) {
            const auto *entry =
                static_cast<const Entry *>(find(buffer, static_cast<uint16_t>(first + i)));
            if (entry != nullptr) {
                visit(*entry);
            }
        }
        return;
    }
    const unsigned mask = entries - 1;
    const auto *records = reinterpret_cast<const Entry *>(buffer->entry_data);
    for (int i = 0; i < size / 2; ++i) {
        const auto sequence = static_cast<uint16_t>(first + i);
        const unsigned slot = sequence & mask;
        if (buffer->entry_sequence[slot] == sequence) {
            visit(records[slot]);
        }
    }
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

// What the sent-packets window holds, gathered in one pass for the packet
// loss and the sent and acknowledged bandwidths.
struct sent_window {
    int sent = 0;
    int dropped = 0;
    byte_span all;
    byte_span acked;
};

sent_window gather_sent_window(const orrim_endpoint_t *endpoint) {
    sent_window window;
    for_each_in_window<orrim_sent_packet_data_t>(
        endpoint->sent_packets, endpoint->config.sent_packets_buffer_size,
        [&window](const orrim_sent_packet_data_t &entry) {
            ++window.sent;
            window.all.add(entry.time, entry.packet_bytes);
            if (entry.acked != 0) {
                window.acked.add(entry.time, entry.packet_bytes);
            } else {
                ++window.dropped;
            }
        });
    return window;
}

void smooth_bandwidth(float *stored, const byte_span &span, float factor) {
    if (span.has_rate()) {
        *stored = smoothed(*stored, span.kbps(), factor);
    }
}

void update_packet_loss(orrim_endpoint_t *endpoint, const sent_window &window) {
    if (window.sent == 0) {
        endpoint->packet_loss = 0.0f;
        return;
    }
    const float value =
        static_cast<float>(window.dropped) * 100.0f / static_cast<float>(window.sent);
    endpoint->packet_loss =
        smoothed(endpoint->packet_loss, value, endpoint->config.packet_loss_smoothing_factor);
}

void update_bandwidths(orrim_endpoint_t *endpoint, const sent_window &window) {
    const orrim_config_t &config = endpoint->config;
    byte_span received;
    for_each_in_window<orrim_received_packet_data_t>(
        endpoint->received_packets, config.received_packets_buffer_size,
        [&received](const orrim_received_packet_data_t &entry) {
            received.add(entry.time, entry.packet_bytes);
        });
    const float factor = config.bandwidth_smoothing_factor;
    smooth_bandwidth(&endpoint->sent_bandwidth_kbps, window.all, factor);
    smooth_bandwidth(&endpoint->received_bandwidth_kbps, received, factor);
    smooth_bandwidth(&endpoint->acked_bandwidth_kbps, window.acked, factor);
}

}  // namespace

extern "C" {

ORRIM_API void orrim_endpoint_update(orrim_endpoint_t *endpoint, double time) {
    endpoint->time = time;
    const int history_size = endpoint->config.rtt_history_size;
    store_rtt_figures(endpoint, history_size < 1 ? rtt_figures{}
                                                 : compute_rtt_figures(endpoint->rtt_history_buffer,
                                                                       history_size));
    const sent_window window = gather_sent_window(endpoint);
    update_packet_loss(endpoint, window);
    update_bandwidths(endpoint, window);
}

}  // extern "C"
