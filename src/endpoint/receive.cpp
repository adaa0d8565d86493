// Receiving: the size test and dispatch, the regular path with its stale
// and duplicate tests, and the acknowledgement walk with its RTT samples.

#include <bit>
#include <cmath>
#include <limits>

#include "endpoint/endpoint.h"
#include "endpoint/tally.h"
#include "frame/log.h"
#include "sequence/sequence_buffer.h"
#include "wire/fragment_header.h"
#include "wire/packet_header.h"

namespace {

using namespace orrim::detail;

struct incoming_packet {
    uint16_t sequence;
    uint16_t ack;
    uint32_t ack_bits;
    const uint8_t *payload;
    int payload_bytes;
};

ORRIM_PACKET_STEP bool read_regular_header(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                                           int packet_bytes, incoming_packet *packet) {
    const orrim_config_t &config = endpoint->config;
    const int header_bytes = read_packet_header(config.name, packet_data, packet_bytes,
                                                &packet->sequence, &packet->ack, &packet->ack_bits);
    if (header_bytes < 0) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] ignoring invalid packet. could not read packet header\n", config.name);
        count(endpoint, ORRIM_COUNTER_PACKETS_INVALID);
        return false;
    }
    packet->payload = packet_data + header_bytes;
    packet->payload_bytes = packet_bytes - header_bytes;
    if (packet->payload_bytes > config.max_packet_size) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR,
                  "[%s] packet too large to receive. packet is at %d bytes, maximum is %d\n",
                  config.name, packet->payload_bytes, config.max_packet_size);
        count(endpoint, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE);
        return false;
    }
    return true;
}

bool refuse_duplicate(orrim_endpoint_t *endpoint, uint16_t sequence) {
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] ignoring duplicate packet %d\n", endpoint->config.name,
              sequence);
    count(endpoint, ORRIM_COUNTER_PACKETS_DUPLICATE);
    return false;
}

ORRIM_PACKET_STEP bool is_new_sequence(orrim_endpoint_t *endpoint, uint16_t sequence) {
    if (is_stale(endpoint->received_packets, sequence)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] ignoring stale packet %d\n", endpoint->config.name,
                  sequence);
        count(endpoint, ORRIM_COUNTER_PACKETS_STALE);
        return false;
    }
    if (orrim_sequence_buffer_exists(endpoint->received_packets, sequence)) {
        return refuse_duplicate(endpoint, sequence);
    }
    return true;
}

// A packet whose process callback is running is not recorded until the
// callback returns, and a copy fed in meanwhile is the same packet again.
bool is_in_process(const orrim_endpoint_t *endpoint, uint16_t sequence) {
    for (const auto *packet =
             static_cast<const packet_in_process *>(endpoint->internal.packets_in_process);
         packet != nullptr; packet = packet->outer) {
        if (packet->sequence == sequence) {
            return true;
        }
    }
    return false;
}

ORRIM_PACKET_STEP bool process(orrim_endpoint_t *endpoint, const incoming_packet &packet) {
    const orrim_config_t &config = endpoint->config;
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] processing packet %d\n", config.name, packet.sequence);
    if (config.process_packet_function(config.context, config.id, packet.sequence, packet.payload,
                                       packet.payload_bytes) == 0) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] process packet failed\n", config.name);
        return false;
    }
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] process packet %d successful\n", config.name,
              packet.sequence);
    return true;
}

ORRIM_PACKET_STEP void fill_received_entry(orrim_endpoint_t *endpoint,
                                           orrim_received_packet_data_t *entry, uint16_t sequence,
                                           int datagram_bytes) {
    orrim_sequence_buffer_advance_with_cleanup(endpoint->fragment_reassembly, sequence,
                                               orrim_fragment_reassembly_data_cleanup);
    entry->time = endpoint->time;
    entry->packet_bytes = static_cast<uint32_t>(datagram_bytes) +
                          static_cast<uint32_t>(endpoint->config.packet_overhead_bytes);
}

