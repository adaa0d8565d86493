// Every kernel set this build has (plain C++, SSE2, AVX2 where the processor
// runs it), compiled into this one test, against one-value-at-a-time
// models: presence bits and acked flags exactly, counts, byte sums and
// extremes exactly, and the float sums bit for bit against a model that adds
// in the documented order, so that every set, and every processor the suite
// runs on, gives the same figures. Random histories, slot tables and window
// runs cover the vector bodies, their tails, wraps round the ring and the
// sequences, empty and foreign slots, and garbage in the entries' padding.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/kernels.h"

namespace {

using orrim::detail::byte_span;
using orrim::detail::kernel_set;
using orrim::detail::sample_totals;
using orrim::detail::sent_window;
using orrim::detail::spread_totals;
using orrim::detail::window_run;

// The plain set is taken by reference and always comes first; the SSE2 and AVX2 getters may return
// null, and those sets are left out, so no test has to check a pointer.
std::vector<const kernel_set *> every_kernel_set() {
    std::vector<const kernel_set *> sets = {&orrim::detail::plain_kernels()};
    for (const kernel_set *set : {orrim::detail::sse2_kernels(), orrim::detail::avx2_kernels()}) {
        if (set != nullptr) {
            sets.push_back(set);
        }
    }
    return sets;
}

// Comparing the bits is stricter than comparing floats: == calls 0.0 and -0.0 equal, and calls a
// NaN unequal to an identical NaN.
uint32_t bits_of(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// ---------------------------------------------------------------------------
// Presence bits and acked flags

// A ring of slot words as a sequence buffer holds them around `newest`:
// most slots hold their sequence, some are empty, some hold one a whole
// ring older.
std::vector<uint32_t> random_slot_words(std::mt19937 &random, unsigned slots, uint16_t newest) {
    std::uniform_int_distribution<int> kind(0, 3);
    std::vector<uint32_t> words(slots, ORRIM_SEQUENCE_BUFFER_EMPTY);
    for (unsigned back = 0; back < slots; ++back) {
        // The cast wraps below zero, so newest 5 with back 6 gives 65535. Since slots is a power
        // of two, stepping back a whole ring writes each slot exactly once.
        const auto sequence = static_cast<uint16_t>(newest - back);
        const int k = kind(random);
        // The stale value maps to the same slot as the current one, so the slot index alone can't
        // tell them apart; a kernel has to compare the stored sequence.
        words[sequence & (slots - 1)] = k == 0   ? ORRIM_SEQUENCE_BUFFER_EMPTY
                                        : k == 1 ? static_cast<uint16_t>(sequence - slots)
                                                 : sequence;
    }
    return words;
}

// Bit k stands for sequence newest - k, so bit 0 is the newest itself. The comparison is on the
// full 32-bit word, against the sequence widened from 16 bits.
uint32_t presence_model(const std::vector<uint32_t> &words, uint16_t newest) {
    const auto mask = static_cast<unsigned>(words.size() - 1);
    uint32_t bits = 0;
    for (int k = 0; k < 32; ++k) {
        // In a ring of fewer than 32 slots several k share a slot. With 16 slots, k = 0 and k = 16
        // read the same word, and a stale entry holding newest - 16 clears bit 0 but sets bit 16.
        const auto sequence = static_cast<uint16_t>(newest - k);
        if (words[sequence & mask] == sequence) {
            bits |= 1u << k;
        }
    }
    return bits;
}

TEST(Kernels, PresenceBitsMatchTheModel) {
    // The fixed seed makes a failure repeatable. The generator runs on from one set to the next,
    // so the sets see different tables; they agree with each other because each is held to the
    // model.
    std::mt19937 random(3);
    for (const kernel_set *set : every_kernel_set()) {
        SCOPED_TRACE(set->name);
        for (const unsigned slots : {1u, 2u, 16u, 32u, 64u, 256u}) {
            SCOPED_TRACE(slots);
            // Values below 31 make the 32 sequences wrap past zero, 30 and 31 sit on either side
            // of that limit, and 65535 is the highest sequence.
            for (const uint16_t newest : {0, 5, 30, 31, 32, 63, 255, 256, 1000, 65535}) {
                SCOPED_TRACE(newest);
                const std::vector<uint32_t> words = random_slot_words(random, slots, newest);
                const uint32_t expected = presence_model(words, newest);
                EXPECT_EQ(set->presence_of_ring(words.data(), newest, slots - 1), expected);
                const unsigned newest_slot = newest & (slots - 1);
                // presence_of_words gets no mask, so it can't wrap: the 32 words ending at
                // newest_slot must lie in one stretch inside the array. Slot 31 reads words 0 to
                // 31; slot 30 would start before the array.
                if (slots >= 32 && newest_slot >= 31) {
                    EXPECT_EQ(set->presence_of_words(words.data() + newest_slot, newest), expected);
                }
            }
        }
    }
}

std::vector<orrim_sent_packet_data_t> random_sent_entries(std::mt19937 &random, unsigned count) {
    std::uniform_int_distribution<uint32_t> noise;
    std::vector<orrim_sent_packet_data_t> entries(count);
    for (orrim_sent_packet_data_t &entry : entries) {
        // Sixteen bytes of noise are the source for the copy below, so an entry must not be larger
        // than that. Filling the whole entry leaves random bits in its padding too, which a kernel
        // must not let into the flags.
        uint32_t words[4];
        for (uint32_t &word : words) {
            word = noise(random);
        }
        std::memcpy(&entry, words, sizeof entry);
    }
    return entries;
}

TEST(Kernels, AckedFlagsMatchTheModel) {
    std::mt19937 random(5);
    std::uniform_int_distribution<uint32_t> noise;
    for (const kernel_set *set : every_kernel_set()) {
        SCOPED_TRACE(set->name);
        for (const unsigned slots : {1u, 4u, 32u, 64u, 256u}) {
            SCOPED_TRACE(slots);
            const std::vector<orrim_sent_packet_data_t> entries =
                random_sent_entries(random, slots);
            // The step is odd for the larger rings, so the start moves across block boundaries: 64
            // slots give a step of 9 and visit 0, 9, 18 and so on to 63.
            for (unsigned newest_slot = 0; newest_slot < slots; newest_slot += 1 + slots / 8) {
                uint32_t expected = 0;
                for (unsigned i = 0; i < 32; ++i) {
                    // The unsigned subtraction wraps and the mask brings it back into the ring.
                    // With 64 slots and newest_slot 9, bits 0 to 9 come from slots 9 down to 0,
                    // and bits 10 to 31 from slots 63 down to 42.
                    expected |=
                        static_cast<uint32_t>(entries[(newest_slot - i) & (slots - 1)].acked) << i;
                }
                // Random candidates check that acked_among clears the flags that were not asked
                // for, while acked_flags below must return all 32.
                const uint32_t candidates = noise(random);
                EXPECT_EQ(set->acked_among(entries.data(), newest_slot, slots - 1, candidates),
                          expected & candidates);
                if (newest_slot >= 31) {
                    EXPECT_EQ(set->acked_flags(entries.data() + newest_slot), expected);
                }
            }
        }
    }
}

// The layout the x86 kernels read, as kernels.h states it.
TEST(Kernels, EntriesKeepTheLayoutTheVectorCodeReads) {
#if defined(ORRIM_SSE2_PATHS)
    // The vector code picks fields out by byte offset, so a changed struct would give it wrong
    // figures without a compile error. This pins time at byte 0 and, in the word at byte 8, acked
    // in bit 0 with packet_bytes in the 31 bits above it.
    orrim_sent_packet_data_t sent{};
    sent.time = 12.5;
    sent.acked = 1;
    sent.packet_bytes = 0x5A5A5A5u;
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const uint8_t *>(&sent) + 8, sizeof word);
    EXPECT_EQ(word & 1u, 1u);
    EXPECT_EQ(word >> 1, 0x5A5A5A5u);
    double time = 0.0;
    std::memcpy(&time, &sent, sizeof time);
    EXPECT_EQ(time, 12.5);
    orrim_received_packet_data_t received{};
    // The top bit is set on purpose: a received entry's byte count fills all 32 bits, with no flag
    // sharing the word.
    received.packet_bytes = 0xDEADBEEFu;
    std::memcpy(&word, reinterpret_cast<const uint8_t *>(&received) + 8, sizeof word);
    EXPECT_EQ(word, 0xDEADBEEFu);
#else
    GTEST_SKIP() << "no vector kernels read the entries in this build";
#endif
}

// ---------------------------------------------------------------------------
// The RTT history

std::vector<float> random_history(std::mt19937 &random, int size) {
    // Half the draws fall to the default case, ordinary values; the rest split evenly between -1,
    // other negatives, NaN, zero and values from 10000 up, so unusual entries land in both the
    // blocks of eight and the tail.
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

// A sum in the documented order: sample i into partial i mod 8 over the
// largest multiple of 8, the partials pairwise, then the rest one by one.
// `term` maps a history value to what it adds, 0 for a value that is no
// sample.
template <typename Term>
float sum_in_documented_order(const std::vector<float> &history, Term term) {
    // Size 513 gives 512, leaving one value for the tail loop; size 7 gives 0, so everything goes
    // through the tail.
    const size_t whole = history.size() / 8 * 8;
    float partial[8] = {};
    for (size_t i = 0; i < whole; ++i) {
        // Values that are no sample still take up their place, so the partial depends on the index
        // and not on how many samples came before. The term must be 0 for them, as one NaN would
        // spoil its partial for good.
        partial[i % 8] += term(history[i]);
    }
    // The brackets are part of the contract. Float addition rounds at each step, so another
    // grouping of the same eight partials can change the last bits.
    float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    for (size_t i = whole; i < history.size(); ++i) {
        if (orrim::detail::is_sample(history[i])) {
            sum += term(history[i]);
        }
    }
    return sum;
}

TEST(Kernels, RttPassesMatchTheModelBitForBit) {
    std::mt19937 random(7);
    for (const kernel_set *set : every_kernel_set()) {
        SCOPED_TRACE(set->name);
        for (const int size : {1, 3, 7, 8, 9, 16, 63, 512, 513}) {
            for (int round = 0; round < 20; ++round) {
                SCOPED_TRACE(size);
                const std::vector<float> history = random_history(random, size);
                auto sample = [](float v) { return orrim::detail::is_sample(v) ? v : 0.0f; };
                sample_totals model;
                for (const float v : history) {
                    model.add(v);
                }
                const sample_totals samples = set->total_samples(history.data(), size);
                // Count, minimum and maximum don't depend on the order of adding, so the simple
                // model serves for them; the sum is checked against the ordered model instead.
                EXPECT_EQ(samples.count, model.count);
                EXPECT_EQ(samples.min, model.min);
                EXPECT_EQ(samples.max, model.max);
                EXPECT_EQ(bits_of(samples.sum), bits_of(sum_in_documented_order(history, sample)));

                // A minimum still at 10000 is passed on as 0, and a count of 0 gives an average of
                // 0 rather than 0 / 0, which would be NaN and make the comparisons below
                // meaningless. Size 1 reaches this often.
                const float min = model.min == 10000.0f ? 0.0f : model.min;
                const float avg = model.count == 0 ? 0.0f : samples.sum / float(model.count);
                spread_totals spread_model;
                for (const float v : history) {
                    spread_model.add(v, min, avg);
                }
                const spread_totals spread = set->total_spread(history.data(), size, min, avg);
                EXPECT_EQ(spread.above_min_max, spread_model.above_min_max);
                EXPECT_EQ(bits_of(spread.above_min_sum),
                          bits_of(sum_in_documented_order(history, [&](float v) {
                              return orrim::detail::is_sample(v) ? v - min : 0.0f;
                          })));
                EXPECT_EQ(bits_of(spread.squares_from_avg),
                          bits_of(sum_in_documented_order(history, [&](float v) {
                              // The difference and its square are each rounded to float before the
                              // add. A kernel that fused the multiply with the add would round
                              // once less and could differ in the last bit.
                              const float from_avg = orrim::detail::is_sample(v) ? v - avg : 0.0f;
                              return from_avg * from_avg;
                          })));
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
    // Index i is expected to hold first + i, computed in 32 bits without wrapping, so a run has to
    // end at or before 65535.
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
            // The older value is 256 sequences back, modulo 65536: where 300 is expected the slot
            // holds 44. Empty and older slots keep their noisy entries, so counting one by mistake
            // shows up in the sums.
            sequences[static_cast<size_t>(i)] = k == 0   ? ORRIM_SEQUENCE_BUFFER_EMPTY
                                                : k == 1 ? (expected + 65536 - 256) & 0xFFFFu
                                                         : expected;
            Entry &entry = entries[static_cast<size_t>(i)];
            uint32_t words[sizeof(Entry) / 4];
            for (uint32_t &word : words) {
                word = noise(random);
            }
            std::memcpy(&entry, words, sizeof entry);
            // Time has to be overwritten, since random bits could form a NaN and upset the
            // comparison of extremes.
            entry.time = time(random);
            // A sent entry has 31 bits for the count, so the mask makes the value fit both entry
            // types. Values this large carry a sum past 32 bits after a few entries.
            entry.packet_bytes = noise(random) & 0x7FFFFFFFu;
        }
    }

    window_run<Entry> run() const {
        // The run points into this table's vectors and owns nothing, so the table must outlive it.
        // For a count of 0 the pointers may be null and must not be read.
        return {sequences.data(), entries.data(), static_cast<int>(entries.size()), first};
    }
};

void expect_same_span(const byte_span &actual, const byte_span &expected) {
    EXPECT_EQ(actual.bytes, expected.bytes);
    EXPECT_EQ(actual.earliest, expected.earliest);
    EXPECT_EQ(actual.latest, expected.latest);
}

// Lengths on both sides of 4 and 128 cover full blocks with and without a tail; 131 leaves three
// entries over after blocks of four, and 0 must change nothing.
const int run_lengths[] = {0, 1, 3, 4, 5, 8, 127, 128, 131};

TEST(Kernels, SentRunsMatchTheModel) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> acked(0, 3);
    for (const kernel_set *build : every_kernel_set()) {
        SCOPED_TRACE(build->name);
        for (const int count : run_lengths) {
            SCOPED_TRACE(count);
            // The run starts so that its last sequence is 65535: 128 slots cover 65408 to 65535,
            // the highest a run can reach without wrapping.
            RunTable<orrim_sent_packet_data_t> table(random, count,
                                                     static_cast<uint32_t>(65536 - count));
            for (auto &entry : table.entries) {
                // This replaces the noise in the flag, making about three in four entries acked.
                // It must come before the model and the kernel read the table, as both use the
                // same entries.
                entry.acked = acked(random) == 0 ? 0u : 1u;
            }
            sent_window model;
            orrim::detail::add_run_entries(&model, table.run(), 0);
            // What an earlier run already gathered must be kept and merged.
            sent_window window;
            window.sent = 2;
            window.dropped = 1;
            // 95.0 lies in the middle of the table's 90 to 100, so in short runs it may remain the
            // earliest or latest, while in long ones the run's own times usually take over.
            window.all.add(95.0, 10);
            window.acked.add(95.0, 10);
            sent_window expected = model;
            expected.sent += 2;
            expected.dropped += 1;
            expected.all.merge(window.all);
            expected.acked.merge(window.acked);

            build->add_sent_run(&window, table.run());

            EXPECT_EQ(window.sent, expected.sent);
            EXPECT_EQ(window.dropped, expected.dropped);
            expect_same_span(window.all, expected.all);
            expect_same_span(window.acked, expected.acked);
        }
    }
}

TEST(Kernels, ReceivedRunsMatchTheModel) {
    std::mt19937 random(13);
    for (const kernel_set *build : every_kernel_set()) {
        SCOPED_TRACE(build->name);
        for (const int count : run_lengths) {
            SCOPED_TRACE(count);
            // With first at 300, older slots hold values from 44 up, so none of them wraps below
            // zero here; the run to the top of the range is left to the sent test.
            const RunTable<orrim_received_packet_data_t> table(random, count, 300);
            byte_span model;
            orrim::detail::add_run_entries(&model, table.run(), 0);

            // The span starts out empty, so the kernel's result has to equal the model directly,
            // with no merging, and a run of 0 must leave it as a new byte_span.
            byte_span span;
            build->add_received_run(&span, table.run());

            expect_same_span(span, model);
        }
    }
}

}  // namespace
