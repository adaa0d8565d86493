// Writes a capture of message traffic for the dissector's message decoding,
// and what the library itself says each datagram carried:
//
//   orrim-make-messages OUT.pcap OUT.expect
//
// Two message objects talk over a clean, in-order link: reliable,
// unreliable and sequenced channels, messages of 0 to 700 bytes (so both
// length forms), several to a payload, and the empty payloads that only
// acknowledge. Each line of OUT.expect is one datagram, in capture order:
// the channels, ids and lengths of its messages (comma-separated, ids only
// for the channels that carry them) and the refusal, tab-separated, as
// tshark prints orrim.message.channel, orrim.message.id,
// orrim.message.length and orrim.message_refusal. They come from the
// receiving object's deliveries: on a clean link every message of a payload
// is delivered while that payload is received, in payload order, and the
// n-th message of a channel carries id n. Then a message three payloads
// long, whose slices the model names (the receiver delivers it whole with
// the last). Last come two datagrams the library refuses for their form
// alone, checked against the object.

#include <orrim.h>
#include <orrim_messages.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "expected_capture.h"
#include "support/messages_wire.h"

namespace {

constexpr int kChannels = 4;
constexpr int kKinds[kChannels] = {ORRIM_MESSAGES_RELIABLE_ORDERED, ORRIM_MESSAGES_UNRELIABLE,
                                   ORRIM_MESSAGES_UNRELIABLE_SEQUENCED,
                                   ORRIM_MESSAGES_RELIABLE_ORDERED};

using Frame = wireshark_tools::ExpectedDatagram;

struct Side {
    orrim_messages_t *messages = nullptr;
    std::vector<std::vector<uint8_t>> outbox;
    std::string channels, ids, lengths;  // of the datagram being received
};

std::string joined(const std::string &list, const std::string &item) {
    return list.empty() ? item : list + "," + item;
}

void transmit(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
    static_cast<Side *>(context)->outbox.emplace_back(data, data + bytes);
}

// The wire's id is the low 16 bits of the number the sender's id holds.
void receive(void *context, int channel, uint64_t id, const uint8_t *, int bytes) {
    auto *side = static_cast<Side *>(context);
    side->channels = joined(side->channels, std::to_string(channel));
    if (id != ORRIM_MESSAGES_NO_ID) {
        side->ids = joined(side->ids, std::to_string(id & 0xFFFF));
    }
    side->lengths = joined(side->lengths, std::to_string(bytes));
}

orrim_messages_t *create(Side &side) {
    orrim_config_t endpoint_config;
    orrim_default_config(&endpoint_config);
    endpoint_config.context = &side;
    endpoint_config.transmit_packet_function = transmit;
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    config.context = &side;
    config.receive_function = receive;
    config.num_channels = kChannels;
    for (int c = 0; c < kChannels; ++c) {
        config.channels[c].kind = kKinds[c];
    }
    return orrim_messages_create(&endpoint_config, &config, 0.0);
}

// Hands every datagram of `from` to `to`, recording what each carried.
void deliver(Side &from, Side &to, bool from_server, std::vector<Frame> &frames) {
    std::vector<std::vector<uint8_t>> datagrams;
    datagrams.swap(from.outbox);
    for (const std::vector<uint8_t> &datagram : datagrams) {
        to.channels.clear();
        to.ids.clear();
        to.lengths.clear();
        orrim_messages_receive_packet(to.messages, datagram.data(),
                                      static_cast<int>(datagram.size()), 0.0);
        frames.push_back(
            {from_server, datagram, to.channels + "\t" + to.ids + "\t" + to.lengths + "\t"});
    }
}

int message_length(int tick, int i) {
    static const int lengths[] = {0, 1, 12, 40, 255, 256, 300, 700, 3, 90};
    return lengths[(tick * 3 + i) % 10];
}

// A payload behind a real header of a fresh sequence.
std::vector<uint8_t> forged(uint16_t sequence,
                            const std::vector<orrim_test::WireMessage> &messages) {
    std::vector<uint8_t> datagram(ORRIM_MAX_PACKET_HEADER_BYTES);
    datagram.resize(
        static_cast<size_t>(orrim_write_packet_header(datagram.data(), sequence, 0, 0xFFFFFFFFU)));
    const std::vector<uint8_t> payload = orrim_test::wire_payload(messages);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return datagram;
}

// A reliable message of 3000 bytes on channel 0: slices of payload_bytes
// less the longest slice header (1024 - 11), each alone in its payload, with
// the next ids of the channel; delivered whole with the last.
bool add_sliced(Side &client, Side &server, double now, std::vector<Frame> &frames) {
    constexpr int kBytes = 3000;
    constexpr int kSlice = 1024 - 11;
    const std::vector<uint8_t> message(kBytes, 0x33);
    const uint64_t first_id =
        orrim_messages_channel_counters(client.messages, 0)[ORRIM_MESSAGES_COUNTER_SENT];
    if (orrim_messages_send(client.messages, 0, message.data(), kBytes, nullptr) !=
        ORRIM_MESSAGES_OK) {
        return false;
    }
    orrim_messages_update(client.messages, now);
    orrim_messages_flush(client.messages, now);
    std::vector<std::vector<uint8_t>> datagrams;
    datagrams.swap(client.outbox);
    server.lengths.clear();
    for (size_t i = 0; i < datagrams.size(); ++i) {
        orrim_messages_receive_packet(server.messages, datagrams[i].data(),
                                      static_cast<int>(datagrams[i].size()), now);
        const int length = std::min(kSlice, kBytes - static_cast<int>(i) * kSlice);
        frames.push_back({false, datagrams[i],
                          "0\t" + std::to_string((first_id + i) & 0xFFFF) + "\t" +
                              std::to_string(length) + "\t"});
    }
    orrim_messages_update(server.messages, now);
    orrim_messages_flush(server.messages, now);
    deliver(server, client, true, frames);
    return datagrams.size() == 3 && server.lengths == std::to_string(kBytes);
}

// Two payloads the library refuses for their form: a length past the end,
// and a slice without an id. The object must refuse them too.
bool add_refused(Side &receiver, std::vector<Frame> &frames) {
    orrim_test::WireMessage lying;
    lying.channel = 1;
    lying.has_id = false;
    lying.bytes = {1, 2, 3};
    lying.claimed_length = 9;
    orrim_test::WireMessage slice;
    slice.channel = 0;
    slice.has_id = false;
    slice.bytes = {7};
    slice.slice = true;
    orrim_test::WireMessage fine;
    fine.channel = 1;
    fine.has_id = false;
    fine.bytes = {5};
    const uint64_t before =
        orrim_messages_counters(receiver.messages)[ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED];
    const std::vector<std::vector<uint8_t>> datagrams = {forged(30000, {fine, lying}),
                                                         forged(30001, {slice})};
    for (const std::vector<uint8_t> &datagram : datagrams) {
        orrim_messages_receive_packet(receiver.messages, datagram.data(),
                                      static_cast<int>(datagram.size()), 0.0);
    }
    frames.push_back({false, datagrams[0], "1\t\t1\ttruncated or malformed message"});
    frames.push_back({false, datagrams[1], "\t\t\ttruncated or malformed message"});
    return orrim_messages_counters(receiver.messages)[ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED] ==
           before + 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.pcap OUT.expect\n", argv[0]);
        return 2;
    }
    Side client, server;
    client.messages = create(client);
    server.messages = create(server);
    if (client.messages == nullptr || server.messages == nullptr) {
        std::fprintf(stderr, "orrim-make-messages: cannot create the objects\n");
        return 1;
    }
    std::vector<Frame> frames;
    const std::vector<uint8_t> filler(700, 0x5A);
    for (int tick = 0; tick < 40; ++tick) {
        const double now = tick * 0.01;
        // The client sends every tick, the server every third: its other
        // payloads are the empty ones that only acknowledge.
        for (int i = 0; i < 1 + tick % 5; ++i) {
            orrim_messages_send(client.messages, (tick + i) % kChannels, filler.data(),
                                message_length(tick, i), nullptr);
        }
        if (tick % 3 == 0) {
            orrim_messages_send(server.messages, tick % kChannels, filler.data(),
                                message_length(tick, 7), nullptr);
        }
        orrim_messages_update(client.messages, now);
        orrim_messages_flush(client.messages, now);
        deliver(client, server, false, frames);
        orrim_messages_update(server.messages, now);
        orrim_messages_flush(server.messages, now);
        deliver(server, client, true, frames);
    }
    if (!add_sliced(client, server, 0.5, frames)) {
        std::fprintf(stderr, "orrim-make-messages: the sliced message did not arrive whole\n");
        return 1;
    }
    const bool refused = add_refused(server, frames);
    orrim_messages_destroy(client.messages);
    orrim_messages_destroy(server.messages);
    if (!refused) {
        std::fprintf(stderr, "orrim-make-messages: the object took a malformed payload\n");
        return 1;
    }

    if (!wireshark_tools::write_expected_capture("orrim-make-messages", argv[1], argv[2], frames)) {
        return 1;
    }
    return 0;
}
