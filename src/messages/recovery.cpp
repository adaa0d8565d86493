// Loss recovery: the round trip as the peer's acknowledgements arrive, the
// packets found lost from the acknowledgement window, and the resend timer
// behind them.
//
// A packet is lost once a packet sent packet_threshold or more after it is
// acknowledged, or once the newest acknowledged packet came after it and
// time_threshold round trips have passed since it was sent (the thresholds
// of QUIC's recovery, RFC 9002). Its reliable messages whose latest copy
// it carried are due at once. The timer, from the smoothed round trip and
// its variation (RFC 6298's RTO), makes a message due that no later packet
// could show lost: the last of a burst, or one whose every later packet
// was lost too.

#include <algorithm>
#include <cmath>

#include "messages/messages.h"

namespace orrim::detail {

namespace {

constexpr int packet_threshold = 3;
constexpr double time_threshold = 9.0 / 8.0;
constexpr double rtt_gain = 1.0 / 8.0;
constexpr double variation_gain = 1.0 / 4.0;
constexpr double variation_weight = 4.0;

void take_rtt_sample(recovery_state &recovery, double sample) {
    recovery.latest_rtt = sample;
    if (!recovery.has_sample) {
        recovery.smoothed_rtt = sample;
        recovery.rtt_variation = sample / 2;
        recovery.has_sample = true;
        return;
    }
    recovery.rtt_variation +=
        variation_gain * (std::fabs(recovery.smoothed_rtt - sample) - recovery.rtt_variation);
    recovery.smoothed_rtt += rtt_gain * (sample - recovery.smoothed_rtt);
}

bool is_newer(uint16_t sequence, uint16_t than) {
    return orrim_sequence_greater_than(sequence, than) != 0;
}

// The messages whose latest copy the packet carried are due now.
void make_messages_due(orrim_messages_t *messages, uint16_t sequence, const sent_packet &packet) {
    for (uint32_t i = 0; i < packet.count; ++i) {
        const uint32_t ref = sent_ref(messages, packet.first_ref + i);
        send_slot *slot = channel_unacked_slot(messages->channels[ref >> 16],
                                               static_cast<uint16_t>(ref & 0xFFFF));
        if (slot != nullptr && slot->last_sequence == sequence) {
            slot->resend_time = std::min(slot->resend_time, messages->time);
        }
    }
}

bool is_lost(const orrim_messages_t *messages, uint16_t sequence, const sent_packet &packet) {
    const recovery_state &recovery = messages->recovery;
    if (static_cast<uint16_t>(recovery.largest_acked - sequence) >= packet_threshold) {
        return true;
    }
    const double rtt = std::max(recovery.smoothed_rtt, recovery.latest_rtt);
    return messages->time - packet.time >= time_threshold * rtt;
}

// Whether `sequence` is one of the packets the sent-packets table can still
// hold: sent, and no further back than the table's size.
bool is_within_table(const orrim_messages_t *messages, uint16_t sequence) {
    const uint16_t next = orrim_endpoint_next_packet_sequence(messages->endpoint);
    return static_cast<uint16_t>(next - 1 - sequence) <
           static_cast<uint16_t>(messages->sent_packets->num_entries);
}

sent_packet *sent_entry(orrim_messages_t *messages, uint16_t sequence) {
    return static_cast<sent_packet *>(orrim_sequence_buffer_find(messages->sent_packets, sequence));
}

}  // namespace

bool link_up(orrim_messages_t *messages) {
    if (messages->link_lost) {
        return false;
    }
    const orrim_messages_config_t &config = messages->config;
    const char *name = messages->endpoint->config.name;
    if (messages->payloads_since_ack >= config.link_lost_packets) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR,
                     "[%s] messages: link lost: none of %d payloads in a row acknowledged\n", name,
                     messages->payloads_since_ack);
    } else if (config.link_lost_ms > 0.0F && messages->awaiting_ack &&
               messages->time - messages->awaiting_since >= config.link_lost_ms * seconds_per_ms) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR,
                     "[%s] messages: link lost: nothing acknowledged for %.0f ms while reliable "
                     "messages waited\n",
                     name, (messages->time - messages->awaiting_since) / seconds_per_ms);
    } else {
        return true;
    }
    messages->link_lost = true;
    ++messages->counters[ORRIM_MESSAGES_OBJECT_LINK_LOST];
    return false;
}

