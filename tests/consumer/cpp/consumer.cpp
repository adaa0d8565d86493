// Built outside the tree against an installed orrim, through find_package:
// one fragmented payload goes over and its acknowledgement comes back, and
// the messages component queues a message.

#include <orrim.hpp>
#include <orrim_messages.hpp>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

// A message object of the component, through orrim_messages.hpp: one
// queued message, counted.
bool messages_component_works() {
    auto messages = orrim::Messages::create(
        orrim::Config{}, orrim::MessagesConfig{}, [](uint16_t, orrim::ByteView) {},
        [](int, orrim::ByteView) {});
    const std::vector<uint8_t> message = {1, 2, 3};
    return messages && messages->send(0, message) && messages->queue_depth(0) == 1;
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
