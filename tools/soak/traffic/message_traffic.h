// The traffic of --messages and of --clients over the message library: the
// channels, the ids, and the checks of the records (MessageLog, record.h)
// that a side keeps of each channel: the ones that one side makes as
// messages arrive, beside the ones across both sides that run once the run
// is over.
#pragma once

#include "record/record.h"

#include <orrim_messages.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// The channels of a --messages run, one of each kind.
inline constexpr int kMessageChannels = 3;
inline constexpr int kMessageKinds[kMessageChannels] = {ORRIM_MESSAGES_RELIABLE_ORDERED,
                                                        ORRIM_MESSAGES_UNRELIABLE,
                                                        ORRIM_MESSAGES_UNRELIABLE_SEQUENCED};
// Their names in the report and the JSON.
inline constexpr const char *kMessageChannelNames[kMessageChannels] = {"reliable", "unreliable",
                                                                       "sequenced"};

// A message id as orrim_messages_send numbers it: the channel in the top
// 8 bits, the message's number on its channel below.
inline constexpr int kMessageChannelShift = 56;
inline constexpr uint64_t kMessageNumberMask = (uint64_t{1} << kMessageChannelShift) - 1;
inline uint64_t message_id(int channel, uint64_t number) {
    return (static_cast<uint64_t>(channel) << kMessageChannelShift) | number;
}

void configure_message_channels(orrim_messages_config_t &config);

// Bytes on the wire per byte of message queued: every datagram with the
// IPv4 and UDP headers (28 bytes) over the messages' own bytes; 0 when
// none were queued.
double wire_bytes_per_message_byte(const MessageTally &messages, uint64_t datagrams,
                                   uint64_t datagram_bytes);

// The tag that binds a message's bytes (payload.h) to its side and channel,
// and in a load run to its pair.
inline int message_tag(int side, int channel, int pair = 0) {
    return side + 2 * (1 + channel + kMessageChannels * pair);
}

// Checks one delivery on `channel` of the peer's message `number` at
// `now_ns` against the channel's kind and records it; returns what is wrong,
// or an empty string.
std::string record_delivery(MessageChannelLog &log, int channel, uint64_t number, int64_t now_ns);

// Checks one notification of this side's message `id` on `channel` and
// records it; returns what is wrong, or an empty string.
std::string record_notification(MessageChannelLog &log, int channel, uint64_t id);

// The latencies by channel, in ms, of the messages of many pairs.
using MessageLatencies = std::vector<std::vector<double>>;

// The checks across one direction, once the run is over: every reliable
// message delivered, every notified message accepted by the peer
// (delivered, or on a sequenced channel overtaken by a newer one), and
// nothing delivered that was never sent. Fills the deliveries and the
// latencies into `figures`, and adds each latency to `pooled` when given.
void cross_check_messages(const MessageLog &sender, const char *sender_name,
                          Failures &sender_failures, const MessageLog &receiver,
                          MessageTally &figures, MessageLatencies *pooled = nullptr);

// The median, 99th percentile and maximum, by nearest rank, of
// `latencies_ms` (which it sorts) into `figures`; nothing when empty.
void fill_latencies(std::vector<double> &latencies_ms, MessageFigures &figures);

}  // namespace soak
