// Built outside the tree against an installed orrim, through find_package:
// one fragmented payload goes over and its acknowledgement comes back.

#include <orrim.hpp>

#include <cstdio>
#include <optional>
#include <vector>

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
                    a->counter(orrim::Counter::FragmentsSent) == 3;
    std::printf("orrim %s from C++: %s\n", ORRIM_VERSION_STRING, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
