// The message layer end to end: 100-byte reliable messages each way per
// tick, one or eight to a payload, per message delivered, the tick's
// endpoint update included.

#include <benchmark/benchmark.h>
#include <orrim_messages.h>

#include <cstdint>
#include <vector>

#include "harness.h"

namespace {

void reliable_messages(benchmark::State &state) {
    const auto per_payload = static_cast<int>(state.range(0));
    const std::vector<uint8_t> message(100, 0x5A);
    orrim_bench::messages_pair pair;
    for (int i = 0; i < 600; ++i) {
        pair.round_trip(message.data(), 100, per_payload);
    }
    int64_t delivered = 0;
    for (auto _ : state) {
        delivered += pair.round_trip(message.data(), 100, per_payload);
    }
    if (delivered != 2 * per_payload * static_cast<int64_t>(state.iterations())) {
        state.SkipWithError("every message should be delivered in its own tick");
    }
    state.SetItemsProcessed(delivered);
}
BENCHMARK(reliable_messages)
    ->Name("message_layer/reliable_100")
    ->ArgName("per_payload")
    ->Arg(1)
    ->Arg(8);

}  // namespace
