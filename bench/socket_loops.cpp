/*
 * Moves the benchmark's messages over loopback sockets and counts those that arrive. A wire sends
 * each datagram at once or, when batched, queues copies until a flush sends them together. An
 * endpoint gets its side as callback context, so its outgoing packets reach that side's wire and
 * its incoming payloads add to that side's count.
 */
#include "socket_loops.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "harness.h"

namespace orrim_bench {

namespace {

void transmit_through_wire(void *context, uint64_t, uint16_t, const uint8_t *packet_data,
                           int packet_bytes) {
    static_cast<orrim_side *>(context)->link.put(packet_data, packet_bytes);
}

int count_messages(void *context, uint64_t, uint16_t, const uint8_t *packet_data,
                   int packet_bytes) {
    auto *side = static_cast<orrim_side *>(context);
    side->delivered += messages_in(side->way, packet_data, packet_bytes);
    return 1;
}

}  // namespace

const uint8_t *message() {
    static const auto bytes = [] {
        std::array<uint8_t, message_bytes> filled;
        filled.fill(0x5A);
        return filled;
    }();
    return bytes.data();
}

// The buffer needs 102 bytes a message: three take 306, each starting with the length bytes 00 64.
int pack_messages(int count, uint8_t *out) {
    uint8_t *at = out;
    for (int i = 0; i < count; ++i) {
        at[0] = static_cast<uint8_t>(message_bytes >> 8);
        at[1] = static_cast<uint8_t>(message_bytes & 0xFF);
        std::memcpy(at + message_length_bytes, message(), message_bytes);
        at += message_length_bytes + message_bytes;
    }
    return static_cast<int>(at - out);
}

int unpack_messages(const uint8_t *data, int bytes) {
    int count = 0;
    int at = 0;
    while (at + message_length_bytes <= bytes) {
        const int length = (data[at] << 8) | data[at + 1];
        // A message cut short ends the walk uncounted: 150 bytes of a 204-byte datagram give 1.
        if (at + message_length_bytes + length > bytes) {
            break;
        }
        benchmark::DoNotOptimize(data + at + message_length_bytes);
        at += message_length_bytes + length;
        ++count;
    }
    return count;
}

int messages_in(carriage way, const uint8_t *data, int bytes) {
    if (way == carriage::packed) {
        return unpack_messages(data, bytes);
    }
    return bytes == message_bytes ? 1 : 0;
}

void wire::put(const uint8_t *data, int bytes) {
    if (way_ != carriage::batched) {
        socket.send_to(*peer, data, bytes);
        return;
    }
    // A tick fits the queue, as send_tick() asserts at compile time, provided each tick is flushed
    // before the next.
    if (queued_ < max_batch_datagrams) {
        // The caller's bytes may not outlive the call (orrim's transmit
        // callback), so the batch keeps its own copy.
        std::memcpy(queue_[queued_], data, static_cast<size_t>(bytes));
        iov_[queued_] = {queue_[queued_], static_cast<size_t>(bytes)};
        ++queued_;
    }
}

// Does nothing on an empty queue, so the loops can call it for every carriage.
void wire::flush() {
    if (queued_ > 0) {
        socket.send_batch(*peer, iov_, queued_);
        queued_ = 0;
    }
}

orrim_endpoint_t *create_side_endpoint(orrim_side *side) {
    orrim_config_t config = discarding_config();
    // The endpoint's callbacks use this address, so the side must stay in place for as long as the
    // endpoint is used.
    config.context = side;
    config.transmit_packet_function = transmit_through_wire;
    config.process_packet_function = count_messages;
    return orrim_endpoint_create(&config, 0.0);
}

}  // namespace orrim_bench
