// Sending: a sequence and the current ack state for every payload, one
// sent-packets entry, and one regular datagram or a series of fragments.

#include <cstring>

#include "endpoint/endpoint.h"
#include "frame/log.h"
#include "sequence/sequence_buffer.h"
#include "wire/bytes.h"
#include "wire/fragment_header.h"

namespace {

using namespace orrim::detail;

struct outgoing_packet {
    uint16_t sequence;
    uint16_t ack;
    uint32_t ack_bits;
    const uint8_t *payload;
    int payload_bytes;
};

int fragments_needed(int payload_bytes, int fragment_size) {
    return payload_bytes / fragment_size + (payload_bytes % fragment_size != 0 ? 1 : 0);
}

bool goes_as_fragments(const orrim_endpoint_t *endpoint, int payload_bytes) {
    return payload_bytes > endpoint->config.fragment_threshold;
}

bool refuse_too_large(orrim_endpoint_t *endpoint, int payload_bytes, int maximum) {
    ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR,
              "[%s] packet too large to send. packet is %d bytes, maximum is %d\n",
              endpoint->config.name, payload_bytes, maximum);
    count(endpoint, ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND);
    return false;
}

// The tests that refuse a payload before it takes a sequence.
bool payload_is_sendable(orrim_endpoint_t *endpoint, int payload_bytes) {
    const orrim_config_t &config = endpoint->config;
    if (config.transmit_packet_function == nullptr) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] no transmit packet function. packet not sent\n",
                  config.name);
        return false;
    }
    if (payload_bytes < 0) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] packet size %d is negative. packet not sent\n",
                  config.name, payload_bytes);
        return false;
    }
    if (payload_bytes > config.max_packet_size) {
        return refuse_too_large(endpoint, payload_bytes, config.max_packet_size);
    }
    // The fragment id and count are one byte each, so a larger payload could
    // not be described on the wire.
    if (goes_as_fragments(endpoint, payload_bytes) &&
        fragments_needed(payload_bytes, config.fragment_size) > max_fragments_on_wire) {
        return refuse_too_large(endpoint, payload_bytes,
                                max_fragments_on_wire * config.fragment_size);
    }
    return true;
}

ORRIM_PACKET_STEP void record_sent_packet(orrim_endpoint_t *endpoint,
                                          const outgoing_packet &packet) {
    // The sequence is always the buffer's next, and creation keeps the
    // buffer small enough for the next to be accepted.
    auto *entry = static_cast<orrim_sent_packet_data_t *>(
        take_next_slot(endpoint->sent_packets, packet.sequence));
    endpoint->internal.recent_unacked = (endpoint->internal.recent_unacked << 1) | 1u;
    entry->time = endpoint->time;
    entry->acked = 0;
    entry->packet_bytes =
        static_cast<uint32_t>(packet.payload_bytes + endpoint->config.packet_overhead_bytes) &
        0x7FFFFFFFu;
}

// Hands one datagram to the transmit callback. Returns false when the
// callback reset or destroyed the endpoint: the send then stops where it is
// and must not touch the endpoint again.
ORRIM_PACKET_STEP bool transmit(orrim_endpoint_t *endpoint, uint16_t sequence, int datagram_bytes) {
    const orrim_config_t &config = endpoint->config;
    orrim_endpoint_internal_t &internal = endpoint->internal;
    const uint64_t snapshot = internal.interruptions;
    ++internal.callbacks_running;
    config.transmit_packet_function(config.context, config.id, sequence, endpoint->temp_packet_data,
                                    datagram_bytes);
    --internal.callbacks_running;
    if (is_interrupted_since(endpoint, snapshot)) {
        stop_after_interruption(endpoint);
        return false;
    }
    return true;
}

ORRIM_PACKET_STEP void outgoing_ack_state(const orrim_endpoint_t *endpoint, uint16_t *ack,
                                          uint32_t *ack_bits) {
    const orrim_sequence_buffer_t *received = endpoint->received_packets;
    if (received->num_entries >= recent_received_width) {
        *ack = static_cast<uint16_t>(received->sequence - 1);
        *ack_bits = endpoint->internal.recent_received;
        return;
    }
    ack_state(received, ack, ack_bits);
}

// Takes the payload's sequence and the current ack state, and records it.
ORRIM_PACKET_STEP outgoing_packet start_packet(orrim_endpoint_t *endpoint,
                                               const uint8_t *packet_data, int packet_bytes) {
    outgoing_packet packet{};
    packet.sequence = endpoint->sequence++;
    packet.payload = packet_data;
    packet.payload_bytes = packet_bytes;
    outgoing_ack_state(endpoint, &packet.ack, &packet.ack_bits);
    record_sent_packet(endpoint, packet);
    return packet;
}

void log_sending(const orrim_endpoint_t *endpoint, uint16_t sequence) {
    orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "[%s] sending packet %d\n", endpoint->config.name,
                 sequence);
}

// The two messages of a regular send come one after the other with nothing
// in between that could print, so one level test serves both.
void log_sending_regular(const orrim_endpoint_t *endpoint, uint16_t sequence) {
    if (log_enabled(ORRIM_LOG_LEVEL_DEBUG)) {
        log_sending(endpoint, sequence);
        orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "[%s] sending packet %d without fragmentation\n",
                     endpoint->config.name, sequence);
    }
}

