// The memory of one endpoint, counted through its allocator: at the default
// configuration and with each table doubled, so that the cost of every
// table entry reads off as a difference. The time is that of a create and
// destroy.

#include <benchmark/benchmark.h>
#include <orrim.h>

#include <string>

#include "harness.h"

namespace {

struct variant {
    const char *name;
    void (*change)(orrim_config_t *config);
};

const variant variants[] = {
    {"default", [](orrim_config_t *) {}},
    {"ack_buffer_size:512", [](orrim_config_t *c) { c->ack_buffer_size = 512; }},
    {"sent_packets_buffer_size:512", [](orrim_config_t *c) { c->sent_packets_buffer_size = 512; }},
    {"received_packets_buffer_size:512",
     [](orrim_config_t *c) { c->received_packets_buffer_size = 512; }},
    {"fragment_reassembly_buffer_size:128",
     [](orrim_config_t *c) { c->fragment_reassembly_buffer_size = 128; }},
    {"rtt_history_size:1024", [](orrim_config_t *c) { c->rtt_history_size = 1024; }},
    {"max_packet_size:32768",
     [](orrim_config_t *c) {
         c->max_packet_size = 32768;
         c->max_fragments = 32;
     }},
};

void endpoint_memory(benchmark::State &state, const variant &shape) {
    orrim_config_t config = orrim_bench::discarding_config();
    shape.change(&config);
    for (auto _ : state) {
        orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
        benchmark::DoNotOptimize(endpoint);
        orrim_endpoint_destroy(endpoint);
    }
    const orrim_bench::allocation_count count = orrim_bench::endpoint_memory(config);
    state.counters["bytes"] = static_cast<double>(count.bytes);
    state.counters["malloc_usable_bytes"] = static_cast<double>(count.usable_bytes);
    state.counters["allocations"] = static_cast<double>(count.allocations);
}

[[maybe_unused]] const bool registered = [] {
    for (const variant &shape : variants) {
        benchmark::RegisterBenchmark((std::string("memory/endpoint/") + shape.name).c_str(),
                                     endpoint_memory, shape);
    }
    return true;
}();

}  // namespace
