// The loops of the statistics update, in two builds: a portable one (SSE2
// on x86-64, plain C++ elsewhere) and one for processors with AVX2, chosen
// once when the library is loaded. Both give the same counts, byte sums and
// extremes; float sums may differ in their last bits, as they are added in
// another order.

#pragma once

#include <orrim.h>

#include <cfloat>
#include <cstdint>

namespace orrim::detail {

// Empty history entries hold -1; any negative value (and NaN) is skipped.
inline bool is_sample(float value) { return value >= 0.0f; }

// The first pass over the RTT history. The minimum starts at 10000, so
// samples above it leave it there.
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

// The second pass, which needs the first one's minimum and average.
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

// Bytes and the span of entry times over a bandwidth window. The sum is
// kept in 64 bits so that large windows of large packets cannot overflow.
struct byte_span {
    uint64_t bytes = 0;
    double earliest = static_cast<double>(FLT_MAX);
    double latest = 0.0;

    void add(double time, uint64_t packet_bytes) {
        bytes += packet_bytes;
        earliest = time < earliest ? time : earliest;
        latest = time > latest ? time : latest;
    }

    void merge(const byte_span &other) {
        bytes += other.bytes;
        earliest = other.earliest < earliest ? other.earliest : earliest;
        latest = other.latest > latest ? other.latest : latest;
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

    void add(const orrim_sent_packet_data_t &entry) {
        ++sent;
        all.add(entry.time, entry.packet_bytes);
        if (entry.acked != 0) {
            acked.add(entry.time, entry.packet_bytes);
        } else {
            ++dropped;
        }
    }
};

// A stretch of a window whose slots lie side by side: `count` slots from
// `sequences` and `entries` on, which hold first_sequence, first_sequence
// + 1, … when they hold the window's entries at all. The run never crosses
// sequence 65535, so first_sequence + count stays below 65537.
template <typename Entry>
struct window_run {
    const uint32_t *sequences;
    const Entry *entries;
    int count;
    uint32_t first_sequence;
};

inline void add_entry(sent_window *window, const orrim_sent_packet_data_t &entry) {
    window->add(entry);
}

inline void add_entry(byte_span *span, const orrim_received_packet_data_t &entry) {
    span->add(entry.time, entry.packet_bytes);
}

// Adds the run's entries from index `from` on, one at a time.
template <typename Accumulator, typename Entry>
void add_run_entries(Accumulator *accumulator, const window_run<Entry> &run, int from) {
    for (int i = from; i < run.count; ++i) {
        if (run.sequences[i] == run.first_sequence + static_cast<uint32_t>(i)) {
            add_entry(accumulator, run.entries[i]);
        }
    }
}

struct statistics_kernels {
    sample_totals (*total_samples)(const float *history, int size);
    spread_totals (*total_spread)(const float *history, int size, float min, float avg);
    void (*add_sent_run)(sent_window *window, const window_run<orrim_sent_packet_data_t> &run);
    void (*add_received_run)(byte_span *span, const window_run<orrim_received_packet_data_t> &run);
};

// The portable build, which runs everywhere.
extern const statistics_kernels portable_kernels;

// The AVX2 build; null where the compiler cannot target AVX2.
const statistics_kernels *avx2_kernels() noexcept;

// The kernels the update uses: AVX2 where it runs, else the portable ones.
const statistics_kernels &chosen_kernels();

}  // namespace orrim::detail