void recovery_start(orrim_messages_t *messages) {
    recovery_state &recovery = messages->recovery;
    recovery = recovery_state{};
    // Before the first sample the timer waits two assumed round trips.
    recovery.smoothed_rtt = messages->config.initial_rtt_ms * seconds_per_ms;
    recovery.rtt_variation = recovery.smoothed_rtt / variation_weight;
    recovery.unresolved = orrim_endpoint_next_packet_sequence(messages->endpoint);
}

// While reliable messages wait and nothing at all is acknowledged, the
// timer waits at least as long as the silence has lasted: each resend into
// a dead link waits about twice the one before, up to the cap.
double recovery_resend_timeout(const orrim_messages_t *messages) {
    const recovery_state &recovery = messages->recovery;
    const orrim_messages_config_t &config = messages->config;
    const double silence = messages->awaiting_ack ? messages->time - messages->awaiting_since : 0.0;
    const double timeout =
        std::max(recovery.smoothed_rtt + variation_weight * recovery.rtt_variation, silence);
    return std::clamp(timeout, config.resend_min_ms * seconds_per_ms,
                      config.resend_max_ms * seconds_per_ms);
}

// A sample is taken only from the newest packet a datagram acknowledges
// when it is newer than any acknowledged before: an older one may have
// waited at the peer behind a lost header, which says nothing of the path.
void recovery_on_ack(orrim_messages_t *messages, uint16_t sequence, double sent_time,
                     bool newest_of_datagram) {
    recovery_state &recovery = messages->recovery;
    if (recovery.has_largest_acked && is_within_table(messages, recovery.largest_acked) &&
        !is_newer(sequence, recovery.largest_acked)) {
        return;
    }
    recovery.largest_acked = sequence;
    recovery.has_largest_acked = true;
    const double sample = messages->time - sent_time;
    if (newest_of_datagram && sample >= 0.0) {
        take_rtt_sample(recovery, sample);
    }
}

// Only the packets the table still holds can be found lost: those from the
// table's reach before the next sequence. Positions are counted from the
// oldest of them, so that the walk never passes the newest acknowledged
// however far behind the sequence it has fallen.
void recovery_find_losses(orrim_messages_t *messages) {
    recovery_state &recovery = messages->recovery;
    if (!recovery.has_largest_acked) {
        return;
    }
    const uint16_t next = orrim_endpoint_next_packet_sequence(messages->endpoint);
    const auto reach = static_cast<uint16_t>(messages->sent_packets->num_entries);
    const auto oldest = static_cast<uint16_t>(next - reach);
    const auto largest = static_cast<uint16_t>(recovery.largest_acked - oldest);
    if (largest >= reach) {
        return;  // the newest acknowledged left the table, and all before it
    }
    auto position = static_cast<uint16_t>(recovery.unresolved - oldest);
    if (position >= reach) {
        position = 0;
    }
    bool resolved_so_far = true;
    for (; position < largest; ++position) {
        const auto sequence = static_cast<uint16_t>(oldest + position);
        sent_packet *packet = sent_entry(messages, sequence);
        if (packet != nullptr && packet->lost == 0) {
            if (!is_lost(messages, sequence, *packet)) {
                resolved_so_far = false;
                continue;
            }
            packet->lost = 1;
            ++messages->counters[ORRIM_MESSAGES_OBJECT_PACKETS_LOST];
            make_messages_due(messages, sequence, *packet);
        }
        if (resolved_so_far) {
            recovery.unresolved = static_cast<uint16_t>(sequence + 1);
        }
    }
}

}  // namespace orrim::detail
