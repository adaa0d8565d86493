// The pieces every packet passes through: the packet header, the ack bits
// of a full received-packets table, and sequence buffer insert and find,
// each beside an empty call through a function pointer.

#include <benchmark/benchmark.h>
#include <orrim.h>

#include <array>

#include "ratio_reporter.h"

namespace {

void empty_function() {}

void baseline_call(benchmark::State &state) {
    void (*function)() = empty_function;
    for (auto _ : state) {
        benchmark::DoNotOptimize(function);
        function();
    }
}
BENCHMARK(baseline_call)->Name("baseline/call");

// A header as a busy link writes it: the peer's newest packet a few behind
// our sequence and all 32 ack bits set (4 bytes), or the longest form, with
// a distant ack and mixed bits (9 bytes).
struct header_fields {
    uint16_t ack_distance;
    uint32_t ack_bits;
};
constexpr std::array<header_fields, 2> header_shapes = {{{3, 0xFFFFFFFFu}, {4000, 0x5A5A5A5Au}}};

void header_write(benchmark::State &state) {
    const header_fields shape = header_shapes[static_cast<size_t>(state.range(0))];
    uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
    uint16_t sequence = 0;
    for (auto _ : state) {
        const int bytes = orrim_write_packet_header(
            header, sequence, static_cast<uint16_t>(sequence - shape.ack_distance), shape.ack_bits);
        benchmark::DoNotOptimize(bytes);
        benchmark::ClobberMemory();
        ++sequence;
    }
    state.counters["header_bytes"] = orrim_write_packet_header(
        header, 1000, static_cast<uint16_t>(1000 - shape.ack_distance), shape.ack_bits);
}
BENCHMARK(header_write)->Name("header/write")->ArgName("long")->Arg(0)->Arg(1);

void header_read(benchmark::State &state) {
    const header_fields shape = header_shapes[static_cast<size_t>(state.range(0))];
    constexpr int count = 256;
    static uint8_t headers[count][ORRIM_MAX_PACKET_HEADER_BYTES];
    static int lengths[count];
    for (int i = 0; i < count; ++i) {
        const auto sequence = static_cast<uint16_t>(1000 + i);
        lengths[i] = orrim_write_packet_header(headers[i], sequence,
                                               static_cast<uint16_t>(sequence - shape.ack_distance),
                                               shape.ack_bits);
    }
    int i = 0;
    for (auto _ : state) {
        uint16_t sequence = 0;
        uint16_t ack = 0;
        uint32_t ack_bits = 0;
        const int bytes =
            orrim_read_packet_header("bench", headers[i], lengths[i], &sequence, &ack, &ack_bits);
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(sequence);
        benchmark::DoNotOptimize(ack);
        benchmark::DoNotOptimize(ack_bits);
        i = (i + 1) & (count - 1);
    }
}
BENCHMARK(header_read)->Name("header/read")->ArgName("long")->Arg(0)->Arg(1);

constexpr int received_table_entries = 256;

// A received-packets table of 256 entries in which every sequence is
// present, as after a run without loss.
orrim_sequence_buffer_t *full_table() {
    orrim_sequence_buffer_t *table = orrim_sequence_buffer_create(
        received_table_entries, sizeof(orrim_received_packet_data_t), nullptr, nullptr, nullptr);
    for (int s = 0; s < 2 * received_table_entries; ++s) {
        orrim_sequence_buffer_insert(table, static_cast<uint16_t>(s));
    }
    return table;
}

void ack_bits_full(benchmark::State &state) {
    orrim_sequence_buffer_t *table = full_table();
    for (auto _ : state) {
        uint16_t ack = 0;
        uint32_t ack_bits = 0;
        benchmark::DoNotOptimize(table);
        orrim_sequence_buffer_generate_ack_bits(table, &ack, &ack_bits);
        benchmark::DoNotOptimize(ack);
        benchmark::DoNotOptimize(ack_bits);
    }
    orrim_sequence_buffer_destroy(table);
}
BENCHMARK(ack_bits_full)->Name("ack_bits/full_256");

// Every insert is the next new sequence, as a sender's are: each one empties
// the slot it takes.
void sequence_buffer_insert(benchmark::State &state) {
    orrim_sequence_buffer_t *table = full_table();
    auto sequence = static_cast<uint16_t>(2 * received_table_entries);
    for (auto _ : state) {
        void *entry = orrim_sequence_buffer_insert(table, sequence++);
        benchmark::DoNotOptimize(entry);
    }
    orrim_sequence_buffer_destroy(table);
}
BENCHMARK(sequence_buffer_insert)->Name("sequence_buffer/insert");

// Lookups of present sequences, walking the table as the acknowledgement
// walk and the statistics do.
void sequence_buffer_find(benchmark::State &state) {
    orrim_sequence_buffer_t *table = full_table();
    int i = 0;
    for (auto _ : state) {
        void *entry =
            orrim_sequence_buffer_find(table, static_cast<uint16_t>(received_table_entries + i));
        benchmark::DoNotOptimize(entry);
        i = (i + 1) & (received_table_entries - 1);
    }
    orrim_sequence_buffer_destroy(table);
}
BENCHMARK(sequence_buffer_find)->Name("sequence_buffer/find");

[[maybe_unused]] const bool compared = [] {
    for (const char *subject :
         {"header/write/long:0", "header/write/long:1", "header/read/long:0", "header/read/long:1",
          "ack_bits/full_256", "sequence_buffer/insert", "sequence_buffer/find"}) {
        orrim_bench::register_comparison({subject, "baseline/call", "x_call"});
    }
    return true;
}();

}  // namespace
