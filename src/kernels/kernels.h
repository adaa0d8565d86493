// The vector kernels: the few loops of the per-packet paths and of the
// statistics update that run over many slots at once. One interface, one
// implementation file per instruction set (plain C++ everywhere, SSE2 and
// AVX2 on x86), and one choice, made while the library is loaded, that
// every caller reads through `active_kernels`. Protocol files call these
// functions and hold no intrinsics.
//
// Every implementation gives the same answer to the bit, the float sums
// included: the sums over the RTT history are taken in one order on every
// processor. Sample i goes into partial sum i mod 8 over the largest
// multiple of 8 samples; the partials are added as
// ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7)), and the samples left
// over are added one by one in order. Minima and maxima are taken the same
// way, partial by partial, so that even the sign of a zero agrees. The
// library builds with -ffp-contract=off, so that no compiler fuses a
// multiply and an add into one rounding on some processors and not others.
//
// The record layout the x86 kernels rely on, checked below and by
// `kernels_test`: a sequence buffer's slot words are 32-bit, side by side;
// sent and received entries are 16 bytes apart with the time (a double) at
// byte 0 and a 32-bit word at byte 8, which for a received entry is the
// byte count, and for a sent entry holds the acked flag in bit 0 and the
// byte count in bits 1 to 31 (the bit-field's layout on x86). Bytes 12 to
// 15 are padding, of any value.

#pragma once

#include <orrim.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace orrim::detail {

static_assert(sizeof(orrim_sent_packet_data_t) == 16 &&
                  offsetof(orrim_sent_packet_data_t, time) == 0,
              "sent entries: 16 bytes, the time first");
static_assert(sizeof(orrim_received_packet_data_t) == 16 &&
                  offsetof(orrim_received_packet_data_t, time) == 0 &&
                  offsetof(orrim_received_packet_data_t, packet_bytes) == 8,
              "received entries: 16 bytes, the time first, the byte count at byte 8");

// Empty history entries hold -1; any negative value (and NaN) is skipped.
inline bool is_sample(float value) { return value >= 0.0f; }

// ms: where the minimum of the RTT samples starts, above any sample the
// history keeps; a minimum still there after a pass saw no sample.
inline constexpr float rtt_min_start = 10000.0f;
inline bool saw_rtt_min(float min) { return min < rtt_min_start; }

// Minimum and maximum as the vector instructions take them: on a tie (0
// and -0) the second operand.
inline float min_of(float kept, float value) { return kept < value ? kept : value; }
inline float max_of(float kept, float value) { return kept > value ? kept : value; }

// The eight partials of the documented order, brought together: the sums
// pairwise, the minima and maxima from `start` on, partial 0 first.
inline float sum_of_partials(const float partial[8]) {
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
           ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

inline float min_of_partials(const float partial[8], float start) {
    for (int i = 0; i < 8; ++i) {
        start = partial[i] < start ? partial[i] : start;
    }
    return start;
}

inline float max_of_partials(const float partial[8], float start) {
    for (int i = 0; i < 8; ++i) {
        start = partial[i] > start ? partial[i] : start;
    }
    return start;
}

// The first pass over the RTT history. The minimum starts at
// rtt_min_start, so samples above it leave it there. `add` takes the
// samples left over after the partials.
struct sample_totals {
    float min = rtt_min_start;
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

struct kernel_set {
    const char *name;

    // Bit k is set when the slot word k places before `newest_word` holds
    // newest - k, for k from 0 to 31: the 32 words lie side by side, newest
    // last, and newest is at least 31, so that no expected sequence wraps.
    uint32_t (*presence_of_words)(const uint32_t *newest_word, uint16_t newest);
    // The same for a ring of mask + 1 slots (a power of two), where newest -
    // k sits in slot (newest - k) & mask, wrap or no wrap.
    uint32_t (*presence_of_ring)(const uint32_t *slot_words, uint16_t newest, unsigned mask);
    // Bit i is the acked flag of the entry i slots before `newest_entry`,
    // for i from 0 to 31, the 32 entries side by side.
    uint32_t (*acked_flags)(const orrim_sent_packet_data_t *newest_entry);
    // Of the bits in `candidates`, those whose entry (newest_slot - i) &
    // mask in a ring of mask + 1 entries is acknowledged.
    uint32_t (*acked_among)(const orrim_sent_packet_data_t *entries, unsigned newest_slot,
                            unsigned mask, uint32_t candidates);

    sample_totals (*total_samples)(const float *history, int size);
    spread_totals (*total_spread)(const float *history, int size, float min, float avg);
    void (*add_sent_run)(sent_window *window, const window_run<orrim_sent_packet_data_t> &run);
    void (*add_received_run)(byte_span *span, const window_run<orrim_received_packet_data_t> &run);
};

// The implementations: plain C++ is always there; SSE2 and AVX2 are null
// where the build leaves them out (AVX2 also where the processor cannot run
// it).
const kernel_set &plain_kernels() noexcept;
const kernel_set *sse2_kernels() noexcept;
const kernel_set *avx2_kernels() noexcept;

// The set this processor takes, chosen once while the library is loaded:
// AVX2 where it runs, else SSE2 where built, else plain C++. Not to be read
// while other files' statics are being initialised.
extern const kernel_set active_kernels;

}  // namespace orrim::detail
