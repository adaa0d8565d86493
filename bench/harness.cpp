/*
 * Builds the endpoints and message objects that the benchmarks drive, and brings them to a steady
 * state. Paired objects hand each datagram to the other side's receive from within the transmit
 * callback, so no socket is involved. Served endpoints have no real peer: a datagram is composed
 * for them each tick. Tables are filled either by such traffic or by writing the entries directly.
 * No clock is read; time is a number that callers or the fixtures advance.
 */
#include "harness.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

namespace orrim_bench {

void *counting_allocate(void *allocator_context, uint64_t bytes) {
    auto *count = static_cast<allocation_count *>(allocator_context);
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte. It still adds 0 to bytes, while usable_bytes grows by what malloc really gave.
    void *block = std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
    if (block != nullptr) {
        ++count->allocations;
        count->bytes += bytes;
        count->usable_bytes += malloc_usable_size(block);
    }
    return block;
}

void counting_free(void *allocator_context, void *pointer) {
    auto *count = static_cast<allocation_count *>(allocator_context);
    ++count->frees;
    std::free(pointer);
}

void discard_datagram(void *, uint64_t, uint16_t, const uint8_t *, int) {}

int accept_payload(void *, uint64_t, uint16_t, const uint8_t *, int) { return 1; }

orrim_config_t discarding_config() {
    orrim_config_t config;
    orrim_default_config(&config);
    config.transmit_packet_function = discard_datagram;
    config.process_packet_function = accept_payload;
    return config;
}

namespace {

void deliver_to_peer(void *context, uint64_t, uint16_t, const uint8_t *packet_data,
                     int packet_bytes) {
    // The slot is read at each transmit, not at creation, because the peer may not exist yet when
    // the endpoint is configured.
    orrim_endpoint_receive_packet(*static_cast<orrim_endpoint_t **>(context), packet_data,
                                  packet_bytes);
}

orrim_endpoint_t *create_wired(orrim_endpoint_t **peer, const char *name) {
    orrim_config_t config = discarding_config();
    orrim_copy_string(config.name, name, sizeof config.name);
    config.context = peer;
    config.transmit_packet_function = deliver_to_peer;
    return orrim_endpoint_create(&config, 0.0);
}

}  // namespace

// Both slots are still null while the endpoints are created, and are filled once both exist;
// nothing may be sent before that. The endpoints keep addresses of members of this object, so it
// must stay where it is.
endpoint_pair::endpoint_pair() {
    a = create_wired(&peer_of_a_, "a");
    b = create_wired(&peer_of_b_, "b");
    peer_of_a_ = b;
    peer_of_b_ = a;
}

endpoint_pair::~endpoint_pair() {
    orrim_endpoint_destroy(a);
    orrim_endpoint_destroy(b);
}

void endpoint_pair::warm_up(const uint8_t *payload, int payload_bytes) {
    // A round trip puts one packet in each direction, so this laps every table at least twice.
    // With both sizes at 256 it makes 2 * (256 + 256) = 1024 round trips. Both sides share one
    // configuration, so the sizes of a serve for b.
    const int round_trips =
        2 * (a->config.sent_packets_buffer_size + a->config.received_packets_buffer_size);
    for (int i = 0; i < round_trips; ++i) {
        round_trip(payload, payload_bytes);
    }
}

namespace {

void deliver_messages_to_peer(void *context, uint64_t, uint16_t, const uint8_t *packet_data,
                              int packet_bytes) {
    const auto *wire = static_cast<const messages_pair::wire *>(context);
    // The time is read through a pointer, so a delivery sees the pair's current tick without the
    // wire being updated.
    orrim_messages_receive_packet(wire->peer, packet_data, packet_bytes, *wire->now);
}

void count_delivery(void *context, int, uint64_t, const uint8_t *, int) {
    ++*static_cast<long *>(context);
}

orrim_messages_t *create_wired_messages(messages_pair::wire *peer, long *delivered,
                                        const char *name) {
    orrim_config_t endpoint_config = discarding_config();
    orrim_copy_string(endpoint_config.name, name, sizeof endpoint_config.name);
    endpoint_config.context = peer;
    endpoint_config.transmit_packet_function = deliver_messages_to_peer;
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    config.num_channels = 1;
    // Ticks of 1 ms carry far more than a game's budget; the count is of
    // the instructions per message, which the budget does not change.
    config.send_rate_bytes_per_second = 0;
    // Both sides get the same counter, so it adds up deliveries in both directions.
    config.context = delivered;
    config.receive_function = count_delivery;
    return orrim_messages_create(&endpoint_config, &config, 0.0);
}

}  // namespace

messages_pair::messages_pair() {
    a = create_wired_messages(&wire_of_a_, &delivered, "a");
    b = create_wired_messages(&wire_of_b_, &delivered, "b");
    wire_of_a_.peer = b;
    wire_of_b_.peer = a;
}

messages_pair::~messages_pair() {
    orrim_messages_destroy(a);
    orrim_messages_destroy(b);
}

long messages_pair::round_trip(const uint8_t *message, int bytes, int count) {
    // The counter runs on for the life of the pair, so the result is a difference: with count 32
    // and everything delivered, 64.
    const long before = delivered;
    now_ += 0.001;
    for (int i = 0; i < count; ++i) {
        orrim_messages_send(a, 0, message, bytes, nullptr);
    }
    // Datagrams sent by these two calls reach b before they return, so b has taken them in by the
    // time its own messages are queued.
    orrim_messages_update(a, now_);
    orrim_messages_flush(a, now_);
    for (int i = 0; i < count; ++i) {
        orrim_messages_send(b, 0, message, bytes, nullptr);
    }
    orrim_messages_update(b, now_);
    orrim_messages_flush(b, now_);
    return delivered - before;
}

served_endpoint serve_endpoint() {
    const orrim_config_t config = discarding_config();
    return served_endpoint{orrim_endpoint_create(&config, 0.0), 0};
}

void run_tick_traffic(served_endpoint *served) {
    orrim_endpoint_t *endpoint = served->endpoint;
    uint8_t datagram[ORRIM_MAX_PACKET_HEADER_BYTES + served_payload_bytes] = {};
    // The cast keeps the subtraction within 16 bits: if the next sequence is 0, the newest sent is
    // 65535.
    const auto newest_sent =
        static_cast<uint16_t>(orrim_endpoint_next_packet_sequence(endpoint) - 1);
    // The payload starts right after however many bytes the header took, and the buffer has room
    // for the longest header. The peer's sequence wraps from 65535 to 0 by itself.
    const int header_bytes =
        orrim_write_packet_header(datagram, served->peer_sequence++, newest_sent, 0xFFFFFFFFu);
    orrim_endpoint_receive_packet(endpoint, datagram, header_bytes + served_payload_bytes);
    // The acknowledgements just received are dropped so that the list does not grow from tick to
    // tick.
    orrim_endpoint_clear_acks(endpoint);
    orrim_endpoint_send_packet(endpoint, datagram + header_bytes, served_payload_bytes);
}

double warm_up_by_traffic(served_endpoint *served, double now) {
    constexpr double tick = 1.0 / 60.0;
    const orrim_config_t &config = served->endpoint->config;
    // A tick adds one entry to each table and at most one RTT sample, so the largest size decides.
    // Sizes of 512, 256 and 256 give 1024 ticks, about 17 simulated seconds.
    const int ticks = 2 * std::max({config.rtt_history_size, config.sent_packets_buffer_size,
                                    config.received_packets_buffer_size});
    for (int i = 0; i < ticks; ++i) {
        orrim_endpoint_update(served->endpoint, now);
        run_tick_traffic(served);
        now += tick;
    }
    return now;
}

served_server::served_server(int count) {
    endpoints.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        endpoints.push_back(serve_endpoint());
        // Each endpoint starts at 0.0 and runs the same number of ticks, so they all end at the
        // same time and one value serves the whole server.
        now = warm_up_by_traffic(&endpoints.back(), 0.0);
    }
}

