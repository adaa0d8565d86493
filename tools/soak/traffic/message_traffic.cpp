/*
 * Keeps the record of message traffic and judges it by what each kind of channel promises.
 * record_delivery and record_notification run once per event and return a complaint, or an empty
 * string if the event is in order. cross_check_messages runs at the end, matches a sender's log
 * with the receiver's and turns the times into latencies. A message's number is its index in the
 * log vectors, which is how the two ends are matched. The logs and figures belong to the callers.
 */
#include "traffic/message_traffic.h"

#include <algorithm>
#include <cmath>

namespace soak {
namespace {

// More messages in a row than any run loses.
constexpr uint64_t kLongestGap = uint64_t{1} << 20;

// The value below which `share` of the sorted `values` lie, by nearest rank.
double nearest_rank(const std::vector<double> &sorted, double share) {
    // Ranks count from 1: for 150 values a share of 0.99 gives 148.5, rounded up to 149, which is
    // index 148. The lower bound of 1 keeps a share of 0 from wrapping below the first index. The
    // vector must not be empty.
    const auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1];
}

}  // namespace

// Sorts the caller's vector in place. With no latencies the figures are left as they were.
void fill_latencies(std::vector<double> &latencies_ms, MessageFigures &figures) {
    if (latencies_ms.empty()) {
        return;
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    figures.latency_median_ms = nearest_rank(latencies_ms, 0.5);
    figures.latency_p99_ms = nearest_rank(latencies_ms, 0.99);
    figures.latency_max_ms = latencies_ms.back();
}

void configure_message_channels(orrim_messages_config_t &config) {
    config.num_channels = kMessageChannels;
    for (int c = 0; c < kMessageChannels; ++c) {
        config.channels[c].kind = kMessageKinds[c];
    }
}

std::string record_delivery(MessageChannelLog &log, int channel, uint64_t number, int64_t now_ns) {
    // Named only when something is wrong: every delivery passes here.
    const auto what = [&] {
        return std::string(kMessageChannelNames[channel]) + " message " + std::to_string(number);
    };
    // Comes before the resize, so that a wild number cannot make the log grow enormously.
    if (number > log.delivered_ns.size() + kLongestGap) {
        return "was handed " + what() + ", far beyond message " +
               std::to_string(log.delivered_ns.size());
    }
    // Numbers skipped over are marked as not delivered: if 5 arrives when the log has 3 entries,
    // it grows to 6, and 3 and 4 stay open for a late arrival.
    if (log.delivered_ns.size() <= number) {
        log.delivered_ns.resize(static_cast<size_t>(number) + 1, MessageChannelLog::kNotDelivered);
    }
    int64_t &delivered_ns = log.delivered_ns[static_cast<size_t>(number)];
    if (delivered_ns != MessageChannelLog::kNotDelivered) {
        return "was handed " + what() + " twice";
    }
    const auto newest = static_cast<int64_t>(number);
    switch (kMessageKinds[channel]) {
        case ORRIM_MESSAGES_RELIABLE_ORDERED:
            // Accepted deliveries start at 0 and leave no gap, so their count is also the next
            // number due.
            if (number != log.delivered) {
                return "was handed " + what() + " while message " + std::to_string(log.delivered) +
                       " was next in order";
            }
            break;
        case ORRIM_MESSAGES_UNRELIABLE_SEQUENCED:
            // Gaps are allowed here but going back is not: 4, then 7 is fine, and 6 after that is
            // a failure.
            if (newest < log.newest_delivered) {
                return "was handed " + what() + " after the newer message " +
                       std::to_string(log.newest_delivered);
            }
            break;
        default:
            break;
    }
    // Written only after every check has passed, so a rejected message changes neither the times
    // nor the counts.
    delivered_ns = now_ns;
    log.newest_delivered = std::max(log.newest_delivered, newest);
    ++log.delivered;
    return {};
}

std::string record_notification(MessageChannelLog &log, int channel, uint64_t id) {
    const uint64_t number = id & kMessageNumberMask;
    const auto what = [&] {
        return "notification of " + std::string(kMessageChannelNames[channel]) + " message " +
               std::to_string(number);
    };
    // The mask keeps only the number; building the id again from the expected channel checks the
    // remaining bits.
    if (id != message_id(channel, number)) {
        return what() + " under an id of channel " + std::to_string(id >> kMessageChannelShift);
    }
    // An entry exists for each message queued, so this catches unknown numbers and also guards the
    // index below.
    if (number >= log.notified.size()) {
        return what() + ", which was never queued";
    }
    if (log.notified[number] != 0) {
        return "second " + what();
    }
    log.notified[number] = 1;
    return {};
}

// Meant for when traffic has settled: a reliable message still on its way would be reported as
// never delivered.
void cross_check_messages(const MessageLog &sender, const char *sender_name,
                          Failures &sender_failures, const MessageLog &receiver,
                          MessageTally &figures, MessageLatencies *pooled) {
    for (int c = 0; c < kMessageChannels; ++c) {
        const MessageChannelLog &sent = sender[static_cast<size_t>(c)];
        const MessageChannelLog &got = receiver[static_cast<size_t>(c)];
        MessageFigures &out = figures[static_cast<size_t>(c)];
        const std::string channel = std::string(sender_name) + " " + kMessageChannelNames[c];
        if (got.delivered_ns.size() > sent.queued_ns.size()) {
            sender_failures.add(channel + " message " +
                                std::to_string(got.delivered_ns.size() - 1) +
                                " was delivered but never queued");
        }
        std::vector<double> latencies_ms;
        for (size_t n = 0; n < sent.queued_ns.size(); ++n) {
            // The receiver's log ends at the highest number it saw, so anything beyond that counts
            // as not delivered.
            const int64_t at = n < got.delivered_ns.size() ? got.delivered_ns[n]
                                                           : MessageChannelLog::kNotDelivered;
            if (at != MessageChannelLog::kNotDelivered) {
                // Nanoseconds to milliseconds: a difference of 25000000 is 25 ms. Both logs must
                // take their times from the same clock.
                latencies_ms.push_back(static_cast<double>(at - sent.queued_ns[n]) * 1e-6);
                continue;
            }
            // On a sequenced channel a message may arrive, be acknowledged and still be dropped
            // because a newer one was handed over first. If 7 was delivered, a notified but
            // undelivered 6 is no failure.
            const bool overtaken = kMessageKinds[c] == ORRIM_MESSAGES_UNRELIABLE_SEQUENCED &&
                                   got.newest_delivered > static_cast<int64_t>(n);
            if (kMessageKinds[c] == ORRIM_MESSAGES_RELIABLE_ORDERED) {
                sender_failures.add(channel + " message " + std::to_string(n) +
                                    " was never delivered");
            } else if (sent.notified[n] != 0 && !overtaken) {
                sender_failures.add(channel + " message " + std::to_string(n) +
                                    " was notified but never delivered");
            }
        }
        out.queued = sent.queued_ns.size();
        out.delivered = latencies_ms.size();
        out.notified =
            static_cast<uint64_t>(std::count(sent.notified.begin(), sent.notified.end(), 1));
        // Appends, so that calls for several pairs gather their latencies per channel in one
        // place.
        if (pooled != nullptr) {
            pooled->resize(kMessageChannels);
            auto &all = (*pooled)[static_cast<size_t>(c)];
            all.insert(all.end(), latencies_ms.begin(), latencies_ms.end());
        }
        fill_latencies(latencies_ms, out);
    }
}

double wire_bytes_per_message_byte(const MessageTally &messages, uint64_t datagrams,
                                   uint64_t datagram_bytes) {
    constexpr uint64_t ipv4_udp_header_bytes = 28;
    uint64_t queued = 0;
    for (const MessageFigures &figures : messages) {
        queued += figures.bytes_queued;
    }
    // Ten datagrams with 10000 bytes in all, for 8000 message bytes queued, give (10000 + 280) /
    // 8000 = 1.285. With nothing queued the result is 0 rather than a division by zero.
    return queued == 0 ? 0.0
                       : static_cast<double>(datagram_bytes + datagrams * ipv4_udp_header_bytes) /
                             static_cast<double>(queued);
}

}  // namespace soak
