// Two message objects talking through the simulated link on a virtual clock:
// seeded loss (up to half the datagrams, in bursts too), duplication and
// reordering, both directions, eight channels of the three kinds with
// messages of many sizes, long enough for the message ids of the busy
// channels and, in the long run, the packet sequences to wrap. What users
// rely on is checked against what really happened: reliable channels deliver
// every message exactly once and in order, unreliable ones at most once
// (sequenced ones never older than the newest delivered), each notification
// names, once, a message the peer accepted, queues and memory stay within
// their bounds, and the allocator balances.

#include <gtest/gtest.h>

#include <orrim.h>
#include <orrim_messages.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/link_simulator.h"
#include "support/messages_side.h"
#include "support/random.h"

namespace {

using orrim_test::LinkSettings;
using orrim_test::MessagesSide;
using orrim_test::ns_from_ms;
using orrim_test::Random;

constexpr int kChannels = 8;
constexpr int kKinds[kChannels] = {
    ORRIM_MESSAGES_RELIABLE_ORDERED,     ORRIM_MESSAGES_UNRELIABLE,
    ORRIM_MESSAGES_UNRELIABLE_SEQUENCED, ORRIM_MESSAGES_RELIABLE_ORDERED,
    ORRIM_MESSAGES_RELIABLE_ORDERED,     ORRIM_MESSAGES_UNRELIABLE,
    ORRIM_MESSAGES_UNRELIABLE_SEQUENCED, ORRIM_MESSAGES_RELIABLE_ORDERED};
// Channels 0 (reliable) and 2 (sequenced) carry many tiny messages so that
// their 16-bit ids wrap within a run; the others a few of any size, and
// channel 7 (reliable) now and then one of 2 to 64 KiB, which travels in
// slices.
constexpr int kBusyChannels[] = {0, 2};
constexpr int kLargeChannel = 7;
constexpr int kLargeMessageBytes = 65536;
constexpr int kBusyWindow = 2048;
constexpr int kTickNs = 1000000;  // 1 ms
constexpr int kMaxMessageBytes = 600;
constexpr uint64_t kTrafficStream = 2;  // the link draws from streams 0 and 1
constexpr uint64_t kHeldBlockOverhead = 4;

bool busy(int channel) { return channel == kBusyChannels[0] || channel == kBusyChannels[1]; }
bool reliable(int channel) { return kKinds[channel] == ORRIM_MESSAGES_RELIABLE_ORDERED; }

// A message's length and bytes follow from its side, channel and number
// alone, so the receiver can check every byte: 4 bytes of number, then a
// hashed stream.
uint64_t message_key(int side, int channel, uint32_t number) {
    return (static_cast<uint64_t>(side) << 40) | (static_cast<uint64_t>(channel) << 32) | number;
}

size_t message_length(int side, int channel, uint32_t number) {
    const uint64_t hash = orrim_test::mix64(message_key(side, channel, number));
    if (busy(channel)) {
        return 4 + hash % 5;
    }
    if (channel == kLargeChannel && hash % 16 == 0) {
        return 2048 + (hash >> 8) % (kLargeMessageBytes - 2047);
    }
    // Mostly small, sometimes up to the largest message.
    return hash % 8 == 0 ? 4 + hash % (kMaxMessageBytes - 3) : 4 + hash % 60;
}

std::vector<uint8_t> message_bytes(int side, int channel, uint32_t number) {
    std::vector<uint8_t> bytes(message_length(side, channel, number));
    const uint64_t key = message_key(side, channel, number);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = i < 4 ? static_cast<uint8_t>(number >> (8 * i))
                         : static_cast<uint8_t>(orrim_test::mix64(key + i / 8) >> (8 * (i % 8)));
    }
    return bytes;
}

void configure(orrim_config_t &, orrim_messages_config_t &config) {
    // 1 ms ticks of a dozen messages on each busy channel are far past a
    // game's traffic and its budget; the budget has tests of its own.
    config.send_rate_bytes_per_second = 0;
    config.num_channels = kChannels;
    config.max_messages_per_packet = 64;
    for (int c = 0; c < kChannels; ++c) {
        orrim_messages_channel_config_t &channel = config.channels[c];
        channel.kind = kKinds[c];
        channel.max_message_bytes = kMaxMessageBytes;
        channel.max_queued_messages = busy(c) ? 2 * kBusyWindow : 64;
        channel.max_queued_bytes = 16384;
        channel.window = busy(c) ? kBusyWindow : 32;
        if (c == kLargeChannel) {
            channel.max_message_bytes = kLargeMessageBytes;
            channel.max_queued_messages = 512;
            channel.max_queued_bytes = 4 * kLargeMessageBytes;
            channel.window = 128;
        }
    }
}