// A packet behind the newest, or beyond the next: the ack bits and the
// tally hear of it.
[[gnu::noinline]] void record_unexpected_packet(orrim_endpoint_t *endpoint, uint16_t sequence,
                                                int datagram_bytes) {
    orrim_sequence_buffer_t *received = endpoint->received_packets;
    const uint16_t expected = received->sequence;
    auto *entry = static_cast<orrim_received_packet_data_t *>(insert_elsewhere(received, sequence));
    fill_received_entry(endpoint, entry, sequence, datagram_bytes);
    const auto newest = static_cast<uint16_t>(expected - 1);
    uint32_t &recent = endpoint->internal.recent_received;
    if (orrim_sequence_greater_than(sequence, newest) != 0) {
        move_recent_received(endpoint, static_cast<uint16_t>(sequence - newest));
        recent |= 1u;
        return;
    }
    if (static_cast<uint16_t>(newest - sequence) < recent_received_width) {
        recent |= 1u << static_cast<uint16_t>(newest - sequence);
    }
    note_late_receive(endpoint, sequence, expected, entry);
}

// Records the processed packet and drops any partial reassembly that this
// sequence has moved out of reach. The tests before made sure that the
// sequence is neither stale nor present.
ORRIM_PACKET_STEP void record_received_packet(orrim_endpoint_t *endpoint, uint16_t sequence,
                                              int datagram_bytes) {
    orrim_sequence_buffer_t *received = endpoint->received_packets;
    if (sequence != received->sequence) {
        record_unexpected_packet(endpoint, sequence, datagram_bytes);
        return;
    }
    fill_received_entry(
        endpoint, static_cast<orrim_received_packet_data_t *>(take_next_slot(received, sequence)),
        sequence, datagram_bytes);
    endpoint->internal.recent_received = (endpoint->internal.recent_received << 1) | 1u;
}

ORRIM_PACKET_STEP void smooth_rtt(orrim_endpoint_t *endpoint, float sample) {
    const float difference = endpoint->rtt - sample;
    if ((endpoint->rtt == 0.0f && sample > 0.0f) ||
        std::fabs(static_cast<double>(difference)) < 0.00001) {
        endpoint->rtt = sample;
    } else {
        endpoint->rtt += (sample - endpoint->rtt) * endpoint->config.rtt_smoothing_factor;
    }
}

// A sample is negative when the time went backwards between the send and
// the acknowledgement, and infinite when the two times lie further apart
// than a float holds. The history keeps a negative sample, which the update
// skips, and an infinite one as empty; the smoothed RTT takes neither, so
// that one odd time cannot pull it below 0 or beyond every bound for good.
ORRIM_PACKET_STEP void take_rtt_sample(orrim_endpoint_t *endpoint, uint16_t sequence,
                                       const orrim_sent_packet_data_t *entry) {
    const float sample = static_cast<float>(endpoint->time - entry->time) * 1000.0f;
    const bool overflowed = !(sample <= std::numeric_limits<float>::max());
    const auto history_size = static_cast<unsigned>(endpoint->config.rtt_history_size);
    const unsigned index = ring_index(sequence, history_size);
    endpoint->rtt_history_buffer[index] = overflowed ? -1.0f : sample;
    note_rtt_sample(endpoint, index);
    if (!overflowed && sample >= 0.0f) {
        smooth_rtt(endpoint, sample);
    }
}

ORRIM_PACKET_STEP void acknowledge(orrim_endpoint_t *endpoint, const orrim_sequence_buffer_t *sent,
                                   uint16_t sequence, orrim_sent_packet_data_t *entry) {
    const orrim_config_t &config = endpoint->config;
    if (endpoint->num_acks >= config.ack_buffer_size) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR,
                  "[%s] ack buffer is full. dropped ack for packet %d. make sure you call "
                  "orrim_endpoint_clear_acks\n",
                  config.name, sequence);
        return;
    }
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] acked packet %d\n", config.name, sequence);
    endpoint->acks[endpoint->num_acks++] = sequence;
    count(endpoint, ORRIM_COUNTER_PACKETS_ACKED);
    entry->acked = 1;
    const auto behind = static_cast<uint16_t>(endpoint->sequence - 1 - sequence);
    if (behind < recent_unacked_width) {
        endpoint->internal.recent_unacked &= ~(uint64_t{1} << behind);
    }
    note_ack(endpoint, sent, sequence, entry);
    take_rtt_sample(endpoint, sequence, entry);
}

