// The shared link simulator of the tests and orrim-soak: what one direction
// does to the datagrams offered to it, against the model its header states
// (loss from the two-state chain, delays of latency +- jitter, and the order
// that plain and in-order jitter give).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/link_simulator.h"
#include "support/random.h"

namespace {

using orrim_test::LinkDirection;
using orrim_test::LinkSettings;
using orrim_test::ns_from_ms;
using orrim_test::Random;

constexpr uint64_t kSeed = 0x11CC;

// One delivered copy: the offer index it carries and the time it came out.
struct Arrival {
    uint64_t index;
    int64_t time_ns;
};

uint64_t index_of(const std::vector<uint8_t> &bytes) {
    uint64_t index = 0;
    for (size_t i = 0; i < 8; ++i) {
        index |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return index;
}

// Offers `count` datagrams, `spacing_ns` apart from time 0, each carrying its
// index, and takes every copy out at its own due time, in delivery order.
std::vector<Arrival> run(LinkDirection &direction, int count, int64_t spacing_ns) {
    std::vector<Arrival> arrivals;
    const auto deliver_until = [&](int64_t time_ns) {
        while (direction.in_flight() > 0 && direction.next_due_ns() <= time_ns) {
            const int64_t due = direction.next_due_ns();
            direction.deliver_due(due, [&](const std::vector<uint8_t> &bytes) {
                arrivals.push_back({index_of(bytes), due});
            });
        }
    };
    for (int i = 0; i < count; ++i) {
        // What is due by now goes first: it was offered earlier.
        deliver_until(i * spacing_ns);
        uint8_t bytes[8];
        for (int b = 0; b < 8; ++b) {
            bytes[b] = static_cast<uint8_t>(static_cast<uint64_t>(i) >> (8 * b));
        }
        direction.offer(bytes, sizeof bytes, i * spacing_ns);
    }
    deliver_until(std::numeric_limits<int64_t>::max());
    return arrivals;
}

std::vector<Arrival> run(const LinkSettings &settings, int count, int64_t spacing_ns) {
    LinkDirection direction(settings, Random(kSeed, 0));
    return run(direction, count, spacing_ns);
}

LinkSettings jittered(double latency_ms, double jitter_ms, bool in_order) {
    LinkSettings settings;
    settings.latency_ns = ns_from_ms(latency_ms);
    settings.jitter_ns = ns_from_ms(jitter_ms);
    settings.in_order_jitter = in_order;
    return settings;
}

TEST(LinkSimulatorTest, LosesTheLongRunShareTheSettingsGive) {
    struct Case {
        const char *name;
        double loss_percent, burst_percent, burst_length;
    } const cases[] = {
        {"random loss only", 5, 0, 1},
        {"bursts only", 0, 1, 8},
        {"bursts and random loss", 5, 2, 4},
        {"nothing lost", 0, 0, 1},
    };
    constexpr int kOffers = 500000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkSettings settings;
        settings.loss_percent = c.loss_percent;
        settings.burst_percent = c.burst_percent;
        settings.burst_length = c.burst_length;
        LinkDirection direction(settings, Random(kSeed, 0));
        const std::vector<Arrival> arrivals = run(direction, kOffers, ns_from_ms(1));
        const double lost = 100.0 * (kOffers - static_cast<double>(arrivals.size())) / kOffers;
        // Bursts make losses clump, so the share settles more slowly than a
        // coin's: over seeds it spreads by about 0.15 point here.
        EXPECT_NEAR(lost, orrim_test::expected_loss_percent(settings), 0.5);
        EXPECT_EQ(direction.tally().dropped_random + direction.tally().dropped_burst,
                  kOffers - arrivals.size());
    }
}

// Plain jitter draws each delay on its own: a datagram offered s after
// another arrives first when the difference of two uniform draws on
// [-J, J] exceeds s, which has chance (2J - s)^2 / 8J^2 for s < 2J.
TEST(LinkSimulatorTest, PlainJitterReordersNeighboursAsTheirDelaysDiffer) {
    struct Case {
        double spacing_ms, jitter_ms;
    } const cases[] = {{1, 2}, {0.5, 2}, {3, 2}, {5, 2}};
    constexpr int kOffers = 50000;
    for (const Case &c : cases) {
        SCOPED_TRACE("spacing " + std::to_string(c.spacing_ms) + " ms, jitter +-" +
                     std::to_string(c.jitter_ms) + " ms");
        const std::vector<Arrival> arrivals =
            run(jittered(30, c.jitter_ms, false), kOffers, ns_from_ms(c.spacing_ms));
        std::vector<int64_t> time_of(kOffers);
        for (const Arrival &arrival : arrivals) {
            time_of[arrival.index] = arrival.time_ns;
        }
        int overtaken = 0;
        for (int i = 0; i + 1 < kOffers; ++i) {
            overtaken += time_of[static_cast<size_t>(i) + 1] < time_of[static_cast<size_t>(i)];
        }
        const double spread = 2 * c.jitter_ms - c.spacing_ms;
        const double expected =
            spread <= 0 ? 0.0 : spread * spread / (8 * c.jitter_ms * c.jitter_ms);
        EXPECT_NEAR(static_cast<double>(overtaken) / (kOffers - 1), expected, 0.01);
    }
}

// A datagram is overtaken by ones offered at most longest_overtake_ns()
// after it, and delivered at most longest_delay_ns() after its offer; with
// datagrams this close together the extremes come near both bounds.
TEST(LinkSimulatorTest, DelaysAndOvertakingStayWithinTheirBounds) {
    struct Case {
        const char *name;
        double latency_ms, jitter_ms;
        bool in_order;
        double reorder_percent, reorder_delay_ms;
    } const cases[] = {
        {"plain jitter", 30, 5, false, 0, 0},
        {"in-order jitter", 30, 5, true, 0, 0},
        {"in-order jitter and held-back datagrams", 30, 5, true, 10, 20},
        {"jitter beyond the latency", 2, 5, false, 0, 0},
        {"held-back datagrams only", 30, 0, false, 10, 20},
    };
    constexpr int kOffers = 50000;
    const int64_t spacing = ns_from_ms(0.1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkSettings settings = jittered(c.latency_ms, c.jitter_ms, c.in_order);
        settings.reorder_percent = c.reorder_percent;
        settings.reorder_delay_ns = ns_from_ms(c.reorder_delay_ms);
        int64_t longest_delay = 0, longest_overtake = 0;
        uint64_t newest = 0;
        for (const Arrival &arrival : run(settings, kOffers, spacing)) {
            const auto offered = static_cast<int64_t>(arrival.index) * spacing;
            longest_delay = std::max(longest_delay, arrival.time_ns - offered);
            newest = std::max(newest, arrival.index);
            longest_overtake =
                std::max(longest_overtake, static_cast<int64_t>(newest - arrival.index) * spacing);
        }
        const int64_t delay_bound = orrim_test::longest_delay_ns(settings);
        const int64_t overtake_bound = orrim_test::longest_overtake_ns(settings);
        EXPECT_LE(longest_delay, delay_bound);
        EXPECT_GE(longest_delay, delay_bound - delay_bound / 20);
        EXPECT_LE(longest_overtake, overtake_bound);
        EXPECT_GE(longest_overtake, overtake_bound - overtake_bound / 5);
    }
}

struct OrderCase {
    const char *name;
    double latency_ms, jitter_ms, spacing_ms, loss_percent, duplicate_percent;
};

// clang-format off
const OrderCase kOrderCases[] = {
    // name                                  latency jitter spacing loss duplicates
    {"datagrams closer than the jitter",     30,     5,     1,      0,   0},
    {"with loss and duplicates",             30,     10,    2,      10,  20},
    {"jitter beyond the latency",            2,      5,     0.5,    0,   0},
    {"datagrams farther apart than jitter",  30,     2,     10,     5,   5},
};
// clang-format on

LinkSettings settings_of(const OrderCase &c, bool in_order) {
    LinkSettings settings = jittered(c.latency_ms, c.jitter_ms, in_order);
    settings.loss_percent = c.loss_percent;
    settings.duplicate_percent = c.duplicate_percent;
    return settings;
}

// In order, every copy still arrives within latency +- jitter of its offer,
// and never before one offered earlier.
TEST(LinkSimulatorTest, InOrderJitterKeepsSendOrderWithinTheDelayRange) {
    constexpr int kOffers = 50000;
    for (const OrderCase &c : kOrderCases) {
        SCOPED_TRACE(c.name);
        LinkDirection direction(settings_of(c, true), Random(kSeed, 0));
        const int64_t spacing = ns_from_ms(c.spacing_ms);
        const std::vector<Arrival> arrivals = run(direction, kOffers, spacing);
        ASSERT_FALSE(arrivals.empty());
        const int64_t least = std::max<int64_t>(0, ns_from_ms(c.latency_ms - c.jitter_ms));
        const int64_t most = ns_from_ms(c.latency_ms + c.jitter_ms);
        int64_t shortest = most, longest = least;
        int behind = 0, outside = 0;
        for (size_t i = 0; i < arrivals.size(); ++i) {
            const int64_t delay =
                arrivals[i].time_ns - static_cast<int64_t>(arrivals[i].index) * spacing;
            outside += delay < least || delay > most;
            shortest = std::min(shortest, delay);
            longest = std::max(longest, delay);
            behind += i > 0 && arrivals[i].index < arrivals[i - 1].index;
        }
        EXPECT_EQ(behind, 0);
        EXPECT_EQ(direction.tally().out_of_order, 0u);
        EXPECT_EQ(outside, 0);
        // The jitter is still there: delays spread over most of the range.
        EXPECT_LT(shortest - least, (most - least) / 4);
        EXPECT_GT(longest - least, 3 * (most - least) / 4);
    }
}

// With the same seed, in-order jitter makes the same draws as plain jitter
// and only holds each datagram until the latest one offered before it is
// due: its arrival is the running maximum of the plain arrivals.
TEST(LinkSimulatorTest, InOrderJitterHoldsEachDatagramBehindTheLatestBeforeIt) {
    constexpr int kOffers = 50000;
    for (const OrderCase &c : kOrderCases) {
        if (c.duplicate_percent != 0) {
            continue;  // a duplicate's copies cannot be told apart by their bytes
        }
        SCOPED_TRACE(c.name);
        const int64_t spacing = ns_from_ms(c.spacing_ms);
        std::map<uint64_t, int64_t> plain;
        for (const Arrival &arrival : run(settings_of(c, false), kOffers, spacing)) {
            plain[arrival.index] = arrival.time_ns;
        }
        std::map<uint64_t, int64_t> ordered;
        for (const Arrival &arrival : run(settings_of(c, true), kOffers, spacing)) {
            ordered[arrival.index] = arrival.time_ns;
        }
        ASSERT_EQ(ordered.size(), plain.size());
        int64_t latest = 0;
        int differ = 0, held = 0;
        for (const auto &[index, time_ns] : plain) {
            latest = std::max(latest, time_ns);
            differ += ordered[index] != latest;
            held += latest != time_ns;
        }
        EXPECT_EQ(differ, 0);
        if (c.spacing_ms < 2 * c.jitter_ms) {
            EXPECT_GT(held, 0);  // the case does test the ordering
        }
    }
}

}  // namespace