// What one side's traffic on one channel did, seen from both ends.
struct ChannelRecord {
    uint32_t sent = 0;                // numbers 0..sent-1 were queued
    std::vector<uint32_t> delivered;  // at the receiver, in order
    std::map<uint32_t, int> times_delivered;
    std::map<uint64_t, int> times_notified;  // at the sender, by id
};

struct Scenario {
    std::string name;
    double loss_percent;
    double burst_percent;
    double burst_length;
    double duplicate_percent;
    double reorder_percent;
    int ticks;
    int busy_batch;  // messages offered per tick on each busy channel
    double named_loss_percent;
    uint64_t seed;
};

class MessagesLink {
public:
    explicit MessagesLink(const Scenario &scenario)
        : scenario_(scenario),
          link_(settings(scenario), settings(scenario), scenario.seed),
          random_(scenario.seed, kTrafficStream),
          sides_{MessagesSide(&configure), MessagesSide(&configure)} {
        for (int s = 0; s < 2; ++s) {
            sides_[s].on_delivery = [this, s](const orrim_test::Delivered &d) {
                record_delivery(1 - s, d);
            };
            sides_[s].on_acked = [this, s](const orrim_test::Notified &n) { record_ack(s, n); };
        }
    }

    static LinkSettings settings(const Scenario &scenario) {
        LinkSettings link;
        link.loss_percent = scenario.loss_percent;
        link.burst_percent = scenario.burst_percent;
        link.burst_length = scenario.burst_length;
        link.duplicate_percent = scenario.duplicate_percent;
        link.reorder_percent = scenario.reorder_percent;
        link.reorder_delay_ns = ns_from_ms(15);
        link.latency_ns = ns_from_ms(10);
        link.jitter_ns = ns_from_ms(3);
        return link;
    }

    MessagesSide &side(int s) { return sides_[s]; }
    ChannelRecord &record(int s, int c) { return records_[s][c]; }

    // One tick: arrivals, new messages (when `sending`), both updates, and
    // the datagrams of both onto the link.
    void tick(bool sending) {
        now_ns_ += kTickNs;
        for (int s = 0; s < 2; ++s) {
            link_.from(1 - s).deliver_due(now_ns_, [this, s](const std::vector<uint8_t> &d) {
                sides_[s].receive_datagram(d);
            });
        }
        for (int s = 0; s < 2 && sending; ++s) {
            send_some(s);
        }
        for (int s = 0; s < 2; ++s) {
            sides_[s].tick(static_cast<double>(now_ns_) * 1e-9);
            for (const std::vector<uint8_t> &datagram : sides_[s].outbox) {
                link_.from(s).offer(datagram.data(), static_cast<int>(datagram.size()), now_ns_);
            }
            sides_[s].outbox.clear();
            check_bounds(s);
        }
    }

