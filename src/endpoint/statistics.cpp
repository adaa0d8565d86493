// The statistics update: RTT figures from the RTT history, packet loss and
// the three bandwidths from the older half of each packet buffer.

#include <algorithm>
#include <cmath>

#include "endpoint/endpoint.h"
#include "kernels/kernels.h"
#include "endpoint/statistics.h"
#include "endpoint/tally.h"
#include "sequence/sequence_buffer.h"

namespace {

using orrim::detail::byte_span;
using orrim::detail::kernel_set;
using orrim::detail::rtt_figures;
using orrim::detail::sample_totals;
using orrim::detail::sent_window;
using orrim::detail::spread_totals;
using orrim::detail::window_run;

bool sums_overflowed(const rtt_figures &figures) {
    return std::isfinite(figures.max) &&
           !(std::isfinite(figures.avg) && std::isfinite(figures.jitter_avg_vs_min) &&
             std::isfinite(figures.jitter_stddev_vs_avg));
}

// The full pass again with its sums in double precision, for finite samples
// whose float sums overflowed: sums beyond 3.4e38 ms, squares of samples
// beyond 1.8e19 ms. Each figure is then at most the largest sample, and
// finite.
void compute_wide_sums(const float *history, int size, rtt_figures *figures) {
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < size; ++i) {
        if (orrim::detail::is_sample(history[i])) {
            sum += history[i];
            ++count;
        }
    }
    figures->avg = static_cast<float>(sum / count);
    double above_min = 0.0;
    double squares = 0.0;
    for (int i = 0; i < size; ++i) {
        if (orrim::detail::is_sample(history[i])) {
            above_min += static_cast<double>(history[i]) - figures->min;
            const double from_avg = static_cast<double>(history[i]) - figures->avg;
            squares += from_avg * from_avg;
        }
    }
    figures->jitter_avg_vs_min = static_cast<float>(above_min / count);
    figures->jitter_stddev_vs_avg = static_cast<float>(std::sqrt(squares / count));
}

// The full pass over the history, in the documented order, for a history
// whose samples the tally cannot add up exactly.
rtt_figures compute_rtt_figures(const kernel_set &kernels, const float *history, int size) {
    rtt_figures figures{};
    const sample_totals samples = kernels.total_samples(history, size);
    if (samples.count == 0) {
        return figures;
    }
    const auto count = static_cast<float>(samples.count);
    figures.min = orrim::detail::saw_rtt_min(samples.min) ? samples.min : 0.0f;
    figures.max = samples.max;
    figures.avg = samples.sum / count;
    const spread_totals spread = kernels.total_spread(history, size, figures.min, figures.avg);
    figures.jitter_avg_vs_min = spread.above_min_sum / count;
    figures.jitter_max_vs_min = spread.above_min_max;
    figures.jitter_stddev_vs_avg = std::sqrt(spread.squares_from_avg / count);
    if (sums_overflowed(figures)) {
        compute_wide_sums(history, size, &figures);
    }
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

void update_bandwidths(orrim_endpoint_t *endpoint, const sent_window &window,
                       const byte_span &received) {
    const float factor = endpoint->config.bandwidth_smoothing_factor;
    smooth_bandwidth(&endpoint->sent_bandwidth_kbps, window.all, factor);
    smooth_bandwidth(&endpoint->received_bandwidth_kbps, received, factor);
    smooth_bandwidth(&endpoint->acked_bandwidth_kbps, window.acked, factor);
}

}  // namespace

namespace orrim::detail {

namespace {

// Adds up the window: the older half of the table's size in sequences
// before the buffer's `sequence` (the configured size: the endpoint makes
// each table as large as configured). A buffer of fewer than 2 entries has
// none. In a power-of-two table of plain records the window's slots lie
// side by side, wrapping at most once per pass over the table, so the
// kernels read them as runs; any other table is searched entry by entry.
template <typename Entry, typename Accumulator>
void gather_window(const orrim_sequence_buffer_t *buffer, Accumulator *accumulator,
                   void (*add_run)(Accumulator *, const window_run<Entry> &)) {
    const int size = buffer->num_entries;
    if (size < 2) {
        return;
    }
    const uint16_t first = oldest_sequence(buffer);
    const int count = size / 2;
    if (!orrim::detail::entries_side_by_side(buffer, static_cast<int>(sizeof(Entry)))) {
        for (int i = 0; i < count; ++i) {
            const auto *entry =
                static_cast<const Entry *>(find(buffer, static_cast<uint16_t>(first + i)));
            if (entry != nullptr) {
                orrim::detail::add_entry(accumulator, *entry);
            }
        }
        return;
    }
    const auto entries = static_cast<unsigned>(buffer->num_entries);
    const auto *records = reinterpret_cast<const Entry *>(buffer->entry_data);
    // A run ends where the slots wrap; since the table size divides 65536,
    // the sequences wrap there too, if at all.
    for (int done = 0; done < count;) {
        const auto sequence = static_cast<uint16_t>(first + done);
        const unsigned slot = sequence & (entries - 1);
        const int length = std::min(count - done, static_cast<int>(entries - slot));
        add_run(accumulator,
                window_run<Entry>{buffer->entry_sequence + slot, records + slot, length, sequence});
        done += length;
    }
}

}  // namespace

sent_window gather_sent_window(const kernel_set &kernels, const orrim_sequence_buffer_t *buffer) {
    sent_window window;
    gather_window(buffer, &window, kernels.add_sent_run);
    return window;
}

byte_span gather_received_window(const kernel_set &kernels, const orrim_sequence_buffer_t *buffer) {
    byte_span span;
    gather_window(buffer, &span, kernels.add_received_run);
    return span;
}

}  // namespace orrim::detail

namespace {

// The first step of an update, and all of a time-only call: a time that is
// not usable changes nothing.
bool store_time(orrim_endpoint_t *endpoint, double time) {
    if (!orrim::detail::time_is_usable(endpoint->config.name, time)) {
        return false;
    }
    if (time < endpoint->time) {
        orrim::detail::note_time_went_back(endpoint);
    }
    endpoint->time = time;
    return true;
}

}  // namespace

extern "C" {

ORRIM_API void orrim_endpoint_set_time(orrim_endpoint_t *endpoint, double time) {
    store_time(endpoint, time);
}

ORRIM_API void orrim_endpoint_update(orrim_endpoint_t *endpoint, double time) {
    if (!store_time(endpoint, time)) {
        return;
    }
    const kernel_set &kernels = orrim::detail::active_kernels;
    rtt_figures figures{};
    if (!orrim::detail::tallied_rtt_figures(endpoint, &figures)) {
        figures = compute_rtt_figures(kernels, endpoint->rtt_history_buffer,
                                      endpoint->config.rtt_history_size);
    }
    store_rtt_figures(endpoint, figures);
    const sent_window window = orrim::detail::tallied_sent_window(kernels, endpoint);
    update_packet_loss(endpoint, window);
    update_bandwidths(endpoint, window, orrim::detail::tallied_received_window(kernels, endpoint));
}

ORRIM_API void orrim_endpoint_tables_changed(orrim_endpoint_t *endpoint) {
    orrim::detail::note_tables_changed(endpoint);
}

}  // extern "C"
