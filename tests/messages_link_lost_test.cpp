// The lost link: a silence long enough for the peer's packet sequence to
// come round must end in a reported lost link, with no message reported
// acknowledged that the peer did not deliver; shorter silences, idle
// links and acknowledgements lost on an unreliable channel must not.

#include <gtest/gtest.h>

#include <orrim.h>
#include <orrim_messages.h>

#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/messages_side.h"

namespace {

using orrim_test::MessagesSide;
using orrim_test::numbered_message;

constexpr double kTick = 0.01;  // 100 Hz

// Two objects, each queueing one reliable and one unreliable message a
// tick, so that a payload goes every tick; a direction that is dark drops
// every datagram.
class Pair {
public:
    explicit Pair(const MessagesSide::Adjust &adjust = {})
        : sides_{MessagesSide(adjust), MessagesSide(adjust)} {}

    MessagesSide &side(int s) { return sides_[s]; }

    // Ticks from `from` for `count` ticks; dark[s] drops what s sends.
    void run(int from, int count, const bool dark[2], bool traffic = true) {
        for (int tick = from; tick < from + count; ++tick) {
            const double now = tick * kTick;
            for (int s = 0; s < 2; ++s) {
                MessagesSide &self = sides_[s];
                self.update(now);
                if (traffic) {
                    self.send(0, numbered_message(next_[s]));
                    self.send(1, numbered_message(next_[s]));
                    ++next_[s];
                }
                self.flush(now);
            }
            for (int s = 0; s < 2; ++s) {
                sides_[s].deliver_to(sides_[1 - s], [&](size_t) { return dark[s]; });
            }
        }
    }

    // Every message a side was told was acknowledged, the peer delivered.
    void expect_no_false_acknowledgement() {
        for (int s = 0; s < 2; ++s) {
            std::set<uint64_t> delivered;
            for (const auto &message : sides_[1 - s].delivered) {
                delivered.insert(message.id);
            }
            int false_acks = 0;
            for (const auto &notified : sides_[s].notified) {
                // Unreliable messages carry no id on the wire to match.
                false_acks += notified.channel == 0 && delivered.count(notified.id) == 0 ? 1 : 0;
            }
            EXPECT_EQ(false_acks, 0) << "side " << s;
        }
    }

private:
    MessagesSide sides_[2];
    uint32_t next_[2] = {0, 0};
};

struct Blackout {
    std::string name;
    bool dark[2];
    float link_lost_ms;
};

// 340 s of silence at 100 Hz is 34 000 payloads: past the half of the
// sequence space where the old packets' entries pass for new ones.
TEST(MessagesLinkLost, ABlackoutOf340SecondsEndsInALostLinkWithNothingFalselyAcknowledged) {
    const std::vector<Blackout> cases = {
        {"both ways, the time rule", {true, true}, 30000.0F},
        {"only to side 0, the time rule", {false, true}, 30000.0F},
        {"only to side 1, the time rule", {true, false}, 30000.0F},
        {"both ways, the packet rule", {true, true}, 0.0F},
        {"only to side 0, the packet rule", {false, true}, 0.0F},
        {"only to side 1, the packet rule", {true, false}, 0.0F},
    };
    for (const Blackout &blackout : cases) {
        SCOPED_TRACE(blackout.name);
        orrim_test::LogCapture log(ORRIM_LOG_LEVEL_ERROR, orrim_test::OnMisuse::record,
                                   orrim_test::LogCapture::Keep::count);
        Pair pair([&blackout](orrim_config_t &, orrim_messages_config_t &config) {
            config.link_lost_ms = blackout.link_lost_ms;
        });
        const bool light[2] = {false, false};
        pair.run(0, 500, light);
        for (int s = 0; s < 2; ++s) {
            ASSERT_GT(pair.side(s).counter(0, ORRIM_MESSAGES_COUNTER_ACKED), 400U);
        }
        pair.run(500, 34000, blackout.dark);
        // The link comes back: a lost side sends and takes nothing more.
        pair.run(34500, 1000, light);
        pair.expect_no_false_acknowledgement();
        for (int s = 0; s < 2; ++s) {
            SCOPED_TRACE(s);
            MessagesSide &side = pair.side(s);
            EXPECT_EQ(orrim_messages_link_lost(side.messages), 1);
            EXPECT_EQ(side.object_counter(ORRIM_MESSAGES_OBJECT_LINK_LOST), 1U);
            EXPECT_EQ(side.send(0, numbered_message(0)), ORRIM_MESSAGES_ERROR_LINK_LOST);
            const uint64_t sent = orrim_endpoint_counters(
                orrim_messages_endpoint(side.messages))[ORRIM_COUNTER_PACKETS_SENT];
            EXPECT_LT(sent, 500U + 16384U) << "stopped long before the sequence came round";
        }
    }
}

// Shorter silences come back whole: every reliable message delivered once,
// in order, and the link never given up.
TEST(MessagesLinkLost, ABlackoutShorterThanTheLimitsLosesNothing) {
    Pair pair;
    const bool light[2] = {false, false};
    const bool dark[2] = {true, true};
    pair.run(0, 100, light);
    orrim_test::LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    pair.run(100, 2500, dark);  // 25 s
    pair.run(2600, 3000, light, false);
    for (int s = 0; s < 2; ++s) {
        MessagesSide &side = pair.side(s);
        EXPECT_EQ(orrim_messages_link_lost(side.messages), 0);
        std::vector<orrim_test::Delivered> delivered;
        for (const auto &message : pair.side(1 - s).delivered) {
            if (message.channel == 0) {
                delivered.push_back(message);
            }
        }
        const auto sent = side.counter(0, ORRIM_MESSAGES_COUNTER_SENT);
        ASSERT_EQ(delivered.size(), sent);
        for (size_t i = 0; i < delivered.size(); ++i) {
            EXPECT_EQ(orrim_test::number_of(delivered[i].bytes), i);
        }
        EXPECT_EQ(orrim_messages_channel_queue_depth(side.messages, 0), 0);
    }
    pair.expect_no_false_acknowledgement();
}

// Nothing waits for an answer: an idle link, and an unreliable message
// whose acknowledgement was lost, never end the link.
TEST(MessagesLinkLost, SilenceWithNothingAwaitingAnswerIsNoLoss) {
    MessagesSide a;
    MessagesSide b;
    ASSERT_EQ(a.send(1, numbered_message(1)), ORRIM_MESSAGES_OK);
    a.tick(0.0);
    a.deliver_to(b);
    b.tick(0.0);
    b.deliver_to(a, [](size_t) { return true; });
    for (int tick = 1; tick < 20000; ++tick) {
        a.tick(tick * kTick);
        b.tick(tick * kTick);
        a.deliver_to(b);
        b.deliver_to(a);
    }
    EXPECT_EQ(orrim_messages_link_lost(a.messages), 0);
    EXPECT_EQ(orrim_messages_link_lost(b.messages), 0);
    EXPECT_EQ(a.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT), 1U);
    EXPECT_EQ(b.object_counter(ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT), 1U);
}

}  // namespace