    bool reliable_queues_empty() {
        for (int s = 0; s < 2; ++s) {
            for (int c = 0; c < kChannels; ++c) {
                if (orrim_messages_channel_queue_depth(sides_[s].messages, c) != 0 ||
                    orrim_messages_channel_held(sides_[1 - s].messages, c) != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    uint64_t peak_allowed(int s) const { return creation_bytes_[s] + held_bound() + grown_bound(); }
    void note_creation() {
        for (int s = 0; s < 2; ++s) {
            creation_bytes_[s] = sides_[s].allocator.live_bytes();
        }
    }

private:
    // Busy channels try a batch every tick; the others now and then. A
    // refused send keeps its number for a later tick.
    void send_some(int s) {
        for (int c = 0; c < kChannels; ++c) {
            const int attempts = busy(c) ? scenario_.busy_batch : (random_.one_in(4) ? 1 : 0);
            for (int i = 0; i < attempts; ++i) {
                ChannelRecord &r = records_[s][c];
                uint64_t id = 0;
                const int result = sides_[s].send(c, message_bytes(s, c, r.sent), &id);
                if (result != ORRIM_MESSAGES_OK) {
                    ASSERT_TRUE(result == ORRIM_MESSAGES_ERROR_QUEUE_FULL ||
                                result == ORRIM_MESSAGES_ERROR_QUEUE_BYTES)
                        << result;
                    break;
                }
                ASSERT_EQ(id, (static_cast<uint64_t>(c) << 56) | r.sent);
                ++r.sent;
            }
        }
    }

    // A delivery on the side opposite `sender`, of the sender's message.
    void record_delivery(int sender, const orrim_test::Delivered &d) {
        ChannelRecord &r = records_[sender][d.channel];
        const uint32_t number = orrim_test::number_of(d.bytes);
        ASSERT_LT(number, r.sent) << "a message never sent";
        ASSERT_EQ(d.bytes, message_bytes(sender, d.channel, number)) << "bytes changed";
        const int times = ++r.times_delivered[number];
        ASSERT_EQ(times, 1) << "channel " << d.channel << " delivered " << number << " twice";
        if (reliable(d.channel)) {
            ASSERT_EQ(number, static_cast<uint32_t>(r.delivered.size()))
                << "channel " << d.channel << " out of order";
        }
        if (kKinds[d.channel] == ORRIM_MESSAGES_UNRELIABLE_SEQUENCED && !r.delivered.empty()) {
            ASSERT_GT(number, r.delivered.back()) << "older than the newest delivered";
        }
        r.delivered.push_back(number);
    }

    // A notification at `sender`: once per id, of a message the peer took.
    void record_ack(int sender, const orrim_test::Notified &n) {
        ChannelRecord &r = records_[sender][n.channel];
        ASSERT_EQ(n.id >> 56, static_cast<uint64_t>(n.channel));
        const auto number = static_cast<uint32_t>(n.id & 0xFFFFFFFFU);
        ASSERT_LT(number, r.sent);
        ASSERT_EQ(++r.times_notified[n.id], 1) << "notified twice";
        switch (kKinds[n.channel]) {
            case ORRIM_MESSAGES_UNRELIABLE:
                ASSERT_EQ(r.times_delivered.count(number), 1U) << "notified, never delivered";
                break;
            case ORRIM_MESSAGES_UNRELIABLE_SEQUENCED:
                // Delivered, or dropped as older than one delivered before.
                ASSERT_FALSE(r.delivered.empty());
                ASSERT_TRUE(r.times_delivered.count(number) == 1 || r.delivered.back() > number);
                break;
            default:
                // Delivered, or held for delivery in order (checked at the end).
                break;
        }
    }

    void check_bounds(int s) {
        orrim_messages_t *messages = sides_[s].messages;
        for (int c = 0; c < kChannels; ++c) {
            const orrim_messages_channel_config_t &config = sides_[s].config.channels[c];
            ASSERT_LE(orrim_messages_channel_queue_depth(messages, c), config.max_queued_messages);
            ASSERT_LE(orrim_messages_channel_queue_bytes(messages, c), config.max_queued_bytes);
            ASSERT_LE(orrim_messages_channel_held(messages, c), config.window);
        }
        ASSERT_LE(sides_[s].allocator.live_bytes(), peak_allowed(s));
    }

    // The blocks that grow with the traffic, at their largest: each
    // channel's slots and ring, a reliable one's window and the block of a
    // sliced message, and the sent packets' references.
    uint64_t grown_bound() const {
        const orrim_messages_config_t &config = sides_[0].config;
        const auto pow2 = [](uint64_t count) {
            uint64_t size = 1;
            while (size < count) {
                size <<= 1;
            }
            return size;
        };
        uint64_t bound =
            4 * pow2(static_cast<uint64_t>(sides_[0].endpoint_config.sent_packets_buffer_size) *
                     static_cast<uint64_t>(config.max_messages_per_packet));
        for (int c = 0; c < kChannels; ++c) {
            const orrim_messages_channel_config_t &channel = config.channels[c];
            bound += 40 * pow2(static_cast<uint64_t>(channel.max_queued_messages)) +
                     static_cast<uint64_t>(channel.max_queued_bytes);
            if (reliable(c)) {
                bound += 32 * pow2(static_cast<uint64_t>(channel.window)) +
                         static_cast<uint64_t>(channel.max_message_bytes);
            }
        }
        return bound;
    }

    // Each held message pins at most one block of one payload.
    uint64_t held_bound() const {
        uint64_t bound = 0;
        const orrim_messages_config_t &config = sides_[0].config;
        const int payload_bytes = sides_[0].endpoint_config.fragment_threshold;
        for (int c = 0; c < kChannels; ++c) {
            if (reliable(c)) {
                bound += static_cast<uint64_t>(config.channels[c].window) *
                         (kHeldBlockOverhead + static_cast<uint64_t>(payload_bytes));
            }
        }
        return bound;
    }

    Scenario scenario_;
    orrim_test::SimulatedLink link_;
    Random random_;
    MessagesSide sides_[2];
    ChannelRecord records_[2][kChannels];
    uint64_t creation_bytes_[2] = {0, 0};
    int64_t now_ns_ = 0;
};

void run(const Scenario &scenario) {
    EXPECT_NEAR(orrim_test::expected_loss_percent(MessagesLink::settings(scenario)),
                scenario.named_loss_percent, 1.0);
    MessagesLink link(scenario);
    ASSERT_NE(link.side(0).messages, nullptr);
    ASSERT_NE(link.side(1).messages, nullptr);
    link.note_creation();
    const uint64_t creation_blocks[2] = {link.side(0).allocator.live_blocks(),
                                         link.side(1).allocator.live_blocks()};
    for (int tick = 0; tick < scenario.ticks && !::testing::Test::HasFatalFailure(); ++tick) {
        link.tick(true);
    }
    // Then no new messages until every reliable one is acknowledged.
    for (int tick = 0; tick < 60000 && !link.reliable_queues_empty(); ++tick) {
        ASSERT_NO_FATAL_FAILURE(link.tick(false));
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(link.reliable_queues_empty()) << "reliable messages still unacknowledged";
    // Beyond creation's blocks only those that grew with the traffic stay:
    // at most a channel's slots, ring and receive window, and the table's
    // message references.
    const uint64_t grown_blocks = 3 * kChannels + 1;
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < kChannels; ++c) {
            EXPECT_EQ(orrim_messages_channel_held(link.side(s).messages, c), 0);
        }
        EXPECT_LE(link.side(s).allocator.live_blocks(), creation_blocks[s] + grown_blocks)
            << "nothing held once every reliable message is delivered";
        EXPECT_EQ(link.side(s).allocator.foreign_frees(), 0);
    }
    for (int s = 0; s < 2; ++s) {
        const uint64_t packets = orrim_endpoint_counters(
            orrim_messages_endpoint(link.side(s).messages))[ORRIM_COUNTER_PACKETS_SENT];
        if (scenario.ticks > 65536) {
            EXPECT_GT(packets, 65536U) << "the packet sequences wrap";
        }
        for (int c = 0; c < kChannels; ++c) {
            SCOPED_TRACE("side " + std::to_string(s) + " channel " + std::to_string(c));
            ChannelRecord &r = link.record(s, c);
            const uint64_t *sent = orrim_messages_channel_counters(link.side(s).messages, c);
            const uint64_t *got = orrim_messages_channel_counters(link.side(1 - s).messages, c);
            EXPECT_EQ(sent[ORRIM_MESSAGES_COUNTER_SENT], r.sent);
            EXPECT_EQ(sent[ORRIM_MESSAGES_COUNTER_ACKED], r.times_notified.size());
            EXPECT_EQ(got[ORRIM_MESSAGES_COUNTER_DELIVERED], r.delivered.size());
            if (reliable(c)) {
                EXPECT_EQ(r.delivered.size(), r.sent) << "every reliable message delivered";
                EXPECT_EQ(r.times_notified.size(), r.sent) << "and every one notified";
            }
            if (c == kLargeChannel) {
                size_t sliced = 0;
                for (const uint32_t number : r.delivered) {
                    sliced += message_length(s, c, number) > 1019 ? 1 : 0;
                }
                EXPECT_GE(sliced, 5U) << "messages larger than a payload went in slices";
            }
            if (busy(c) && scenario.busy_batch * scenario.ticks > 65536) {
                EXPECT_GT(r.sent, 65536U) << "the ids of a busy channel wrap";
            }
        }
    }
    for (int s = 0; s < 2; ++s) {
        orrim_messages_destroy(link.side(s).messages);
        link.side(s).messages = nullptr;
        EXPECT_EQ(link.side(s).allocator.live_blocks(), 0U) << "the allocator balances";
    }
}

TEST(MessagesLink, ReliableExactlyOnceInOrderUnreliableAtMostOnce) {
    const std::vector<Scenario> scenarios = {
        {"clean", 0, 0, 1, 0, 0, 6000, 12, 0, 1},
        {"10% loss, duplicates, reordering", 10, 0, 1, 5, 10, 7000, 12, 10, 2},
        {"25% loss in bursts", 15, 2, 6, 2, 5, 9000, 12, 25, 3},
        {"50% loss, bursts, duplicates, reordering", 43, 2.5, 6, 5, 10, 12000, 12, 50, 4},
    };
    for (const Scenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        run(scenario);
    }
}

TEST(MessagesLink, PacketSequencesWrapUnderLossToo) {
    run({"20% loss past the packet sequence wrap", 17, 1, 4, 3, 5, 70000, 2, 20, 5});
}

}  // namespace