served_server::~served_server() {
    for (const served_endpoint &served : endpoints) {
        orrim_endpoint_destroy(served.endpoint);
    }
}

void served_server::run_traffic() {
    for (served_endpoint &served : endpoints) {
        run_tick_traffic(&served);
    }
}

bool served_server::unharmed() const {
    for (const served_endpoint &served : endpoints) {
        // Loss must be exactly zero, and an average RTT of zero means that no sample counted. A
        // server without endpoints passes.
        if (orrim_endpoint_packet_loss(served.endpoint) != 0.0f ||
            orrim_endpoint_rtt_avg(served.endpoint) <= 0.0f) {
            return false;
        }
    }
    return true;
}

void sweep_caches(size_t bytes) {
    // The block is kept between calls and only grows, so a repeated sweep of the same size does no
    // allocation.
    static std::vector<uint64_t> block;
    if (block.size() * sizeof(uint64_t) < bytes) {
        block.assign(bytes / sizeof(uint64_t), 1);
    }
    // One word per 64-byte line is enough to bring each line in.
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes / sizeof(uint64_t); i += 8) {
        sum += block[i];
    }
    // The volatile store makes the sum observable; without it the compiler could remove the reads.
    volatile uint64_t kept = sum;
    static_cast<void>(kept);
}

