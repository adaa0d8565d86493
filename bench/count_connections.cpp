// The connection library under callgrind: what a flood from sources that
// proved nothing costs per datagram (a request from a new forged address,
// an answer whose MAC fails, a session datagram of no connection), what
// finding a connection costs at 10, 1 000 and 10 000 connections (and
// libsodium's SipHash of the address alone, the hash's share of it), and
// a server's tick of one small reliable message each way per connection,
// per connection-tick, whole and phase by phase. Also prints the memory of
// a server of 10 000 idle connections and the flood's allocator calls and
// bytes out per byte in.

#include "count_connections.h"

#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

#include "callgrind_scenario.h"
#include "connections_harness.h"

namespace orrim_bench {

namespace {

// Each flood measures exactly this many calls. The checks in count_flood compare against the same
// number, so a single datagram counted otherwise makes the scenario fail.
constexpr int flood_datagrams = 2000;
// Above the 1 000 connections the flood server holds, so 24 places stay free and a request is
// answered with a challenge; with no place free it would be a denial and the challenge counter
// would not move.
constexpr int flood_max_clients = 1024;
// A multiple of each server size count_finding is given: 10 000 lookups visit each of 10 peers 1
// 000 times, each of 1 000 peers 10 times and each of 10 000 peers once.
constexpr int lookups = 10000;
constexpr int tick_connections = 100;
constexpr int measured_ticks = 60;  // a second: six statistics updates at 100 ms
constexpr int cold_tick_connections = 2000;
constexpr int cold_warm_up_ticks = 300;  // full packet tables
constexpr int cache_filling_ticks = 2;

const uint64_t *counters_of(const idle_server &idle) {
    return orrim_connections_counters(idle.server);
}

// Each datagram from an address of its own that the server never saw.
bool count_flood(idle_server &idle, const char *name, const char *label,
                 const std::vector<uint8_t> &datagram, int counter) {
    // The addresses are built before measure starts, so the per-datagram figure holds the receive
    // call and not the making of its source.
    std::vector<peer_address> sources;
    for (uint32_t i = 0; i < flood_datagrams; ++i) {
        sources.push_back(peer_address_of(first_forged_number + i));
    }
    // The server's totals already include its handshakes and any earlier flood, so this flood is
    // judged by the difference from the values read here.
    const uint64_t counted = counters_of(idle)[counter];
    // Allocations and frees are added, not subtracted, so that a block taken and returned within
    // one datagram still shows: it adds 2 to the sum where a difference would give 0.
    const int64_t allocations = idle.allocator.allocations() + idle.allocator.frees();
    const uint64_t bytes_out = idle.bytes_out;
    size_t next = 0;
    int taken = 0;
    measure(name, flood_datagrams, label, "<= 1500", flood_datagrams, [&] {
        taken +=
            orrim_connections_receive(idle.server, sources[next++].data(), peer_address_bytes,
                                      datagram.data(), static_cast<int>(datagram.size()), idle.now);
    });
    const int64_t calls = idle.allocator.allocations() + idle.allocator.frees() - allocations;
    // Bytes sent over bytes received. A flood of 2 000 datagrams of 100 bytes brings in 200 000,
    // so the limit of 1.0 below allows the server at most 200 000 bytes in reply to unproven
    // sources.
    const double ratio = static_cast<double>(idle.bytes_out - bytes_out) /
                         static_cast<double>(flood_datagrams * datagram.size());
    std::printf(
        "note\t%s: %d datagrams of %zu bytes, %lld allocator calls, %.3f bytes out per "
        "byte in\n",
        name, flood_datagrams, datagram.size(), static_cast<long long>(calls), ratio);
    // A request that draws a challenge or a denial is expected to make each receive return 1, and
    // the other datagrams 0, so taken must end at 2 000 or at 0.
    const bool answered = counter == ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT ||
                          counter == ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT;
    return counters_of(idle)[counter] - counted == flood_datagrams && calls == 0 && ratio <= 1.0 &&
           taken == (answered ? flood_datagrams : 0);
}

// All three floods use the same forged numbers, 1 000 000 to 1 001 999, so the later two rely on
// the request flood leaving no connection at those addresses. The && stops at the first failure,
// and the floods after it print no line.
bool count_floods(idle_server &idle) {
    return count_flood(idle, "connections_flood_request",
                       "a well-formed request from a new forged address, answered with a "
                       "challenge, server of 1 000 connections (max_clients 1 024), per datagram",
                       idle.request, ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT) &&
           count_flood(idle, "connections_flood_answer_bad_mac",
                       "a challenge answer from another address than its challenge's (the MAC "
                       "fails), per datagram",
                       idle.answer, ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID) &&
           count_flood(idle, "connections_flood_unknown_address",
                       "a session datagram from an address with no connection, 1 000 "
                       "connections, per datagram",
                       idle.ended_session, ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS);
}

// The keyed hash the address index takes, alone, over a 16-byte address.
bool count_address_hash() {
    // A fixed key, so the hashing does the same work in every run.
    uint8_t key[crypto_shorthash_KEYBYTES] = {1, 2, 3};
    std::vector<peer_address> addresses;
    for (uint32_t i = 1; i <= lookups; ++i) {
        addresses.push_back(peer_address_of(i));
    }
    uint8_t hash[crypto_shorthash_BYTES];
    uint8_t mixed = 0;
    size_t next = 0;
    measure("connections_siphash_16_bytes", lookups,
            "libsodium's crypto_shorthash (SipHash-2-4) of a 16-byte address alone, the hash of "
            "orrim_connections_find",
            "-", lookups, [&] {
                crypto_shorthash(hash, addresses[next++].data(), peer_address_bytes, key);
                mixed ^= hash[0];
            });
    // The folded bytes may rightly cancel to zero, as 0x5A ^ 0x5A does, so having hashed every
    // address is also enough to pass. Reading mixed here gives the hashes a use.
    return mixed != 0 || next == lookups;
}

std::string sized(const char *stem, int connections) {
    return std::string(stem) + std::to_string(connections);
}

bool count_finding(idle_server &idle) {
    // Kept in a named string because measure takes a plain character pointer, which must stay
    // valid for the whole call.
    const std::string find_name = sized("connections_find_", idle.connections);
    const std::string find_label = "orrim_connections_find of each connected address in turn, " +
                                   std::to_string(idle.connections) + " connections, per lookup";
    uint32_t peer = 1;
    int found = 0;
    // Runs from 1 to the number of connections and back to 1, never 0, which is the server's own
    // number. It is called inside the measured loops, so its few instructions are part of each
    // figure.
    const auto next_peer = [&] {
        peer = peer == static_cast<uint32_t>(idle.connections) ? 1 : peer + 1;
    };
    measure(find_name.c_str(), lookups, find_label.c_str(), "<= 100", lookups, [&] {
        found += orrim_connections_find(idle.server, idle.peers[peer].data(), peer_address_bytes) !=
                 nullptr;
        next_peer();
    });
    const std::string receive_name = sized("connections_keepalive_", idle.connections);
    const std::string receive_label =
        "orrim_connections_receive of each connection's keepalive in turn, " +
        std::to_string(idle.connections) + " connections, per datagram";
    // The lookups above went round the peers a whole number of times, so peer is back at 1 here
    // and both loops visit the connections in the same order.
    int taken = 0;
    // With 10 connections each stored keepalive is handed in 1 000 times, unchanged and at the
    // same time. The check below needs every one of those repeats to be taken.
    measure(receive_name.c_str(), lookups, receive_label.c_str(), "-", lookups, [&] {
        taken += orrim_connections_receive(idle.server, idle.peers[peer].data(), peer_address_bytes,
                                           idle.keepalive_of(peer),
                                           ORRIM_CONNECTIONS_SESSION_HEADER_BYTES, idle.now);
        next_peer();
    });
    return found == lookups && taken == lookups;
}

void print_memory(const idle_server &idle) {
    // Measured on a separate object with the server's own settings, since the server's allocator
    // cannot tell which library asked for a block.
    const uint64_t message_object =
        message_object_bytes(idle.endpoint_config, idle.messages_config);
    // Covers all the server holds, so tables shared by all connections fall into the library's own
    // share. With 50 000 000 live bytes, 10 000 connections and a message object of 4 000, that is
    // 5 000 per connection, 1 000 of them its own. The subtraction below is unsigned and needs
    // live to be at least the message objects' total.
    const uint64_t live = idle.allocator.live_bytes();
    const auto connections = static_cast<uint64_t>(idle.connections);
    std::printf(
        "memory\t%llu bytes in %zu blocks for a server of %d idle connections: %.1f bytes per "
        "connection, of which %llu the message object and its endpoint (orrim_messages_create, "
        "same settings) and %.1f the connection library's own\n",
        static_cast<unsigned long long>(live), idle.allocator.live_blocks(), idle.connections,
        static_cast<double>(live) / static_cast<double>(connections),
        static_cast<unsigned long long>(message_object),
        static_cast<double>(live - connections * message_object) /
            static_cast<double>(connections));
}

// A server tick's calls, with collection on around the chosen phases only;
// the clients' ticks run between them uncollected.
enum phase : unsigned { update = 1, receive = 2, send = 4, flush = 8, whole = 15 };

// The toggle flips collection and does not set it, so collection must be off on entry and the two
// toggles must stay paired. The call itself runs either way, so the server goes through the same
// tick whichever phase is measured.
template <typename Call>
void collected_if(bool collect, Call call) {
    if (collect) {
        CALLGRIND_TOGGLE_COLLECT;
    }
    call();
    if (collect) {
        CALLGRIND_TOGGLE_COLLECT;
    }
}

// `tag` is the line's for callgrind.sh: "scenario", or "cache" in the
// cache-simulation run.
void count_tick_phases(ticking_server &ticking, unsigned phases, const char *name,
                       const std::string &label, const char *tag = "scenario") {
    // Drops anything collected earlier, so the dump after the loop holds these ticks alone.
    CALLGRIND_ZERO_STATS;
    // The clients go first because their datagrams are what server_receive takes, and the time
    // moves on only after the flush. A phase is collected when its bit is set: whole is 15 and 15
    // & 4 is 4, so sends count, while receive is 2 and 2 & 4 is 0, so they run uncollected.
    for (int tick = 0; tick < measured_ticks; ++tick) {
        ticking.clients_tick();
        collected_if((phases & update) != 0, [&] { ticking.server_update(); });
        collected_if((phases & receive) != 0, [&] { ticking.server_receive(); });
        collected_if((phases & send) != 0, [&] { ticking.server_send(); });
        collected_if((phases & flush) != 0, [&] { ticking.server_flush(); });
        ticking.next_tick();
    }
    CALLGRIND_DUMP_STATS_AT(name);
    // The third field is what the dump's total is divided by: 60 ticks of 100 connections make 6
    // 000 connection-ticks, and 2 000 connections make 120 000.
    std::printf("%s\t%s\t%ld\t%s\t%s\n", tag, name,
                static_cast<long>(measured_ticks) * ticking.settings.connections, label.c_str(),
                "-");
}

bool count_server_ticks(float statistics_interval_ms) {
    tick_settings settings;
    settings.connections = tick_connections;
    settings.statistics_interval_ms = statistics_interval_ms;
    ticking_server ticking(settings);
    // Read once the server is built, so the note printed at the end leaves out what its
    // construction allocated.
    const uint64_t allocations = ticking.server_allocations.allocations;
    const std::string shape =
        "a reliable 32-byte message each way per connection a tick, " +
        std::to_string(tick_connections) + " connections at 60 Hz, statistics_interval_ms " +
        std::to_string(static_cast<int>(statistics_interval_ms)) + ", per connection-tick";
    // One server serves all five passes, each going on from the state the last one left, so the
    // phases are measured on successive ticks and need not add up exactly to the whole.
    if (statistics_interval_ms > 0.0F) {
        count_tick_phases(ticking, whole, "connections_server_tick",
                          "a server's tick (update, receive, sends, flush): " + shape);
        count_tick_phases(ticking, update, "connections_tick_update",
                          "orrim_connections_update alone: " + shape);
        count_tick_phases(ticking, receive, "connections_tick_receive",
                          "orrim_connections_receive of the tick's datagrams alone: " + shape);
        count_tick_phases(ticking, send, "connections_tick_send",
                          "orrim_connections_get and orrim_connection_send alone: " + shape);
        count_tick_phases(ticking, flush, "connections_tick_flush",
                          "orrim_connections_flush alone: " + shape);
    } else {
        count_tick_phases(ticking, whole, "connections_server_tick_statistics_every_tick",
                          "the same tick with the statistics updated every tick: " + shape);
    }
    // The 5 is the number of passes above, giving 300 ticks, against 60 for the single pass at
    // interval 0. It must change along with the passes. The allocator calls are only reported and
    // do not affect the result.
    std::printf(
        "note\tserver tick, statistics_interval_ms %d: %llu allocator calls in %d ticks "
        "after the warm-up\n",
        static_cast<int>(statistics_interval_ms),
        static_cast<unsigned long long>(ticking.server_allocations.allocations - allocations),
        measured_ticks * (statistics_interval_ms > 0.0F ? 5 : 1));
    return ticking.unharmed();
}

}  // namespace

bool count_connections_cold() {
    // The cold endpoint scenario that main runs first leaves instrumentation on. Switching it off
    // lets the setup of 2 000 clients run much faster, but the simulated caches see none of it,
    // hence the filling ticks after the restart.
    CALLGRIND_STOP_INSTRUMENTATION;
    tick_settings settings;
    settings.connections = cold_tick_connections;
    settings.warm_up_ticks = cold_warm_up_ticks;
    ticking_server ticking(settings);
    CALLGRIND_START_INSTRUMENTATION;
    // These ticks only fill the simulated caches; nothing is collected.
    ticking.run_ticks(cache_filling_ticks);
    count_tick_phases(ticking, whole, "connections_server_tick_cold",
                      "a server's tick (update, receive, sends, flush) of 2 000 connections, a "
                      "reliable 32-byte message each way on each, the 2 000 clients' ticks "
                      "between, per connection-tick",
                      "cache");
    return ticking.unharmed();
}

bool count_connections() {
    bool ok = count_address_hash();
    {
        // The inner blocks destroy each server before the next one is built. The servers are built
        // even after a failure; only the measuring is skipped.
        idle_server idle(1000, flood_max_clients);
        ok = ok && count_floods(idle) && count_finding(idle);
    }
    {
        idle_server idle(10);
        ok = ok && count_finding(idle);
    }
    // Without a max_clients argument the limit equals the connections, so this server has no free
    // place and the request flood is met with denials.
    idle_server idle(10000);
    ok = ok && count_finding(idle) &&
         count_flood(idle, "connections_flood_request_full",
                     "the same request to a full server (10 000 of 10 000), answered with a "
                     "denial, per datagram",
                     idle.request, ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT);
    print_memory(idle);
    // The ticking servers run only if all before them passed, each built and destroyed within its
    // own call.
    return ok && count_server_ticks(100.0F) && count_server_ticks(0.0F);
}

}  // namespace orrim_bench
