// The RTT tally: fixed-point totals and extremes per block of the RTT
// history, which a new sample marks for counting again, and the figures the
// update takes from them (see tally.h for the scheme).

#include "endpoint/tally.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "endpoint/endpoint.h"
#include "endpoint/statistics.h"
#include "sequence/sequence_buffer.h"

namespace {

using namespace orrim::detail;

// Fixed-point RTT samples: 1/4096 ms (a quarter of a microsecond), rounded
// down, below 2^18 ms (262 s). A sample is then below 2^30 and its square
// below 2^60, so that sixteen squares add up in 64 bits. Larger samples
// are counted apart, and while the history holds one its figures are taken
// by the full float pass.
constexpr float fixed_scale = 4096.0f;
constexpr float fixed_limit = 262144.0f;
constexpr int squares_run = 16;

__extension__ typedef unsigned __int128 u128;

u128 squares_of(const uint64_t (&words)[2]) {
    return (static_cast<u128>(words[1]) << 64) | words[0];
}

void store_squares(uint64_t (&words)[2], u128 value) {
    words[0] = static_cast<uint64_t>(value);
    words[1] = static_cast<uint64_t>(value >> 64);
}

struct block_totals {
    uint64_t sum = 0;
    u128 squares = 0;
    uint32_t count = 0;
    uint32_t outliers = 0;
    float min = FLT_MAX;
    float max = 0.0f;
};

// Up to 16 samples: their squares add up below 2^64.
void count_run(block_totals *totals, const float *samples, int size) {
    uint64_t squares = 0;
    for (int i = 0; i < size; ++i) {
        const float value = samples[i];
        if (!is_sample(value)) {
            continue;
        }
        totals->min = min_of(totals->min, value);
        totals->max = max_of(totals->max, value);
        ++totals->count;
        if (value < fixed_limit) {
            const auto fixed = static_cast<uint64_t>(static_cast<int32_t>(value * fixed_scale));
            totals->sum += fixed;
            squares += fixed * fixed;
        } else {
            ++totals->outliers;
        }
    }
    totals->squares += squares;
}

block_totals count_block(const float *samples, int size) {
    block_totals totals;
    for (int done = 0; done < size; done += squares_run) {
        count_run(&totals, samples + done, std::min(squares_run, size - done));
    }
    return totals;
}

block_totals stored_block(const orrim_rtt_tally_t &tally, int block) {
    const orrim_rtt_sums_t &sums = tally.blocks[block];
    block_totals totals;
    totals.sum = sums.sum;
    totals.squares = squares_of(sums.squares);
    totals.count = sums.count;
    totals.outliers = sums.outliers;
    totals.min = tally.block_min[block];
    totals.max = tally.block_max[block];
    return totals;
}

void store_block(orrim_rtt_tally_t *tally, int block, const block_totals &totals) {
    orrim_rtt_sums_t &sums = tally->blocks[block];
    sums.sum = totals.sum;
    store_squares(sums.squares, totals.squares);
    sums.count = totals.count;
    sums.outliers = totals.outliers;
    tally->block_min[block] = totals.min;
    tally->block_max[block] = totals.max;
}

// Counts one block again and moves the totals by the difference. Returns
// false when the block may have held the history's minimum or maximum and
// no longer does, so that the extremes must be taken from every block.
bool recount_block(orrim_rtt_tally_t *tally, const float *history, int size, int block) {
    const int first = block << tally->block_shift;
    const int length = std::min(size - first, 1 << tally->block_shift);
    const block_totals before = stored_block(*tally, block);
    const block_totals after = count_block(history + first, length);
    store_block(tally, block, after);
    orrim_rtt_sums_t &all = tally->all;
    all.sum = all.sum - before.sum + after.sum;
    store_squares(all.squares, squares_of(all.squares) - before.squares + after.squares);
    all.count = all.count - before.count + after.count;
    all.outliers = all.outliers - before.outliers + after.outliers;
    if ((before.min == tally->min && after.min > before.min) ||
        (before.max == tally->max && after.max < before.max)) {
        return false;
    }
    tally->min = min_of(tally->min, after.min);
    tally->max = max_of(tally->max, after.max);
    return true;
}

void take_extremes_from_blocks(orrim_rtt_tally_t *tally) {
    tally->min = FLT_MAX;
    tally->max = 0.0f;
    for (int block = 0; block < tally->num_blocks; ++block) {
        tally->min = min_of(tally->min, tally->block_min[block]);
        tally->max = max_of(tally->max, tally->block_max[block]);
    }
}

void clear_rtt_tally(orrim_rtt_tally_t *tally) {
    const int shift = tally->block_shift;
    const int blocks = tally->num_blocks;
    *tally = orrim_rtt_tally_t{};
    tally->block_shift = shift;
    tally->num_blocks = blocks;
    for (int block = 0; block < blocks; ++block) {
        tally->block_min[block] = FLT_MAX;
    }
    tally->min = FLT_MAX;
}

// The changed-blocks mask with every block's bit set; with ORRIM_RTT_BLOCKS
// (64) blocks that is all of its bits, which no shift of 1 can give.
uint64_t every_block(const orrim_rtt_tally_t &tally) {
    return tally.num_blocks == ORRIM_RTT_BLOCKS ? ~uint64_t{0}
                                                : (uint64_t{1} << tally.num_blocks) - 1;
}

// Blocks hold at least 8 samples, more in a history of more than
// 8 * ORRIM_RTT_BLOCKS.
constexpr int smallest_block_shift = 3;

void bring_rtt_tally_up_to_date(orrim_endpoint_t *endpoint) {
    orrim_rtt_tally_t &tally = endpoint->internal.rtt;
    const float *history = endpoint->rtt_history_buffer;
    const int size = endpoint->config.rtt_history_size;
    bool extremes_kept = true;
    for (uint64_t changed = tally.changed_blocks; changed != 0; changed &= changed - 1) {
        extremes_kept &= recount_block(&tally, history, size, std::countr_zero(changed));
    }
    tally.changed_blocks = 0;
    if (!extremes_kept) {
        take_extremes_from_blocks(&tally);
    }
}

// 128 bits as a double, each half converted on its own, so that no
// conversion routine of the compiler's runtime is called.
double to_double(u128 value) {
    return static_cast<double>(static_cast<uint64_t>(value >> 64)) * 18446744073709551616.0 +
           static_cast<double>(static_cast<uint64_t>(value));
}

}  // namespace

