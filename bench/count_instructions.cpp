// A fixed scenario for counting instructions under callgrind (see
// callgrind.sh): round trips of 100 bytes, updates of a full endpoint,
// ack-bit generations and 16 KB fragmented sends with reassembly, and,
// when the connection library is built, its scenarios
// (count_connections.cpp). Each measured loop runs with collection on and
// is dumped under its own name; setup and warm-up are not collected. For
// every loop the program prints one line
// "scenario<TAB>name<TAB>items<TAB>label<TAB>goal" (callgrind_scenario.h),
// from which the script divides the dump's total.
//
// Outside valgrind the client requests do nothing, and the program is a
// quick check that every scenario runs.

#include <orrim.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "callgrind_scenario.h"
#include "harness.h"

#ifdef ORRIM_BENCH_HAVE_CONNECTIONS
#include "count_connections.h"
#endif

namespace {

using orrim_bench::measure;

constexpr int round_trips = 2000;
constexpr int sends = 2000;
constexpr int updates = 1000;
constexpr int ack_bit_generations = 10000;
constexpr int fragmented_sends = 200;
constexpr int fragmented_payload_bytes = 16384;

std::vector<uint8_t> payload_of(size_t bytes) {
    std::vector<uint8_t> payload(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return payload;
}

bool count_round_trips() {
    const std::vector<uint8_t> payload = payload_of(100);
    orrim_bench::endpoint_pair pair;
    pair.warm_up(payload.data(), 100);
    long acks = 0;
    measure("round_trip_100_per_packet", 2L * round_trips,
            "round trip of a 100-byte payload, per packet (a send, its receive, 32 ack bits)",
            "<= 500", round_trips, [&] { acks += pair.round_trip(payload.data(), 100); });
    return acks == round_trips;
}

// A 100-byte reliable message each way per tick, alone in its payload and
// packed 8 to a payload; per message, the tick's endpoint update included.
bool count_messages(int per_payload, const char *name, const char *label, const char *goal) {
    const std::vector<uint8_t> message = payload_of(100);
    orrim_bench::messages_pair pair;
    for (int i = 0; i < 600; ++i) {
        pair.round_trip(message.data(), 100, per_payload);
    }
    long delivered = 0;
    measure(name, 2L * round_trips * per_payload, label, goal, round_trips,
            [&] { delivered += pair.round_trip(message.data(), 100, per_payload); });
    return delivered == 2L * round_trips * per_payload;
}

bool count_sends() {
    const std::vector<uint8_t> payload = payload_of(100);
    orrim_config_t config = orrim_bench::discarding_config();
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
    orrim_bench::fill_tables(endpoint, 100.0);
    measure("send_100", sends, "regular send of 100 bytes, full tables, discarding transmit", "-",
            sends, [&] { orrim_endpoint_send_packet(endpoint, payload.data(), 100); });
    const bool sent = orrim_endpoint_counters(endpoint)[ORRIM_COUNTER_PACKETS_SENT] ==
                      static_cast<uint64_t>(sends);
    orrim_endpoint_destroy(endpoint);
    return sent;
}

bool count_updates() {
    orrim_config_t config = orrim_bench::discarding_config();
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
    orrim_bench::fill_tables(endpoint, 100.0);
    double now = 100.0;
    measure("update_full_tables", updates,
            "orrim_endpoint_update reading both windows in full (tables written by hand), default "
            "sizes",
            "-", updates, [&] {
                orrim_endpoint_update(endpoint, now);
                now += 1.0 / 60.0;
            });
    const bool computed = orrim_endpoint_rtt_avg(endpoint) > 0.0f;
    orrim_endpoint_destroy(endpoint);
    return computed;
}

// The update a server makes every tick: its endpoint sent one packet and
// received one since the last update, which acknowledged one. The tables
// came full by traffic, the RTT history full of samples. Only the update is
// collected.
bool count_updates_after_traffic() {
    const std::vector<uint8_t> payload = payload_of(100);
    orrim_bench::endpoint_pair pair;
    double now = 100.0;
    const auto tick = [&] {
        now += 1.0 / 60.0;
        orrim_endpoint_update(pair.b, now);
        pair.round_trip(payload.data(), 100);
    };
    for (int i = 0; i < 2 * pair.a->config.rtt_history_size; ++i) {
        orrim_endpoint_update(pair.a, now);
        tick();
    }
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < updates; ++i) {
        CALLGRIND_TOGGLE_COLLECT;
        orrim_endpoint_update(pair.a, now);
        CALLGRIND_TOGGLE_COLLECT;
        tick();
    }
    CALLGRIND_DUMP_STATS_AT("update_after_tick");
    orrim_bench::announce_scenario(
        "update_after_tick", updates,
        "orrim_endpoint_update after a tick's traffic (one packet each way), default sizes, "
        "tables and RTT history full",
        "<= 1000");
    return orrim_endpoint_packet_loss(pair.a) == 0.0f;
}

// A server's updates from beyond the first-level cache: many endpoints,
// full by traffic, each tick's traffic for all of them first (not
// collected), then every endpoint updated once, round-robin, collected one
// update at a time. The cache simulation runs on while collection is off,
// so each update finds the caches as the traffic and the other endpoints'
// updates left them.
constexpr int served_endpoints = 2000;
constexpr int served_ticks = 8;

void update_all(orrim_bench::served_server *served) {
    for (const orrim_bench::served_endpoint &endpoint : served->endpoints) {
        CALLGRIND_TOGGLE_COLLECT;
        orrim_endpoint_update(endpoint.endpoint, served->now);
        CALLGRIND_TOGGLE_COLLECT;
    }
    served->now += 1.0 / 60.0;
}

// Far above any last-level cache valgrind simulates here (it takes its
// sizes from the processor; 256 MiB, direct-mapped, on this machine).
constexpr size_t cache_sweep_bytes = size_t{512} << 20;

void announce(const char *name, const char *label, const char *goal) {
    std::printf("cache\t%s\t%d\t%s\t%s\n", name, served_endpoints * served_ticks, label, goal);
}

// Three orders of the same ticks: the traffic of all endpoints before their
// updates (a server's tick), the same with the caches swept between the two
// (every update from memory), and each endpoint's update right after its
// own traffic, which shows that the simulated caches kept what the traffic,
// run with collection off, brought in.
bool count_cold_updates() {
    orrim_bench::served_server served(served_endpoints);
    CALLGRIND_START_INSTRUMENTATION;
    // These ticks only fill the simulated caches; what they collect is zeroed.
    for (int i = 0; i < 2; ++i) {
        served.run_traffic();
        update_all(&served);
    }
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < served_ticks; ++i) {
        served.run_traffic();
        update_all(&served);
    }
    CALLGRIND_DUMP_STATS_AT("update_after_server_tick");
    announce("update_after_server_tick",
             "orrim_endpoint_update of 2 000 endpoints round-robin, after the tick's traffic of "
             "all of them (one datagram each way per endpoint), per update",
             "<= 32 lines");
    for (int i = 0; i < served_ticks; ++i) {
        served.run_traffic();
        orrim_bench::sweep_caches(cache_sweep_bytes);
        update_all(&served);
    }
    CALLGRIND_DUMP_STATS_AT("update_cold_server_tick");
    announce("update_cold_server_tick",
             "the same with the caches swept between the traffic and the updates, per update",
             "<= 32 lines");
    for (int i = 0; i < served_ticks; ++i) {
        for (orrim_bench::served_endpoint &endpoint : served.endpoints) {
            orrim_bench::run_tick_traffic(&endpoint);
            CALLGRIND_TOGGLE_COLLECT;
            orrim_endpoint_update(endpoint.endpoint, served.now);
            CALLGRIND_TOGGLE_COLLECT;
        }
        served.now += 1.0 / 60.0;
    }
    CALLGRIND_DUMP_STATS_AT("update_after_own_traffic");
    announce("update_after_own_traffic",
             "each endpoint updated right after its own traffic, per update (a check: the "
             "caches kept what the traffic brought in)",
             "-");
    return served.unharmed();
}

