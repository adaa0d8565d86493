/*
 * Recomputes an endpoint's packet loss, bandwidth and RTT figures from its raw tables and compares
 * them with what the endpoint itself holds. StatisticsModel::update() gathers the older half of
 * each packet window into Span totals, blends the results into its stored figures and rebuilds the
 * RTT figures from the whole history. statistics_disagreement() then compares the two sides
 * without changing the model. The smoothed figures build on their previous values, so update()
 * must keep step with the endpoint's own updates; a skipped or repeated call can leave the two
 * apart for many updates.
 */
#include "support/statistics_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace orrim_test {

namespace {

// Moves the stored figure towards the value by the given fraction: stored 10, value 20 and factor
// 0.1 give 11. A gap of at most 0.00001 is closed at once, so the figure settles on the value
// itself. Keep the float arithmetic in this order, since the result is compared exactly.
float smoothed(float stored, float value, float factor) {
    if (std::fabs(static_cast<double>(stored - value)) > 0.00001) {
        return (value - stored) * factor + stored;
    }
    return value;
}

// A span without a rate leaves the stored figure as it was; it does not pull it towards 0.
void smooth(float *stored, const Span &span, float factor) {
    if (span.has_rate()) {
        *stored = smoothed(*stored, span.kbps(), factor);
    }
}

// The valid samples of the history: not negative, not NaN.
std::vector<double> samples_of(const orrim_endpoint_t *endpoint) {
    std::vector<double> samples;
    const float *history = endpoint->rtt_history_buffer;
    for (int i = 0; i < endpoint->config.rtt_history_size; ++i) {
        if (history[i] >= 0.0f) {
            samples.push_back(history[i]);
        }
    }
    return samples;
}

// Every entry in the older half of the S sequences before the buffer's.
template <typename Entry, typename Visit>
void visit_window(const orrim_sequence_buffer_t *buffer, Visit visit) {
    const int size = buffer->num_entries;
    if (size < 2) {
        return;
    }
    for (int i = 0; i < size / 2; ++i) {
        // The cast wraps the sequence into 16 bits. With 256 entries and a buffer sequence of 1000
        // the loop visits 744 to 871; with a sequence of 100 it starts at 65380. Sequences with no
        // entry are skipped.
        const auto sequence = static_cast<uint16_t>(buffer->sequence - size + i);
        const void *entry =
            orrim_sequence_buffer_find(const_cast<orrim_sequence_buffer_t *>(buffer), sequence);
        if (entry != nullptr) {
            visit(*static_cast<const Entry *>(entry));
        }
    }
}

std::string describe(const char *figure, double endpoint_value, double model_value,
                     const char *within) {
    char text[256];
    // The %a form shows the exact value, for figures that differ only in their last bit.
    std::snprintf(text, sizeof text, "%s: endpoint %.9g (%a), model %.9g (%a)%s", figure,
                  endpoint_value, endpoint_value, model_value, model_value, within);
    return text;
}

// The first figure that differs in any bit, named.
struct ExactFigure {
    const char *name;
    float endpoint_value;
    float model_value;
};

// The first figure further from the exact one than its tolerance.
struct NearFigure {
    const char *name;
    float endpoint_value;
    float model_value;
    double tolerance;
};

}  // namespace

void Span::add(double time, uint64_t packet_bytes) {
    bytes += packet_bytes;
    times.push_back(time);
}

// Needs at least one entry, as does latest(): both dereference the found element. has_rate() tests
// for an empty span before calling either.
double Span::earliest() const {
    return std::min(static_cast<double>(FLT_MAX), *std::min_element(times.begin(), times.end()));
}

double Span::latest() const { return std::max(0.0, *std::max_element(times.begin(), times.end())); }

// Entries that share one non-negative time have no rate, which keeps kbps() from dividing by zero.
bool Span::has_rate() const {
    return !times.empty() && earliest() != static_cast<double>(FLT_MAX) && latest() > earliest();
}

// The factor 0.008 turns bytes into kilobits: 125000 bytes over a span of 2 seconds are 1000
// kilobits, so 500 kbps. Call it only when has_rate() holds.
float Span::kbps() const {
    return static_cast<float>(static_cast<double>(bytes) * 0.008 / (latest() - earliest()));
}

RttFigures rtt_by_definition(const orrim_endpoint_t *endpoint) {
    const std::vector<double> samples = samples_of(endpoint);
    RttFigures figures;
    if (samples.empty()) {
        return figures;
    }
    const auto count = static_cast<double>(samples.size());
    // The search for the minimum starts at 10000, and a result still at 10000 is reported as 0.
    // Samples of 12000 and 13000 therefore give a minimum of 0, and the jitter below is measured
    // from 0.
    const double min = std::min(10000.0, *std::min_element(samples.begin(), samples.end()));
    const double max = std::max(0.0, *std::max_element(samples.begin(), samples.end()));
    figures.min = min == 10000.0 ? 0.0f : static_cast<float>(min);
    figures.max = static_cast<float>(max);
    figures.largest_sample = max;
    double sum = 0;
    for (double v : samples) {
        sum += v;
    }
    const double avg = sum / count;
    figures.avg = static_cast<float>(avg);
    double above_min = 0;
    double above_min_max = 0;
    double squares = 0;
    // A second pass, because it needs the finished minimum and average. Samples 10, 20 and 30 give
    // an average of 20, jitter 10 on average and 20 at most, and a deviation of sqrt(200 / 3),
    // about 8.16.
    for (double v : samples) {
        above_min += v - figures.min;
        above_min_max = std::max(above_min_max, v - figures.min);
        squares += (v - avg) * (v - avg);
    }
    figures.jitter_avg = static_cast<float>(above_min / count);
    figures.jitter_max = static_cast<float>(above_min_max);
    figures.jitter_stddev = static_cast<float>(std::sqrt(squares / count));
    return figures;
}