namespace orrim::detail {

void start_tallies(orrim_endpoint_t *endpoint) {
    orrim_rtt_tally_t &tally = endpoint->internal.rtt;
    const int size = endpoint->config.rtt_history_size;
    int shift = smallest_block_shift;
    while (((size - 1) >> shift) >= ORRIM_RTT_BLOCKS) {
        ++shift;
    }
    tally.block_shift = shift;
    tally.num_blocks = ((size - 1) >> shift) + 1;
    clear_rtt_tally(&tally);
    tally.changed_blocks = every_block(tally);
    restart_window_tallies(endpoint);
}

void mark_rtt_tally_for_recount(orrim_endpoint_t *endpoint) {
    orrim_rtt_tally_t &rtt = endpoint->internal.rtt;
    rtt.changed_blocks = every_block(rtt);
}

// The average from the exact sum; the standard deviation from the sums of
// the samples and of their squares, n * squares - sum * sum being exact in
// 128 bits; the extremes as kept.
bool tallied_rtt_figures(orrim_endpoint_t *endpoint, rtt_figures *figures) {
    bring_rtt_tally_up_to_date(endpoint);
    const orrim_rtt_tally_t &tally = endpoint->internal.rtt;
    if (tally.all.outliers != 0) {
        return false;
    }
    *figures = rtt_figures{};
    if (tally.all.count == 0) {
        return true;
    }
    const double count = tally.all.count;
    figures->min = saw_rtt_min(tally.min) ? tally.min : 0.0f;
    figures->max = tally.max;
    // The samples were rounded down to fixed point: the mean of one sample,
    // or of samples all alike, can fall a rounding below their minimum,
    // which no average of them lies below.
    const double mean = std::max(static_cast<double>(tally.all.sum) / fixed_scale / count,
                                 static_cast<double>(figures->min));
    figures->avg = static_cast<float>(mean);
    figures->jitter_avg_vs_min = static_cast<float>(mean - figures->min);
    figures->jitter_max_vs_min = figures->max - figures->min;
    const u128 spread = static_cast<u128>(tally.all.count) * squares_of(tally.all.squares) -
                        static_cast<u128>(tally.all.sum) * tally.all.sum;
    const double scale = count * static_cast<double>(fixed_scale);
    figures->jitter_stddev_vs_avg = static_cast<float>(std::sqrt(to_double(spread)) / scale);
    return true;
}

}  // namespace orrim::detail