bool count_ack_bits() {
    orrim_sequence_buffer_t *table = orrim_sequence_buffer_create(
        256, sizeof(orrim_received_packet_data_t), nullptr, nullptr, nullptr);
    for (int s = 0; s < 512; ++s) {
        orrim_sequence_buffer_insert(table, static_cast<uint16_t>(s));
    }
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
    measure("ack_bits_full_256", ack_bit_generations,
            "orrim_sequence_buffer_generate_ack_bits, 256 entries all present", "<= 60",
            ack_bit_generations,
            [&] { orrim_sequence_buffer_generate_ack_bits(table, &ack, &ack_bits); });
    orrim_sequence_buffer_destroy(table);
    return ack == 511 && ack_bits == 0xFFFFFFFFu;
}

bool count_fragments() {
    const std::vector<uint8_t> payload = payload_of(fragmented_payload_bytes);
    orrim_bench::endpoint_pair pair;
    measure("fragments_16384", fragmented_sends,
            "16 KB payload sent as 16 fragments and reassembled, per payload", "<= 6000",
            fragmented_sends,
            [&] { orrim_endpoint_send_packet(pair.a, payload.data(), fragmented_payload_bytes); });
    return orrim_endpoint_counters(pair.b)[ORRIM_COUNTER_PACKETS_RECEIVED] ==
           static_cast<uint64_t>(fragmented_sends);
}