// The bits of ack_bits whose sequence ack - i has an entry in the sent-packets
// buffer that is not acknowledged yet: the only ones the walk acts on.
ORRIM_PACKET_STEP uint32_t unacknowledged(const orrim_sequence_buffer_t *sent, uint16_t ack,
                                          uint32_t ack_bits) {
    const auto *entries = reinterpret_cast<const orrim_sent_packet_data_t *>(sent->entry_data);
    unsigned newest_slot = 0;
    // The usual case, taken apart from presence_bits so that the table's
    // shape is tested once: the kernels are called through pointers, after
    // which the compiler cannot know that the table is unchanged.
    if (last_32_slots_are_contiguous(sent, ack, &newest_slot)) {
        const uint32_t candidates =
            ack_bits & active_kernels.presence_of_words(sent->entry_sequence + newest_slot, ack);
        return candidates == 0 ? 0
                               : candidates & ~active_kernels.acked_flags(entries + newest_slot);
    }
    uint32_t candidates = ack_bits & presence_bits_elsewhere(sent, ack);
    if (candidates == 0) {
        return 0;
    }
    const auto table_size = static_cast<unsigned>(sent->num_entries);
    if (is_power_of_two(table_size)) {
        const unsigned mask = table_size - 1;
        return candidates & ~active_kernels.acked_among(entries, ack & mask, mask, candidates);
    }
    for (uint32_t pending = candidates; pending != 0; pending &= pending - 1) {
        const int i = std::countr_zero(pending);
        const auto sequence = static_cast<uint16_t>(ack - i);
        if (entries[slot_of(sent, sequence)].acked != 0) {
            candidates &= ~(1u << i);
        }
    }
    return candidates;
}

// Acts on each newly acknowledged sequence in the order of its bit, so that
// the acks array receives ack, ack - 1, ..., ack - 31.
ORRIM_PACKET_STEP void walk_acks(orrim_endpoint_t *endpoint, uint16_t ack, uint32_t ack_bits) {
    orrim_sequence_buffer_t *sent = endpoint->sent_packets;
    auto *entries = reinterpret_cast<orrim_sent_packet_data_t *>(sent->entry_data);
    // ack - i is the newest sent - (behind + i): while behind + 31 stays
    // within the mask, the mask answers for all 32.
    const auto behind = static_cast<uint16_t>(endpoint->sequence - 1 - ack);
    const uint32_t candidates =
        behind <= recent_unacked_width - 32 && sent->num_entries >= recent_unacked_width
            ? ack_bits & static_cast<uint32_t>(endpoint->internal.recent_unacked >> behind)
            : unacknowledged(sent, ack, ack_bits);
    for (uint32_t pending = candidates; pending != 0; pending &= pending - 1) {
        const auto sequence = static_cast<uint16_t>(ack - std::countr_zero(pending));
        acknowledge(endpoint, sent, sequence, &entries[slot_of(sent, sequence)]);
    }
}

// The end of a regular receive whose process callback received more packets
// on this endpoint, or reset or destroyed it. After a reset or destroy the
// packet belongs to the traffic before it and is dropped; otherwise it is
// recorded if the nested packets have not moved the window past it, and
// the acknowledgements it carries are taken either way, since the callback
// accepted it.
void finish_after_nested_calls(orrim_endpoint_t *endpoint, const incoming_packet &packet,
                               int packet_bytes, bool accepted, uint16_t disturbed) {
    if ((disturbed & interrupted) != 0) {
        stop_after_interruption(endpoint);
        return;
    }
    if (!accepted) {
        return;
    }
    if (is_stale(endpoint->received_packets, packet.sequence)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] processed packet %d not recorded. packets received during its process "
                  "callback made it stale\n",
                  endpoint->config.name, packet.sequence);
    } else if (!orrim_sequence_buffer_exists(endpoint->received_packets, packet.sequence)) {
        record_received_packet(endpoint, packet.sequence, packet_bytes);
    }
    walk_acks(endpoint, packet.ack, packet.ack_bits);
}

// The regular path. `maybe_nested` is false on the short path, where no
// process callback of this endpoint is running; otherwise a packet still in
// its process callback is a duplicate too.
template <bool maybe_nested>
ORRIM_PACKET_STEP void receive_regular(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                                       int packet_bytes) {
    count(endpoint, ORRIM_COUNTER_PACKETS_RECEIVED);
    incoming_packet packet{};
    if (!read_regular_header(endpoint, packet_data, packet_bytes, &packet) ||
        !is_new_sequence(endpoint, packet.sequence)) {
        return;
    }
    orrim_endpoint_internal_t &internal = endpoint->internal;
    packet_in_process *outer = nullptr;
    if constexpr (maybe_nested) {
        if (is_in_process(endpoint, packet.sequence)) {
            refuse_duplicate(endpoint, packet.sequence);
            return;
        }
        outer = static_cast<packet_in_process *>(internal.packets_in_process);
    }
    packet_in_process in_process{outer, packet.sequence, 0};
    internal.packets_in_process = &in_process;
    const bool accepted = process(endpoint, packet);
    internal.packets_in_process = outer;
    if (in_process.disturbed != 0) {
        finish_after_nested_calls(endpoint, packet, packet_bytes, accepted, in_process.disturbed);
        return;
    }
    if (accepted) {
        record_received_packet(endpoint, packet.sequence, packet_bytes);
        walk_acks(endpoint, packet.ack, packet.ack_bits);
    }
}