double rtt_tolerance(const RttFigures &exact, double value) {
    const double rounding = 1.0 / 4096 + 1e-6 * std::fabs(value);
    // The largest sample decides, not the value being checked: one sample of 300000 in the history
    // adds 3 to the tolerance of each figure.
    return exact.largest_sample >= 262144.0 ? rounding + 1e-5 * exact.largest_sample : rounding;
}

void StatisticsModel::update(const orrim_endpoint_t *endpoint) {
    const orrim_config_t &config = endpoint->config;
    Span all;
    Span acked;
    Span unacked;
    visit_window<orrim_sent_packet_data_t>(
        endpoint->sent_packets, [&](const orrim_sent_packet_data_t &entry) {
            all.add(entry.time, entry.packet_bytes);
            (entry.acked != 0 ? acked : unacked).add(entry.time, entry.packet_bytes);
        });
    const auto sent = static_cast<int>(all.times.size());
    const auto dropped = static_cast<int>(unacked.times.size());
    Span received;
    visit_window<orrim_received_packet_data_t>(endpoint->received_packets,
                                               [&](const orrim_received_packet_data_t &entry) {
                                                   received.add(entry.time, entry.packet_bytes);
                                               });
    // With 32 of 128 packets unacked the value to blend in is 25. An empty window sets the loss to
    // 0 directly, without smoothing, unlike the bandwidths.
    packet_loss =
        sent == 0
            ? 0.0f
            : smoothed(packet_loss, static_cast<float>(dropped) * 100.0f / static_cast<float>(sent),
                       config.packet_loss_smoothing_factor);
    smooth(&sent_kbps, all, config.bandwidth_smoothing_factor);
    smooth(&received_kbps, received, config.bandwidth_smoothing_factor);
    smooth(&acked_kbps, acked, config.bandwidth_smoothing_factor);
    rtt = rtt_by_definition(endpoint);
}

std::string statistics_disagreement(const orrim_endpoint_t *endpoint,
                                    const StatisticsModel &model) {
    float sent = 0;
    float received = 0;
    float acked = 0;
    orrim_endpoint_bandwidth(const_cast<orrim_endpoint_t *>(endpoint), &sent, &received, &acked);
    const RttFigures &rtt = model.rtt;
    const ExactFigure exact[] = {
        {"packet_loss", endpoint->packet_loss, model.packet_loss},
        {"sent_bandwidth_kbps", sent, model.sent_kbps},
        {"received_bandwidth_kbps", received, model.received_kbps},
        {"acked_bandwidth_kbps", acked, model.acked_kbps},
        {"rtt_min", endpoint->rtt_min, rtt.min},
        {"rtt_max", endpoint->rtt_max, rtt.max},
    };
    // Rows are tried in table order and the first mismatch returns, so later figures may disagree
    // as well.
    for (const ExactFigure &figure : exact) {
        // Written so that a NaN on either side disagrees.
        if (!(figure.endpoint_value == figure.model_value)) {
            return describe(figure.name, figure.endpoint_value, figure.model_value, "");
        }
    }
    // A jitter is a difference between larger figures, so its tolerance follows their size and not
    // its own. A jitter of 0.5 around an average of 1000 may be off by about 0.00124. The
    // deviation can exceed the average, hence the larger of the two.
    const NearFigure near[] = {
        {"rtt_avg", endpoint->rtt_avg, rtt.avg, rtt_tolerance(rtt, rtt.avg)},
        {"jitter_avg_vs_min_rtt", endpoint->jitter_avg_vs_min_rtt, rtt.jitter_avg,
         rtt_tolerance(rtt, rtt.avg)},
        {"jitter_max_vs_min_rtt", endpoint->jitter_max_vs_min_rtt, rtt.jitter_max,
         rtt_tolerance(rtt, rtt.max)},
        {"jitter_stddev_vs_avg_rtt", endpoint->jitter_stddev_vs_avg_rtt, rtt.jitter_stddev,
         rtt_tolerance(rtt, std::max(rtt.avg, rtt.jitter_stddev))},
    };
    for (const NearFigure &figure : near) {
        const double off = std::fabs(static_cast<double>(figure.endpoint_value) -
                                     static_cast<double>(figure.model_value));
        // Written so that a NaN on either side disagrees.
        if (!(off <= figure.tolerance)) {
            char within[64];
            std::snprintf(within, sizeof within, ", off by %.3g, more than %.3g", off,
                          figure.tolerance);
            return describe(figure.name, figure.endpoint_value, figure.model_value, within);
        }
    }
    return {};
}

}  // namespace orrim_test