ORRIM_PACKET_STEP void send_regular(orrim_endpoint_t *endpoint, const outgoing_packet &packet) {
    log_sending_regular(endpoint, packet.sequence);
    uint8_t *datagram = endpoint->temp_packet_data;
    const int header_bytes =
        orrim_write_packet_header(datagram, packet.sequence, packet.ack, packet.ack_bits);
    if (packet.payload_bytes > 0) {
        std::memcpy(datagram + header_bytes, packet.payload,
                    static_cast<size_t>(packet.payload_bytes));
    }
    if (transmit(endpoint, packet.sequence, header_bytes + packet.payload_bytes)) {
        count(endpoint, ORRIM_COUNTER_PACKETS_SENT);
    }
}

// Hands one fragment to the transmit callback: its fragment header, the
// `header_bytes` already written after it (fragment 0's packet header) and
// its chunk. The fragment header is written again for every fragment, since
// a transmit callback may send on this endpoint and so reuse the scratch
// buffer. Returns false when the callback reset or destroyed the endpoint.
ORRIM_PACKET_STEP bool send_fragment(orrim_endpoint_t *endpoint, uint8_t *datagram,
                                     uint16_t sequence, int fragment_id, int num_fragments,
                                     int header_bytes, const uint8_t *chunk, int chunk_bytes) {
    write_fragment_header(datagram, sequence, fragment_id, num_fragments);
    uint8_t *chunk_place = datagram + ORRIM_FRAGMENT_HEADER_BYTES + header_bytes;
    std::memcpy(chunk_place, chunk, static_cast<size_t>(chunk_bytes));
    if (!transmit(endpoint, sequence, static_cast<int>(chunk_place - datagram) + chunk_bytes)) {
        return false;
    }
    count(endpoint, ORRIM_COUNTER_FRAGMENTS_SENT);
    return true;
}

// Fragment 0 carries the packet header after its fragment header; every
// chunk but the last is fragment_size bytes. The scratch buffer and the
// packet's fields are taken once: no callback can move the one or change
// the other. Returns false when a transmit callback reset or destroyed the
// endpoint.
bool send_every_fragment(orrim_endpoint_t *endpoint, const outgoing_packet &packet,
                         int num_fragments) {
    const int fragment_size = endpoint->config.fragment_size;
    uint8_t *const datagram = endpoint->temp_packet_data;
    const uint16_t sequence = packet.sequence;
    const int header_bytes = orrim_write_packet_header(datagram + ORRIM_FRAGMENT_HEADER_BYTES,
                                                       sequence, packet.ack, packet.ack_bits);
    const int last = num_fragments - 1;
    const uint8_t *const last_chunk = packet.payload + static_cast<ptrdiff_t>(last) * fragment_size;
    const int last_bytes = static_cast<int>(packet.payload + packet.payload_bytes - last_chunk);
    if (!send_fragment(endpoint, datagram, sequence, 0, num_fragments, header_bytes, packet.payload,
                       last == 0 ? last_bytes : fragment_size)) {
        return false;
    }
    if (last == 0) {
        return true;
    }
    int fragment_id = 1;
    for (const uint8_t *chunk = packet.payload + fragment_size; chunk < last_chunk;
         chunk += fragment_size, ++fragment_id) {
        if (!send_fragment(endpoint, datagram, sequence, fragment_id, num_fragments, 0, chunk,
                           fragment_size)) {
            return false;
        }
    }
    return send_fragment(endpoint, datagram, sequence, last, num_fragments, 0, last_chunk,
                         last_bytes);
}

// Apart from the regular send, so that its short path saves no register
// for the fragment loop.
[[gnu::noinline]] void send_fragments(orrim_endpoint_t *endpoint, outgoing_packet packet) {
    const int num_fragments =
        fragments_needed(packet.payload_bytes, endpoint->config.fragment_size);
    if (log_enabled(ORRIM_LOG_LEVEL_DEBUG)) {
        log_sending(endpoint, packet.sequence);
        orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "[%s] sending packet %d as %d fragments\n",
                     endpoint->config.name, packet.sequence, num_fragments);
    }
    // An empty payload sent as fragments, which only a configuration changed
    // after creation can ask for, has none.
    if (num_fragments > 0 && !send_every_fragment(endpoint, packet, num_fragments)) {
        return;
    }
    count(endpoint, ORRIM_COUNTER_PACKETS_SENT);
}

}  // namespace

extern "C" {

// A payload below send_fast_bytes has passed every test before it is
// looked at: a transmit callback is set, and it is neither negative nor too
// large, and goes as one datagram. Anything else takes the tests in full.
ORRIM_API void orrim_endpoint_send_packet(orrim_endpoint_t *endpoint, const uint8_t *packet_data,
                                          int packet_bytes) {
    if (static_cast<uint32_t>(packet_bytes) < endpoint->internal.send_fast_bytes) {
        send_regular(endpoint, start_packet(endpoint, packet_data, packet_bytes));
        return;
    }
    if (!payload_is_sendable(endpoint, packet_bytes)) {
        return;
    }
    const outgoing_packet packet = start_packet(endpoint, packet_data, packet_bytes);
    if (goes_as_fragments(endpoint, packet_bytes)) {
        send_fragments(endpoint, packet);
    } else {
        send_regular(endpoint, packet);
    }
}

}  // extern "C"