// Every test of the entry in full: the long path for datagrams that the
// short path does not take, and for every receive made while a process
// callback of this endpoint is running.
void receive_with_all_tests(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                            int packet_bytes) {
    const orrim_config_t &config = endpoint->config;
    if (config.process_packet_function == nullptr) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] no process packet function. packet ignored\n",
                  config.name);
        return;
    }
    mark_packets_in_process(endpoint, nested);
    if (packet_bytes > config.max_packet_size + max_datagram_overhead) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] packet too large to receive. packet is at least %d bytes, maximum is %d\n",
                  config.name, packet_bytes - max_datagram_overhead, config.max_packet_size);
        count(endpoint, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE);
        return;
    }
    // An empty datagram has no prefix byte to look at; the regular header
    // reader turns it away.
    if (packet_bytes > 0 && is_fragment(packet_data)) {
        receive_fragment(endpoint, packet_data, packet_bytes);
    } else {
        receive_regular<true>(endpoint, packet_data, packet_bytes);
    }
}

// The short regular path in a function of its own, so that the entry saves
// no register for the datagrams it hands elsewhere (fragments above all,
// sixteen to a 16 KB payload) and reaches each path by a jump.
[[gnu::noinline]] void receive_regular_short(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                                             int packet_bytes) {
    receive_regular<false>(endpoint, packet_data, packet_bytes);
}

}  // namespace

namespace orrim::detail {

void move_recent_received(orrim_endpoint_t *endpoint, unsigned moved) {
    uint32_t &recent = endpoint->internal.recent_received;
    recent = moved >= recent_received_width ? 0u : recent << moved;
    note_received_moved(endpoint, moved);
}

void advance_received(orrim_endpoint_t *endpoint, uint16_t sequence) {
    orrim_sequence_buffer_t *received = endpoint->received_packets;
    const uint16_t expected = received->sequence;
    orrim_sequence_buffer_advance(received, sequence);
    const auto moved = static_cast<uint16_t>(received->sequence - expected);
    if (moved != 0) {
        move_recent_received(endpoint, moved);
    }
}

void recount_recent_masks(orrim_endpoint_t *endpoint) {
    const orrim_sequence_buffer_t *received = endpoint->received_packets;
    endpoint->internal.recent_received =
        presence_bits(received, static_cast<uint16_t>(received->sequence - 1));
    const auto newest = static_cast<uint16_t>(endpoint->sequence - 1);
    uint64_t unacked = 0;
    for (int behind = recent_unacked_width - 1; behind >= 0; --behind) {
        const auto *entry = static_cast<const orrim_sent_packet_data_t *>(
            find(endpoint->sent_packets, static_cast<uint16_t>(newest - behind)));
        unacked = (unacked << 1) | (entry != nullptr && entry->acked == 0 ? 1u : 0u);
    }
    endpoint->internal.recent_unacked = unacked;
}

}  // namespace orrim::detail

extern "C" {

// The short path takes a datagram of 1 to max_packet_size + 14 bytes while
// the endpoint has a process callback and none of its process callbacks is
// running: one unsigned comparison against a limit kept since creation makes
// the callback, size and emptiness tests at once.
ORRIM_API void orrim_endpoint_receive_packet(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                                             int packet_bytes) {
    const orrim_endpoint_internal_t &internal = endpoint->internal;
    if (static_cast<uint32_t>(packet_bytes) - 1u >= internal.receive_fast_bytes ||
        internal.packets_in_process != nullptr) {
        receive_with_all_tests(endpoint, packet_data, packet_bytes);
    } else if (is_fragment(packet_data)) {
        receive_fragment(endpoint, packet_data, packet_bytes);
    } else {
        receive_regular_short(endpoint, packet_data, packet_bytes);
    }
}

}  // extern "C"
