// One messages object wired to recording callbacks and a recording
// allocator: the datagrams it transmits wait in an outbox until the test
// moves them, and every delivery and notification is kept.

#pragma once

#include <orrim.h>
#include <orrim_messages.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/recording_allocator.h"

namespace orrim_test {

struct Delivered {
    int channel;
    std::vector<uint8_t> bytes;
    uint64_t id = ORRIM_MESSAGES_NO_ID;
};

struct Notified {
    int channel;
    uint64_t id;
};

class MessagesSide {
public:
    using Adjust = std::function<void(orrim_config_t &, orrim_messages_config_t &)>;

    explicit MessagesSide(const Adjust &adjust = {}, double start = 0.0) : time(start) {
        orrim_default_config(&endpoint_config);
        endpoint_config.context = this;
        endpoint_config.transmit_packet_function = &MessagesSide::transmit;
        allocator.install(&endpoint_config);
        orrim_messages_default_config(&config);
        config.context = this;
        config.receive_function = &MessagesSide::receive;
        config.acked_function = &MessagesSide::acked;
        if (adjust) {
            adjust(endpoint_config, config);
        }
        messages = orrim_messages_create(&endpoint_config, &config, start);
    }
    ~MessagesSide() { orrim_messages_destroy(messages); }
    MessagesSide(const MessagesSide &) = delete;
    MessagesSide &operator=(const MessagesSide &) = delete;

    int send(int channel, const std::vector<uint8_t> &bytes, uint64_t *id = nullptr) {
        return orrim_messages_send(messages, channel, bytes.data(), static_cast<int>(bytes.size()),
                                   id);
    }
    // A tick of this side at `time`: its start and its end with nothing in
    // between, as a program calls them.
    void tick(double at) {
        update(at);
        flush(at);
    }
    void update(double at) {
        time = at;
        orrim_messages_update(messages, at);
    }
    void flush(double at) {
        time = at;
        orrim_messages_flush(messages, at);
    }
    // Arrives at this side's time.
    int receive_datagram(const std::vector<uint8_t> &datagram) {
        return orrim_messages_receive_packet(messages, datagram.data(),
                                             static_cast<int>(datagram.size()), time);
    }
    // Moves every datagram transmitted so far to `peer`, in order, dropping
    // those for which `lose` answers true.
    void deliver_to(MessagesSide &peer, const std::function<bool(size_t)> &lose = {}) {
        std::vector<std::vector<uint8_t>> datagrams;
        datagrams.swap(outbox);
        for (size_t i = 0; i < datagrams.size(); ++i) {
            if (!lose || !lose(i)) {
                peer.receive_datagram(datagrams[i]);
            }
        }
    }
    uint64_t counter(int channel, int index) const {
        return orrim_messages_channel_counters(messages, channel)[index];
    }
    uint64_t object_counter(int index) const { return orrim_messages_counters(messages)[index]; }

    RecordingAllocator allocator;
    orrim_config_t endpoint_config{};
    orrim_messages_config_t config{};
    orrim_messages_t *messages = nullptr;
    double time = 0.0;  // s: the last time given to tick, update or flush
    std::vector<std::vector<uint8_t>> outbox;
    std::vector<Delivered> delivered;
    std::vector<Notified> notified;
    // Run inside the receive, acked and transmit callbacks, after the call
    // is recorded.
    std::function<void(const Delivered &)> on_delivery;
    std::function<void(const Notified &)> on_acked;
    std::function<void()> on_transmit;

private:
    static void transmit(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
        auto *self = static_cast<MessagesSide *>(context);
        self->outbox.emplace_back(data, data + bytes);
        if (self->on_transmit) {
            self->on_transmit();
        }
    }
    static void receive(void *context, int channel, uint64_t id, const uint8_t *data, int bytes) {
        auto *self = static_cast<MessagesSide *>(context);
        self->delivered.push_back({channel, std::vector<uint8_t>(data, data + bytes), id});
        if (self->on_delivery) {
            self->on_delivery(self->delivered.back());
        }
    }
    static void acked(void *context, int channel, uint64_t id) {
        auto *self = static_cast<MessagesSide *>(context);
        self->notified.push_back({channel, id});
        if (self->on_acked) {
            self->on_acked(self->notified.back());
        }
    }
};

// A named change to both configurations, for tables of cases.
struct ConfigCase {
    std::string name;
    MessagesSide::Adjust adjust;
};

// A message whose bytes name its channel and number, so that a receiver
// can tell which one it got: 4 bytes of number, then filler up to `bytes`.
inline std::vector<uint8_t> numbered_message(uint32_t number, size_t bytes = 4) {
    std::vector<uint8_t> message(bytes < 4 ? 4 : bytes, static_cast<uint8_t>(number * 7));
    for (int i = 0; i < 4; ++i) {
        message[static_cast<size_t>(i)] = static_cast<uint8_t>(number >> (8 * i));
    }
    return message;
}

inline uint32_t number_of(const std::vector<uint8_t> &message) {
    uint32_t number = 0;
    for (int i = 0; i < 4 && i < static_cast<int>(message.size()); ++i) {
        number |= static_cast<uint32_t>(message[static_cast<size_t>(i)]) << (8 * i);
    }
    return number;
}

}  // namespace orrim_test
