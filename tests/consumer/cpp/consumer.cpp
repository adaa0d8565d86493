// Built outside the tree against an installed orrim, through find_package:
// one fragmented payload goes over and its acknowledgement comes back, and
// the messages component queues a message.

#include <orrim.hpp>
#include <orrim_messages.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

// A messages object of the component: one queued message, counted.
bool messages_component_works() {
    orrim_config_t endpoint_config;
    orrim_default_config(&endpoint_config);
    endpoint_config.transmit_packet_function = [](void *, uint64_t, uint16_t, const uint8_t *,
                                                  int) {};
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    orrim_messages_t *messages = orrim_messages_create(&endpoint_config, &config, 0.0);
    if (messages == nullptr) {
        return false;
    }
    const uint8_t message[3] = {1, 2, 3};
    const bool queued =
        orrim_messages_send(messages, 0, message, 3, nullptr) == ORRIM_MESSAGES_OK &&
        orrim_messages_channel_queue_depth(messages, 0) == 1;
    orrim_messages_destroy(messages);
    return queued;
}

}  // namespace

int main() {
    std::optional<orrim::Endpoint> a, b;
    std::vector<uint8_t> received;
    a = orrim::Endpoint::create(
        orrim::Config{}.name("a"),
        [&b](uint16_t, orrim::ByteView datagram) { b->receive(datagram); },
        [](uint16_t, orrim::ByteView) { return true; });
    b = orrim::Endpoint::create(
        orrim::Config{}.name("b"),
        [&a](uint16_t, orrim::ByteView datagram) { a->receive(datagram); },
        [&received](uint16_t, orrim::ByteView payload) {
            received.assign(payload.begin(), payload.end());
        });
    if (!a || !b) {
        std::fprintf(stderr, "endpoint creation failed\n");
        return 1;
    }
    const std::vector<uint8_t> payload(3000, 0x5a);
    a->send(payload);
    b->send(std::vector<uint8_t>{1});
    const orrim::AckView acks = a->acks();
    const bool ok = received == payload && acks.size() == 1 && acks[0] == 0 &&
                    a->counter(orrim::Counter::FragmentsSent) == 3 && messages_component_works();
    std::printf("orrim %s from C++: %s\n", ORRIM_VERSION_STRING, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
