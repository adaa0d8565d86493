// The C++ layer on the hot path: the same round trip as the C one, through
// orrim::Endpoint with capturing lambdas, so that the two figures sit side
// by side in one run.

#include <benchmark/benchmark.h>
#include <orrim.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

// Two wrapped endpoints whose transmit lambdas feed the peer's receive, like
// the C pair; each process lambda counts what it was given.
struct wrapped_pair {
    std::optional<orrim::Endpoint> a;
    std::optional<orrim::Endpoint> b;
    int64_t processed = 0;

    wrapped_pair() {
        const orrim::Config config;
        a = orrim::Endpoint::create(
            config,
            [this](uint16_t, orrim::ByteView datagram) {
                b->receive(datagram.data(), datagram.size());
            },
            [this](uint16_t, orrim::ByteView) {
                ++processed;
                return true;
            });
        b = orrim::Endpoint::create(
            config,
            [this](uint16_t, orrim::ByteView datagram) {
                a->receive(datagram.data(), datagram.size());
            },
            [this](uint16_t, orrim::ByteView) {
                ++processed;
                return true;
            });
    }

    size_t round_trip(const std::vector<uint8_t> &payload) {
        a->send(payload.data(), payload.size());
        b->send(payload.data(), payload.size());
        const size_t acks = a->acks().size();
        a->clear_acks();
        b->clear_acks();
        return acks;
    }
};

void wrapper_round_trip(benchmark::State &state) {
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    wrapped_pair pair;
    if (!pair.a || !pair.b) {
        state.SkipWithError("could not create the endpoints");
        return;
    }
    for (int i = 0; i < 1024; ++i) {
        pair.round_trip(payload);
    }
    size_t acks = 0;
    for (auto _ : state) {
        acks += pair.round_trip(payload);
    }
    if (acks != static_cast<size_t>(state.iterations())) {
        state.SkipWithError("every round trip should acknowledge exactly one packet");
    }
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(wrapper_round_trip)->Name("round_trip/cpp")->Arg(100)->Arg(1000);

}  // namespace
