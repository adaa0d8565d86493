// The two builds of the statistics loops against a one-value-at-a-time
// model: counts, byte sums and extremes must match exactly, float sums to
// within rounding. Random histories and window runs cover the vector bodies,
// their tails, empty and foreign slots, and garbage in the entries' padding.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "endpoint/statistics_kernels.h"
#include "frame/cpu.h"

namespace {

using orrim::detail::byte_span;
using orrim::detail::sample_totals;
using orrim::detail::sent_window;
using orrim::detail::spread_totals;
using orrim::detail::statistics_kernels;
using orrim::detail::window_run;

// Runs each available kernel table on random input and compares its results with a scalar model.
// Each test walks the list from builds_to_test, and one fixed-seed generator per test feeds all
// builds in turn, so a later build sees different data from the one before, but the same data on
// each run. The first test feeds float arrays through two passes, the second needing a minimum and
// average derived from the first. The other two lay out sequences and entries in a RunTable and
// hand the kernel and the model the same view of it.
struct Build {
    const char *name;
    const statistics_kernels *kernels;
};

std::vector<Build> builds_to_test() {
    std::vector<Build> builds = {{"portable", &orrim::detail::portable_kernels}};
    // Both conditions must hold before the table is used: the pointer is non-null and
    // avx2_usable() agrees. Otherwise the tests run on the portable kernels alone and can still
    // pass.
    if (orrim::detail::avx2_kernels() != nullptr && orrim::detail::avx2_usable()) {
        builds.push_back({"avx2", orrim::detail::avx2_kernels()});
    }
    return builds;
}

// Float sums of up to 513 terms of this size agree to well within this.
void expect_sum_near(float actual, float expected) {
    // The relative part scales with the sum and the fixed part keeps a sum near zero from
    // demanding exact equality: an expected 100000 allows about 1.001, an expected 0 allows 0.001.
    EXPECT_NEAR(actual, expected, 1e-5f * std::fabs(expected) + 1e-3f);
}

// Half of the entries are ordinary values. The rest are split evenly between -1, other negatives,
// NaN, zero and values from 10000 up, so unusual entries land at varying positions within a
// vector.
std::vector<float> random_history(std::mt19937 &random, int size) {
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<float> value(0.0f, 300.0f);
    std::vector<float> history(static_cast<size_t>(size));
    for (float &entry : history) {
        switch (kind(random)) {
            case 0:
                entry = -1.0f;
                break;
            case 1:
                entry = -value(random);
                break;
            case 2:
                entry = std::numeric_limits<float>::quiet_NaN();
                break;
            case 3:
                entry = 0.0f;
                break;
            case 4:
                entry = 10000.0f + value(random);
                break;
            default:
                entry = value(random);
                break;
        }
    }
    return history;
}

TEST(StatisticsKernels, RttPassesMatchTheModel) {
    std::mt19937 random(7);
    for (const Build &build : builds_to_test()) {
        SCOPED_TRACE(build.name);
        // An AVX2 register holds eight floats, so 7, 8 and 9 straddle one full vector, 63 leaves
        // seven over, and 513 leaves one after 64 vectors.
        for (const int size : {1, 3, 7, 8, 9, 16, 63, 512, 513}) {
            for (int round = 0; round < 20; ++round) {
                SCOPED_TRACE(size);
                const std::vector<float> history = random_history(random, size);
                sample_totals model;
                for (const float v : history) {
                    model.add(v);
                }
                const sample_totals samples = build.kernels->total_samples(history.data(), size);
                EXPECT_EQ(samples.count, model.count);
                // NaN never equals itself, so a NaN that leaked into an extreme would fail here
                // even if the model had it too.
                EXPECT_EQ(samples.min, model.min);
                EXPECT_EQ(samples.max, model.max);
                expect_sum_near(samples.sum, model.sum);

                // Both builds get the model's minimum and average, not the kernel's own, so
                // rounding in the first pass can't disturb the second. A minimum still at 10000
                // becomes 0, and a count of zero skips the division.
                const float min = model.min == 10000.0f ? 0.0f : model.min;
                const float avg = model.count == 0 ? 0.0f : model.sum / float(model.count);
                spread_totals spread_model;
                for (const float v : history) {
                    spread_model.add(v, min, avg);
                }
                const spread_totals spread =
                    build.kernels->total_spread(history.data(), size, min, avg);
                EXPECT_EQ(spread.above_min_max, spread_model.above_min_max);
                expect_sum_near(spread.above_min_sum, spread_model.above_min_sum);
                expect_sum_near(spread.squares_from_avg, spread_model.squares_from_avg);
            }
        }
    }
}

// A run of slots as a table would hold them: most hold their expected
// sequence, some are empty or hold an older one, and every entry's bytes
// start out as noise so that the padding is never zero.
template <typename Entry>
struct RunTable {
    std::vector<uint32_t> sequences;
    std::vector<Entry> entries;
    uint32_t first;

