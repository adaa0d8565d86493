// An endpoint wired to recording callbacks and a recording allocator: every
// datagram it transmits and every payload it processes is kept as a copy.

#pragma once

#include <orrim.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "support/recording_allocator.h"

namespace orrim_test {

using Bytes = std::vector<uint8_t>;

struct Captured {
    uint64_t id;
    uint16_t sequence;
    Bytes bytes;
};

// A regular datagram from a peer: the header of sequence, ack and ack bits,
// then the payload.
inline Bytes regular_datagram(uint16_t sequence, uint16_t ack, uint32_t ack_bits,
                              const Bytes &payload = {}) {
    Bytes datagram(ORRIM_MAX_PACKET_HEADER_BYTES);
    const int header_bytes = orrim_write_packet_header(datagram.data(), sequence, ack, ack_bits);
    datagram.resize(static_cast<size_t>(header_bytes));
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return datagram;
}

inline orrim_config_t default_config() {
    orrim_config_t config;
    orrim_default_config(&config);
    return config;
}

class EndpointHarness {
public:
    // `adjust` may change the configuration after the harness has installed
    // its callbacks and allocator.
    explicit EndpointHarness(const std::function<void(orrim_config_t &)> &adjust = {},
                             double time = 0.0) {
        config = default_config();
        config.context = this;
        config.transmit_packet_function = &EndpointHarness::transmit;
        config.process_packet_function = &EndpointHarness::process;
        allocator.install(&config);
        if (adjust) {
            adjust(config);
        }
        endpoint = orrim_endpoint_create(&config, time);
    }
    ~EndpointHarness() { orrim_endpoint_destroy(endpoint); }
    EndpointHarness(const EndpointHarness &) = delete;
    EndpointHarness &operator=(const EndpointHarness &) = delete;

    void send(const Bytes &payload) {
        orrim_endpoint_send_packet(endpoint, payload.data(), static_cast<int>(payload.size()));
    }
    void receive(const Bytes &datagram) {
        orrim_endpoint_receive_packet(endpoint, datagram.data(), static_cast<int>(datagram.size()));
    }
    uint64_t counter(int index) const { return orrim_endpoint_counters(endpoint)[index]; }
    std::vector<uint16_t> acks() const {
        int count = 0;
        const uint16_t *acks = orrim_endpoint_get_acks(endpoint, &count);
        return std::vector<uint16_t>(acks, acks + count);
    }
    // Uses up `count` sequences with empty payloads and forgets their
    // datagrams, in batches so that long runs stay small.
    void use_sequences(int count) {
        const uint8_t unused = 0;
        for (int i = 0; i < count; ++i) {
            orrim_endpoint_send_packet(endpoint, &unused, 0);
            if (sent.size() >= 1024) {
                sent.clear();
                transmit_pointers.clear();
            }
        }
        sent.clear();
        transmit_pointers.clear();
    }
    // Moves every datagram transmitted so far to `peer`, in order.
    void deliver_to(EndpointHarness &peer) {
        std::vector<Captured> datagrams;
        datagrams.swap(sent);
        for (const Captured &datagram : datagrams) {
            peer.receive(datagram.bytes);
        }
    }

    RecordingAllocator allocator;
    orrim_config_t config{};
    orrim_endpoint_t *endpoint = nullptr;
    std::vector<Captured> sent;       // datagrams, header included
    std::vector<Captured> processed;  // payloads, header removed
    std::vector<const uint8_t *> transmit_pointers;
    int process_result = 1;  // what the process callback answers
    // Called from inside the callbacks, after the datagram or payload is
    // kept: for tests that call back into the endpoint.
    std::function<void(const Captured &)> on_transmit;
    std::function<void(const Captured &)> on_process;

private:
    static void transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                         int bytes) {
        auto *self = static_cast<EndpointHarness *>(context);
        self->sent.push_back({id, sequence, Bytes(data, data + bytes)});
        self->transmit_pointers.push_back(data);
        if (self->on_transmit) {
            const Captured datagram = self->sent.back();  // the hook may send again
            self->on_transmit(datagram);
        }
    }
    static int process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                       int bytes) {
        auto *self = static_cast<EndpointHarness *>(context);
        self->processed.push_back({id, sequence, Bytes(data, data + bytes)});
        const int result = self->process_result;
        if (self->on_process) {
            const Captured payload = self->processed.back();  // the hook may receive again
            self->on_process(payload);
        }
        return result;
    }
};

}  // namespace orrim_test
