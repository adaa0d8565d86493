// The paths a payload takes through an endpoint, and the statistics update:
// each beside a memcpy of the same bytes.

#include <benchmark/benchmark.h>
#include <orrim.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "harness.h"
#include "ratio_reporter.h"

namespace {

using orrim_bench::comparison;
using orrim_bench::per_item;
using orrim_bench::register_comparison;
using orrim_bench::register_per_item;

constexpr int fragmented_payload_bytes = 16384;

std::vector<uint8_t> payload_of(size_t bytes) {
    std::vector<uint8_t> payload(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return payload;
}

// Source and destination lie in one block, 1 KB apart beyond the copy's
// length: two blocks from the allocator can lie a multiple of 4 KB apart
// plus a few bytes, where the string copy that glibc takes for large sizes
// runs at a thirtieth of its speed on some processors (6 us instead of
// 0.18 us for 16 KB on the machine of docs/PERFORMANCE.md), which would
// make every ratio to this baseline meaningless.
void baseline_memcpy(benchmark::State &state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    constexpr size_t gap = 1024;
    std::vector<uint8_t> area = payload_of(2 * bytes + gap);
    const uint8_t *source = area.data();
    uint8_t *destination = area.data() + bytes + gap;
    for (auto _ : state) {
        benchmark::DoNotOptimize(destination);
        std::memcpy(destination, source, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(baseline_memcpy)
    ->Name("baseline/memcpy")
    ->Arg(100)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(12288)
    ->Arg(fragmented_payload_bytes);

void consume(const uint8_t *data, int bytes) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(bytes);
}

// What a send cannot avoid: copy the payload once and hand it on through a
// function pointer.
void baseline_memcpy_call(benchmark::State &state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> source = payload_of(bytes);
    std::vector<uint8_t> destination(bytes);
    void (*transmit)(const uint8_t *, int) = consume;
    for (auto _ : state) {
        benchmark::DoNotOptimize(transmit);
        std::memcpy(destination.data(), source.data(), bytes);
        transmit(destination.data(), static_cast<int>(bytes));
    }
}
BENCHMARK(baseline_memcpy_call)->Name("baseline/memcpy_call")->Arg(100)->Arg(1000);

// A regular send into a transmit callback that drops the datagram.
void send_regular(benchmark::State &state) {
    const std::vector<uint8_t> payload = payload_of(static_cast<size_t>(state.range(0)));
    orrim_config_t config = orrim_bench::discarding_config();
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
    for (auto _ : state) {
        orrim_endpoint_send_packet(endpoint, payload.data(), static_cast<int>(payload.size()));
    }
    orrim_endpoint_destroy(endpoint);
}
BENCHMARK(send_regular)->Name("send")->Arg(100)->Arg(1000);

// One iteration: A sends, B receives and processes, B sends, A receives and
// takes the acknowledgements. Both sides are in the steady state of a busy
// link: full tables, 32 acknowledged sequences in every header.
void round_trip(benchmark::State &state) {
    const std::vector<uint8_t> payload = payload_of(static_cast<size_t>(state.range(0)));
    const int bytes = static_cast<int>(payload.size());
    orrim_bench::endpoint_pair pair;
    pair.warm_up(payload.data(), bytes);
    int64_t acks = 0;
    for (auto _ : state) {
        acks += pair.round_trip(payload.data(), bytes);
    }
    if (acks != static_cast<int64_t>(state.iterations())) {
        state.SkipWithError("every round trip should acknowledge exactly one packet");
    }
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(round_trip)->Name("round_trip")->Arg(100)->Arg(1000);

// A 16 KB payload sent as 16 fragments and reassembled on the other side.
void fragmented(benchmark::State &state) {
    const std::vector<uint8_t> payload = payload_of(static_cast<size_t>(state.range(0)));
    const int bytes = static_cast<int>(payload.size());
    orrim_bench::endpoint_pair pair;
    for (auto _ : state) {
        orrim_endpoint_send_packet(pair.a, payload.data(), bytes);
    }
    const uint64_t received = orrim_endpoint_counters(pair.b)[ORRIM_COUNTER_PACKETS_RECEIVED];
    if (received != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("every payload should be reassembled");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(fragmented)->Name("fragments")->Arg(fragmented_payload_bytes);

// orrim_endpoint_update on one endpoint with full tables, hot in cache.
void update_full(benchmark::State &state) {
    orrim_config_t config = orrim_bench::discarding_config();
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
    orrim_bench::fill_tables(endpoint, 100.0);
    double now = 100.0;
    for (auto _ : state) {
        orrim_endpoint_update(endpoint, now);
        now += 1.0 / 60.0;
    }
    state.counters["table_bytes"] = orrim_bench::update_table_bytes(endpoint);
    orrim_endpoint_destroy(endpoint);
}
BENCHMARK(update_full)->Name("update/full_tables");

// Servers kept for the whole run and shared by the benchmarks below, each
// of which moves their time on: warming up 100 000 endpoints takes longer
// than measuring them.
orrim_bench::served_server &server_of(int endpoints) {
    static std::map<int, std::unique_ptr<orrim_bench::served_server>> servers;
    std::unique_ptr<orrim_bench::served_server> &found = servers[endpoints];
    if (!found) {
        found = std::make_unique<orrim_bench::served_server>(endpoints);
    }
    return *found;
}

// Four times this machine's last-level cache (32 MiB).
constexpr size_t cache_sweep_bytes = size_t{128} << 20;

// The cost of the PauseTiming/ResumeTiming pair that each iteration of the
// update benchmarks below pays once inside its timing.
void baseline_pause_resume(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        state.ResumeTiming();
    }
}
BENCHMARK(baseline_pause_resume)->Name("baseline/pause_resume");

// One iteration is a server's tick: every endpoint's traffic (one datagram
// in, one out) with the timer paused, then every endpoint updated once,
// round-robin, timed; `net_ns_per_endpoint` takes off the timer pair that
// the iteration pays once. `cold` also sweeps the caches between the two, so
// that every update starts from memory, as when other work ran between a
// peer's traffic and its update; without it, the lines that the traffic
// touched are still in the caches that hold them (all of them up to some
// 10 000 endpoints here).
void update_after_ticks(benchmark::State &state, bool cold) {
    orrim_bench::served_server &served = server_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        served.run_traffic();
        if (cold) {
            orrim_bench::sweep_caches(cache_sweep_bytes);
        }
        state.ResumeTiming();
        for (const orrim_bench::served_endpoint &endpoint : served.endpoints) {
            orrim_endpoint_update(endpoint.endpoint, served.now);
        }
        served.now += 1.0 / 60.0;
    }
    if (!served.unharmed()) {
        state.SkipWithError("the served endpoints should lose nothing and measure an RTT");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void update_after_tick(benchmark::State &state) { update_after_ticks(state, false); }
void update_after_tick_cold(benchmark::State &state) { update_after_ticks(state, true); }

constexpr int server_sizes[] = {1, 10, 100, 1000, 10000, 100000};
constexpr int cold_iterations = 30;

void with_server_sizes(benchmark::internal::Benchmark *benchmark) {
    benchmark->ArgName("endpoints")->Unit(benchmark::kMicrosecond);
    for (int endpoints : server_sizes) {
        benchmark->Arg(endpoints);
    }
}

BENCHMARK(update_after_tick)->Name("update/after_tick")->Apply(with_server_sizes);
// A fixed count: the sweep takes far longer than a few updates, and the
// benchmark library would otherwise run it as often as the updates need.
BENCHMARK(update_after_tick_cold)
    ->Name("update/after_tick_cold")
    ->Apply(with_server_sizes)
    ->Iterations(cold_iterations);

[[maybe_unused]] const bool compared = [] {
    register_comparison({"send/100", "baseline/memcpy_call/100", "x_floor"});
    register_comparison({"send/1000", "baseline/memcpy_call/1000", "x_floor"});
    register_comparison({"round_trip/100", "baseline/memcpy/200", "x_memcpy"});
    register_comparison({"round_trip/1000", "baseline/memcpy/2000", "x_memcpy"});
    register_per_item({"round_trip/100", "ns_per_packet", 2});
    register_per_item({"round_trip/1000", "ns_per_packet", 2});
    register_comparison(
        {"fragments/16384", "baseline/memcpy/16384", "of_memcpy_bandwidth", 1, 1, true});
    register_comparison({"update/full_tables", "baseline/memcpy/12288", "x_memcpy"});
    for (int endpoints : server_sizes) {
        const std::string size = "/endpoints:" + std::to_string(endpoints);
        const std::string cold_suffix = "/iterations:" + std::to_string(cold_iterations);
        for (const std::string &name :
             {"update/after_tick" + size, "update/after_tick_cold" + size + cold_suffix}) {
            register_per_item({name, "ns_per_endpoint", static_cast<double>(endpoints)});
            register_per_item({name, "net_ns_per_endpoint", static_cast<double>(endpoints),
                               "baseline/pause_resume"});
        }
    }
    return true;
}();

}  // namespace