void fill_tables(orrim_endpoint_t *endpoint, double now) {
    constexpr double tick = 1.0 / 60.0;
    // Two laps of the table, oldest first. With 256 entries, sequences 0 to 511 go in, stamped
    // from 512 ticks before now up to one tick before it.
    const int sent_count = 2 * endpoint->config.sent_packets_buffer_size;
    for (int i = 0; i < sent_count; ++i) {
        auto *entry = static_cast<orrim_sent_packet_data_t *>(
            orrim_sequence_buffer_insert(endpoint->sent_packets, static_cast<uint16_t>(i)));
        entry->time = now - (sent_count - i) * tick;
        entry->acked = i % 16 != 0 ? 1u : 0u;
        entry->packet_bytes = 128;
    }
    // The next packet to send has to follow the last sequence inserted: 512 after 0 to 511.
    endpoint->sequence = static_cast<uint16_t>(sent_count);
    const int received_count = 2 * endpoint->config.received_packets_buffer_size;
    for (int i = 0; i < received_count; ++i) {
        auto *entry = static_cast<orrim_received_packet_data_t *>(
            orrim_sequence_buffer_insert(endpoint->received_packets, static_cast<uint16_t>(i)));
        entry->time = now - (received_count - i) * tick;
        entry->packet_bytes = 136;
    }
    for (int i = 0; i < endpoint->config.rtt_history_size; ++i) {
        // Samples cycle from 40 to 52, so the history is not one constant value.
        endpoint->rtt_history_buffer[i] = 40.0f + static_cast<float>(i % 13);
    }
    // The entries were written directly, so the endpoint is told after the last write and before
    // the update that reads them.
    orrim_endpoint_tables_changed(endpoint);
    orrim_endpoint_update(endpoint, now);
}

int update_table_bytes(const orrim_endpoint_t *endpoint) {
    auto table_bytes = [](const orrim_sequence_buffer_t *buffer) {
        // Each entry costs its stride plus one 4-byte sequence word: 256 entries of stride 24 take
        // 256 * 28 = 7168 bytes.
        return buffer->num_entries * (buffer->entry_stride + static_cast<int>(sizeof(uint32_t)));
    };
    return endpoint->config.rtt_history_size * static_cast<int>(sizeof(float)) +
           table_bytes(endpoint->sent_packets) + table_bytes(endpoint->received_packets);
}

allocation_count endpoint_memory(orrim_config_t config) {
    allocation_count count;
    config.allocator_context = &count;
    config.allocate_function = counting_allocate;
    config.free_function = counting_free;
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
    // Copied before the destroy, so the frees made there are left out. The endpoint holds the
    // address of the local count and must be destroyed before this function returns.
    const allocation_count taken = count;
    orrim_endpoint_destroy(endpoint);
    return taken;
}

}  // namespace orrim_bench