    RunTable(std::mt19937 &random, int count, uint32_t first_sequence)
        : sequences(static_cast<size_t>(count)),
          entries(static_cast<size_t>(count)),
          first(first_sequence) {
        std::uniform_int_distribution<int> kind(0, 5);
        std::uniform_int_distribution<uint32_t> noise;
        std::uniform_real_distribution<double> time(90.0, 100.0);
        for (int i = 0; i < count; ++i) {
            const auto expected = first + static_cast<uint32_t>(i);
            const int k = kind(random);
            // One slot in six is empty and one in six holds the sequence 256 earlier, wrapped to
            // 16 bits: for an expected 300, 65580 & 0xFFFF gives 44.
            sequences[static_cast<size_t>(i)] = k == 0   ? ORRIM_SEQUENCE_BUFFER_EMPTY
                                                : k == 1 ? (expected + 65536 - 256) & 0xFFFFu
                                                         : expected;
            Entry &entry = entries[static_cast<size_t>(i)];
            // The copy below reads sizeof entry bytes from this array, so the size of Entry must
            // be a multiple of four.
            uint32_t words[sizeof(Entry) / 4];
            for (uint32_t &word : words) {
                word = noise(random);
            }
            std::memcpy(&entry, words, sizeof entry);
            // Noise read as a floating-point time could be NaN or huge, so a real time replaces
            // it.
            entry.time = time(random);
            entry.packet_bytes = noise(random) & 0x7FFFFFFFu;
        }
    }

    // The view points into this table's vectors, so the table must outlive it.
    window_run<Entry> run() const {
        return {sequences.data(), entries.data(), static_cast<int>(entries.size()), first};
    }
};

void expect_same_span(const byte_span &actual, const byte_span &expected) {
    EXPECT_EQ(actual.bytes, expected.bytes);
    EXPECT_EQ(actual.earliest, expected.earliest);
    EXPECT_EQ(actual.latest, expected.latest);
}

// These cover an empty run, lengths on both sides of four, and long runs that leave three entries
// (127, 131) or none (128) past a multiple of four.
const int run_lengths[] = {0, 1, 3, 4, 5, 8, 127, 128, 131};

TEST(StatisticsKernels, SentRunsMatchTheModel) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> acked(0, 3);
    for (const Build &build : builds_to_test()) {
        SCOPED_TRACE(build.name);
        for (const int count : run_lengths) {
            SCOPED_TRACE(count);
            // The run ends exactly at sequence 65535: a count of 4 covers 65532 to 65535.
            RunTable<orrim_sent_packet_data_t> table(random, count,
                                                     static_cast<uint32_t>(65536 - count));
            // The constructor left noise in acked, so it is reset to 0 or 1, with about three
            // entries in four acked.
            for (auto &entry : table.entries) {
                entry.acked = acked(random) == 0 ? 0u : 1u;
            }
            sent_window model;
            orrim::detail::add_run_entries(&model, table.run(), 0);
            // What an earlier run already gathered must be kept and merged.
            sent_window window;
            window.sent = 2;
            window.dropped = 1;
            // 95.0 lies inside the entries' range of 90 to 100, so either side of the merge can
            // supply the earliest or latest time.
            window.all.add(95.0, 10);
            window.acked.add(95.0, 10);
            sent_window expected = model;
            expected.sent += 2;
            expected.dropped += 1;
            expected.all.merge(window.all);
            expected.acked.merge(window.acked);

            build.kernels->add_sent_run(&window, table.run());

            EXPECT_EQ(window.sent, expected.sent);
            EXPECT_EQ(window.dropped, expected.dropped);
            expect_same_span(window.all, expected.all);
            expect_same_span(window.acked, expected.acked);
        }
    }
}

TEST(StatisticsKernels, ReceivedRunsMatchTheModel) {
    std::mt19937 random(13);
    for (const Build &build : builds_to_test()) {
        SCOPED_TRACE(build.name);
        for (const int count : run_lengths) {
            SCOPED_TRACE(count);
            const RunTable<orrim_received_packet_data_t> table(random, count, 300);
            byte_span model;
            orrim::detail::add_run_entries(&model, table.run(), 0);

            // This span starts fresh, so a run of length 0 must leave it equal to an untouched
            // model.
            byte_span span;
            build.kernels->add_received_run(&span, table.run());

            expect_same_span(span, model);
        }
    }
}

}  // namespace