// A hostile peer's cheapest flood: 6-byte fragments (the fragment header and
// one byte, the last of two fragments) whose sequences jump by 32767, so that each
// one moves the reassembly window half way round and walks the whole table.
bool count_fragment_flood(int table_entries, int datagrams) {
    orrim_config_t config = orrim_bench::discarding_config();
    config.fragment_reassembly_buffer_size = table_entries;
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
    std::vector<std::vector<uint8_t>> flood;
    uint16_t sequence = 0;
    for (int i = 0; i < datagrams; ++i) {
        flood.push_back({0x01, static_cast<uint8_t>(sequence & 0xFF),
                         static_cast<uint8_t>(sequence >> 8), 1, 1, 0x5A});
        sequence = static_cast<uint16_t>(sequence + 32767);
    }
    const std::string name = "fragment_flood_" + std::to_string(table_entries);
    const std::string label =
        "hostile flood of 6-byte fragments 32767 sequences apart, per "
        "datagram, reassembly table of " +
        std::to_string(table_entries);
    size_t next = 0;
    measure(name.c_str(), datagrams, label.c_str(), "-", datagrams, [&] {
        const std::vector<uint8_t> &datagram = flood[next++];
        orrim_endpoint_receive_packet(endpoint, datagram.data(), static_cast<int>(datagram.size()));
    });
    const bool stored = orrim_endpoint_counters(endpoint)[ORRIM_COUNTER_FRAGMENTS_RECEIVED] ==
                        static_cast<uint64_t>(datagrams);
    orrim_endpoint_destroy(endpoint);
    return stored;
}

void print_memory() {
    const orrim_bench::allocation_count count =
        orrim_bench::endpoint_memory(orrim_bench::discarding_config());
    std::printf(
        "memory\t%llu bytes requested in %llu allocations (%llu bytes usable from "
        "malloc) per endpoint at the default configuration\n",
        static_cast<unsigned long long>(count.bytes),
        static_cast<unsigned long long>(count.allocations),
        static_cast<unsigned long long>(count.usable_bytes));
    std::printf(
        "sizes\tendpoint %zu, sequence buffer %zu, sent entry %zu, received entry %zu, "
        "reassembly entry %zu\n",
        sizeof(orrim_endpoint_t), sizeof(orrim_sequence_buffer_t), sizeof(orrim_sent_packet_data_t),
        sizeof(orrim_received_packet_data_t), sizeof(orrim_fragment_reassembly_data_t));
}

}  // namespace

// With --cold, only the cold scenarios (the endpoints' updates, the
// connection server's tick), which callgrind.sh runs in a second valgrind
// with the cache simulation on; without, every other one.
int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--cold") == 0) {
        if (!count_cold_updates()) {
            std::fprintf(stderr, "count_instructions: the served endpoints lost packets\n");
            return 1;
        }
#ifdef ORRIM_BENCH_HAVE_CONNECTIONS
        if (!orrim_bench::count_connections_cold()) {
            std::fprintf(stderr, "count_instructions: the ticking server lost a connection\n");
            return 1;
        }
#endif
        return 0;
    }
    print_memory();
    const bool ok =
        count_round_trips() &&
        count_messages(1, "messages_reliable_100_alone",
                       "100-byte reliable message, one per payload each way, per message (send, "
                       "tick with its endpoint update, delivery, acknowledgement)",
                       "<= 1.2 x round_trip_100_per_packet") &&
        count_messages(8, "messages_reliable_100_packed_8",
                       "100-byte reliable message, 8 per payload each way, per message",
                       "<= 300") &&
        count_sends() && count_updates() && count_updates_after_traffic() && count_ack_bits() &&
        count_fragments() && count_fragment_flood(64, 2000) && count_fragment_flood(1024, 1000) &&
        count_fragment_flood(65536, 100);
#ifdef ORRIM_BENCH_HAVE_CONNECTIONS
    const bool connections_ok = orrim_bench::count_connections();
#else
    const bool connections_ok = true;
#endif
    if (!ok || !connections_ok) {
        std::fprintf(stderr, "count_instructions: a scenario did not behave as expected\n");
        return 1;
    }
    return 0;
}
