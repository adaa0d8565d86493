// The connection library's figures (bench/connections_harness.h has the
// fixtures):
//
// - connections/flood/*: a datagram from a source that has proven nothing,
//   taken by a server of 1 000 idle connections: a well-formed request
//   from a new forged address (answered with a challenge), a client's
//   answer replayed from another address (its MAC does not verify), a
//   session datagram from an address with no connection. Counters: bytes
//   out per byte in, allocator calls per datagram.
// - connections/find and connections/keepalive: orrim_connections_find of
//   each connected address in turn, and the receive of each connection's
//   keepalive, at 10, 1 000 and 10 000 connections.
// - connections/memory/idle: the allocator's live bytes of a server of
//   10 000 idle connections, per connection, beside what
//   orrim_messages_create allocates with the same settings.
// - connections/restart: a client that crashes and starts again at the
//   same address, over the in-memory network (25 ms each way), in
//   simulated time: from the restart to the connected event, to its first
//   reliable message at the server and to the server's first at it.
// - connections/server_tick: a server of 10 000 connections at 60 ticks a
//   second, a small reliable message each way (or server to client only)
//   on every connection every tick; only the server's update, receive,
//   sends and flush are timed, while the clients' ticks between them
//   leave the caches as a real server finds them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connections_harness.h"
#include "support/datagram_network.h"

namespace {

using orrim_bench::idle_server;
using orrim_bench::peer_address;
using orrim_bench::peer_address_bytes;
using orrim_bench::peer_address_of;

// The idle servers live for the whole run (10 000 connections take a few
// seconds to make) and are never destroyed: their recording allocators
// would outlive the allocators' own bookkeeping at exit.
idle_server &idle_server_of(int connections, int max_clients = 0) {
    static auto *servers = new std::vector<std::unique_ptr<idle_server>>;
    for (const std::unique_ptr<idle_server> &server : *servers) {
        if (server->connections == connections && server->max_clients == max_clients) {
            return *server;
        }
    }
    servers->push_back(std::make_unique<idle_server>(connections, max_clients));
    return *servers->back();
}

// Sources that forge a new address for every datagram; the server keeps no
// state of them, so a few thousand in turn stand for any number.
constexpr int forged_sources = 4096;

std::vector<peer_address> forged_addresses() {
    std::vector<peer_address> addresses;
    for (uint32_t i = 0; i < forged_sources; ++i) {
        addresses.push_back(peer_address_of(orrim_bench::first_forged_number + i));
    }
    return addresses;
}

enum class flood { request, answer_bad_mac, unknown_address };

const std::vector<uint8_t> &flood_datagram(const idle_server &idle, flood kind) {
    switch (kind) {
        case flood::request:
            return idle.request;
        case flood::answer_bad_mac:
            return idle.answer;
        case flood::unknown_address:
            break;
    }
    return idle.ended_session;
}

// A server with room: a full one answers a request with a denial.
constexpr int flood_connections = 1000;
constexpr int flood_max_clients = 1024;

void flood_datagrams(benchmark::State &state, flood kind) {
    idle_server &idle = idle_server_of(flood_connections, flood_max_clients);
    const std::vector<peer_address> sources = forged_addresses();
    const std::vector<uint8_t> &datagram = flood_datagram(idle, kind);
    const uint64_t allocations = static_cast<uint64_t>(idle.allocator.allocations());
    const uint64_t bytes_out = idle.bytes_out;
    uint64_t taken = 0;
    size_t next = 0;
    for (auto _ : state) {
        taken += static_cast<uint64_t>(orrim_connections_receive(
            idle.server, sources[next].data(), peer_address_bytes, datagram.data(),
            static_cast<int>(datagram.size()), idle.now));
        next = (next + 1) % sources.size();
    }
    const auto datagrams = static_cast<double>(state.iterations());
    state.counters["bytes_out_per_byte_in"] = static_cast<double>(idle.bytes_out - bytes_out) /
                                              (datagrams * static_cast<double>(datagram.size()));
    state.counters["allocations_per_datagram"] =
        static_cast<double>(static_cast<uint64_t>(idle.allocator.allocations()) - allocations) /
        datagrams;
    state.counters["taken"] = static_cast<double>(taken) / datagrams;
    state.SetItemsProcessed(state.iterations());
}

void flood_request(benchmark::State &state) { flood_datagrams(state, flood::request); }
void flood_answer(benchmark::State &state) { flood_datagrams(state, flood::answer_bad_mac); }
void flood_unknown(benchmark::State &state) { flood_datagrams(state, flood::unknown_address); }
BENCHMARK(flood_request)->Name("connections/flood/request");
BENCHMARK(flood_answer)->Name("connections/flood/answer_bad_mac");
BENCHMARK(flood_unknown)->Name("connections/flood/unknown_address");

constexpr int find_sizes[] = {10, 1000, 10000};

void with_find_sizes(benchmark::internal::Benchmark *benchmark) {
    benchmark->ArgName("connections");
    for (int connections : find_sizes) {
        benchmark->Arg(connections);
    }
}

// Each connected address in turn, so that every lookup hashes and probes
// anew and, at 10 000, reads an index and records beyond the first cache.
void find_connections(benchmark::State &state) {
    idle_server &idle = idle_server_of(static_cast<int>(state.range(0)));
    uint32_t peer = 1;
    int found = 0;
    for (auto _ : state) {
        found += orrim_connections_find(idle.server, idle.peers[peer].data(), peer_address_bytes) !=
                 nullptr;
        peer = peer == static_cast<uint32_t>(idle.connections) ? 1 : peer + 1;
    }
    if (found != static_cast<int>(state.iterations())) {
        state.SkipWithError("every connected address should be found");
    }
}
BENCHMARK(find_connections)->Name("connections/find")->Apply(with_find_sizes);

void receive_keepalives(benchmark::State &state) {
    idle_server &idle = idle_server_of(static_cast<int>(state.range(0)));
    uint32_t peer = 1;
    int taken = 0;
    for (auto _ : state) {
        taken += orrim_connections_receive(idle.server, idle.peers[peer].data(), peer_address_bytes,
                                           idle.keepalive_of(peer),
                                           ORRIM_CONNECTIONS_SESSION_HEADER_BYTES, idle.now);
        peer = peer == static_cast<uint32_t>(idle.connections) ? 1 : peer + 1;
    }
    if (taken != static_cast<int>(state.iterations())) {
        state.SkipWithError("every keepalive should be taken");
    }
}
BENCHMARK(receive_keepalives)->Name("connections/keepalive")->Apply(with_find_sizes);

constexpr int memory_connections = 10000;

// The time is that of nothing; the figures are the counters.
void idle_memory(benchmark::State &state) {
    idle_server &idle = idle_server_of(memory_connections);
    for (auto _ : state) {
        benchmark::DoNotOptimize(idle.server);
    }
    const auto connections = static_cast<double>(idle.connections);
    const double per_connection = static_cast<double>(idle.allocator.live_bytes()) / connections;
    const auto message_object = static_cast<double>(
        orrim_bench::message_object_bytes(idle.endpoint_config, idle.messages_config));
    state.counters["bytes_per_connection"] = per_connection;
    state.counters["message_object_bytes"] = message_object;
    state.counters["own_bytes_per_connection"] = per_connection - message_object;
    state.counters["live_blocks_per_connection"] =
        static_cast<double>(idle.allocator.live_blocks()) / connections;
}
BENCHMARK(idle_memory)->Name("connections/memory/idle")->Iterations(1);

// When each step of a restart happened, in s of simulated time.
struct restart_steps {
    double restarted = -1.0;
    double replaced = -1.0;           // the server ended the old connection
    double server_connected = -1.0;   // and made the new one
    double client_connected = -1.0;   // the new client heard its acceptance
    double message_at_server = -1.0;  // the new client's first message arrived
    double message_at_client = -1.0;  // the server's first message to it arrived
    bool complete() const { return message_at_server >= 0.0 && message_at_client >= 0.0; }
};

// The first byte of every message: the side of the restart it was sent on.
constexpr uint8_t before_restart = 1;
constexpr uint8_t after_restart = 2;
constexpr int restart_max_clients = 64;  // the default, which the server keeps

// Every connection of the node sends one reliable message a tick on
// channel 0.
void send_on_every_connection(orrim_test::Node &node, uint8_t mark) {
    for (int index = 0; index < restart_max_clients; ++index) {
        orrim_connection_t *connection = orrim_connections_get(node.object, index);
        if (connection != nullptr) {
            const uint8_t message[16] = {mark};
            orrim_connection_send(connection, 0, message, sizeof message, nullptr);
        }
    }
}

void note_first(double *slot, double now) {
    if (*slot < 0.0) {
        *slot = now;
    }
}

// A client connected for a while, exchanging a message each way a tick,
// crashes (its object vanishes, no disconnect leaves it) and starts again
// at once at the same address; the new client queues its first message at
// connect, and the server sends its first from the connected event.
restart_steps time_restart(double one_way_s, double tick_s, bool crash_first) {
    orrim_test::DatagramNetwork network(3);
    network.latency = one_way_s;
    const orrim_test::Address server_address = orrim_test::address_of(1);
    const orrim_test::Address client_address = orrim_test::address_of(2);
    orrim_test::Node &server = network.add_server(server_address);
    restart_steps steps;
    server.on_event = [&](orrim_test::Node &, orrim_connection_t *connection,
                          const orrim_test::Event &event) {
        if (steps.restarted < 0.0) {
            return;
        }
        if (event.kind == orrim_test::Event::disconnected &&
            event.reason_or_channel == ORRIM_CONNECTIONS_REASON_REPLACED) {
            note_first(&steps.replaced, network.now);
        } else if (event.kind == orrim_test::Event::connected) {
            note_first(&steps.server_connected, network.now);
            const uint8_t message[16] = {after_restart};
            orrim_connection_send(connection, 0, message, sizeof message, nullptr);
        } else if (event.kind == orrim_test::Event::message && event.bytes[0] == after_restart) {
            note_first(&steps.message_at_server, network.now);
        }
    };
    const auto connect = [&](orrim_test::Node &client) {
        client.on_event = [&](orrim_test::Node &, orrim_connection_t *,
                              const orrim_test::Event &event) {
            if (steps.restarted < 0.0) {
                return;
            }
            if (event.kind == orrim_test::Event::connected) {
                note_first(&steps.client_connected, network.now);
            } else if (event.kind == orrim_test::Event::message &&
                       event.bytes[0] == after_restart) {
                note_first(&steps.message_at_client, network.now);
            }
        };
        orrim_connection_t *connection =
            orrim_connections_connect(client.object, server_address.data(),
                                      static_cast<int>(server_address.size()), network.now);
        const uint8_t message[16] = {steps.restarted < 0.0 ? before_restart : after_restart};
        orrim_connection_send(connection, 0, message, sizeof message, nullptr);
    };
    const auto run = [&](double seconds, orrim_test::Node *client) {
        const double end = network.now + seconds;
        while (network.now < end - 1e-9 && !steps.complete()) {
            network.now += tick_s;
            const uint8_t mark = steps.restarted < 0.0 ? before_restart : after_restart;
            send_on_every_connection(server, mark);
            send_on_every_connection(*client, mark);
            network.tick();
        }
    };
    orrim_test::Node *client = &network.add_client(client_address);
    if (crash_first) {
        connect(*client);
        run(2.0, client);
        network.filter = [&](orrim_test::DatagramNetwork::Datagram &datagram) {
            return datagram.from != client_address;
        };
        network.remove(*client);
        network.filter = nullptr;
        client = &network.add_client(client_address);
    }
    steps.restarted = network.now;
    connect(*client);
    run(5.0, client);
    return steps;
}

double ms_after(double time, double start) { return time < 0.0 ? -1.0 : 1000.0 * (time - start); }

// Simulated time, the same on every run: the iteration's own time means
// nothing.
void restart(benchmark::State &state) {
    const double one_way_s = static_cast<double>(state.range(0)) / 1000.0;
    const double tick_s = 1.0 / static_cast<double>(state.range(1));
    const bool crash_first = state.range(2) != 0;
    restart_steps steps;
    for (auto _ : state) {
        steps = time_restart(one_way_s, tick_s, crash_first);
    }
    const double start = steps.restarted;
    state.counters["ms_to_server_connected"] = ms_after(steps.server_connected, start);
    state.counters["ms_to_connected"] = ms_after(steps.client_connected, start);
    state.counters["ms_to_message_at_server"] = ms_after(steps.message_at_server, start);
    state.counters["ms_to_message_at_client"] = ms_after(steps.message_at_client, start);
    state.counters["ms_to_replaced"] = ms_after(steps.replaced, start);
    state.counters["round_trips_to_connected"] =
        ms_after(steps.client_connected, start) / (2000.0 * one_way_s);
    if (!steps.complete() || (crash_first && steps.replaced < 0.0)) {
        state.SkipWithError("the restarted client should connect and exchange messages");
    }
}
BENCHMARK(restart)
    ->Name("connections/restart")
    ->ArgNames({"one_way_ms", "ticks_per_s", "crash"})
    ->Args({25, 1000, 1})
    ->Args({25, 60, 1})
    ->Args({25, 1000, 0})
    ->Iterations(1);

// One server tick's phases, in seconds, summed over the run.
struct tick_phases {
    double update = 0.0;
    double receive = 0.0;
    double send = 0.0;
    double flush = 0.0;
};

using tick_clock = std::chrono::steady_clock;

double seconds_between(tick_clock::time_point from, tick_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// One fixture at a time: each holds 20 000 message objects, and the rows
// of one setting run one after the other.
orrim_bench::ticking_server &ticking_server_of(const orrim_bench::tick_settings &settings) {
    static std::unique_ptr<orrim_bench::ticking_server> current;
    if (!current || current->settings.connections != settings.connections ||
        current->settings.statistics_interval_ms != settings.statistics_interval_ms ||
        current->settings.clients_send != settings.clients_send) {
        current.reset();
        current = std::make_unique<orrim_bench::ticking_server>(settings);
    }
    return *current;
}

constexpr int ticks_per_second = 60;

// perf record samples the server's phases alone when started disabled with
// control fifos (perf record --control=fifo:CTL,ACK -D -1) and
// ORRIM_BENCH_PERF_CONTROL=CTL,ACK is set: the benchmark enables it before
// the server's update and disables it after its flush, each time waiting
// for perf's acknowledgement, so no sample of the clients' ticks lands.
class perf_control {
public:
    perf_control() {
        const char *fifos = std::getenv("ORRIM_BENCH_PERF_CONTROL");
        const char *comma = fifos == nullptr ? nullptr : std::strchr(fifos, ',');
        if (comma == nullptr) {
            return;
        }
        const std::string control(fifos, comma);
        control_ = open(control.c_str(), O_WRONLY);
        ack_ = open(comma + 1, O_RDONLY);
    }
    ~perf_control() {
        for (int fd : {control_, ack_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    perf_control(const perf_control &) = delete;
    perf_control &operator=(const perf_control &) = delete;

    void enable() { command("enable\n"); }
    void disable() { command("disable\n"); }

private:
    void command(const char *text) {
        if (control_ < 0 || ack_ < 0) {
            return;
        }
        const auto length = static_cast<ssize_t>(std::strlen(text));
        char ack[8];
        if (write(control_, text, static_cast<size_t>(length)) != length ||
            read(ack_, ack, sizeof ack) <= 0) {
            control_ = -1;
        }
    }

    int control_ = -1;
    int ack_ = -1;
};

// One iteration is one tick: the clients' (untimed), then the server's
// four phases, each timed.
void server_tick(benchmark::State &state) {
    orrim_bench::tick_settings settings;
    settings.connections = static_cast<int>(state.range(0));
    settings.statistics_interval_ms = static_cast<float>(state.range(1));
    settings.clients_send = state.range(2) != 0;
    orrim_bench::ticking_server &ticking = ticking_server_of(settings);
    const uint64_t allocations = ticking.server_allocations.allocations;
    const uint64_t datagrams_out = ticking.server_datagrams_out;
    tick_phases phases;
    perf_control profiler;
    for (auto _ : state) {
        ticking.clients_tick();
        profiler.enable();
        const tick_clock::time_point start = tick_clock::now();
        ticking.server_update();
        const tick_clock::time_point updated = tick_clock::now();
        ticking.server_receive();
        const tick_clock::time_point received = tick_clock::now();
        ticking.server_send();
        const tick_clock::time_point sent = tick_clock::now();
        ticking.server_flush();
        const tick_clock::time_point flushed = tick_clock::now();
        profiler.disable();
        ticking.next_tick();
        state.SetIterationTime(seconds_between(start, flushed));
        phases.update += seconds_between(start, updated);
        phases.receive += seconds_between(updated, received);
        phases.send += seconds_between(received, sent);
        phases.flush += seconds_between(sent, flushed);
    }
    if (!ticking.unharmed()) {
        state.SkipWithError("every connection should stay and every message arrive");
    }
    const auto ticks = static_cast<double>(state.iterations());
    const double connection_ticks = ticks * settings.connections;
    const double total = phases.update + phases.receive + phases.send + phases.flush;
    state.counters["core_percent"] = 100.0 * ticks_per_second * total / ticks;
    state.counters["ns_per_connection"] = 1e9 * total / connection_ticks;
    state.counters["update_ns"] = 1e9 * phases.update / connection_ticks;
    state.counters["receive_ns"] = 1e9 * phases.receive / connection_ticks;
    state.counters["send_ns"] = 1e9 * phases.send / connection_ticks;
    state.counters["flush_ns"] = 1e9 * phases.flush / connection_ticks;
    state.counters["allocations_per_tick"] =
        static_cast<double>(ticking.server_allocations.allocations - allocations) / ticks;
    state.counters["datagrams_out_per_connection_tick"] =
        static_cast<double>(ticking.server_datagrams_out - datagrams_out) / connection_ticks;
}
// Two seconds of the game's time a run: twenty statistics updates at the
// default interval.
BENCHMARK(server_tick)
    ->Name("connections/server_tick")
    ->ArgNames({"connections", "statistics_interval_ms", "each_way"})
    ->Args({10000, 100, 1})
    ->Args({10000, 0, 1})
    ->Args({10000, 100, 0})
    ->Args({1000, 100, 1})
    ->Args({100, 100, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2 * ticks_per_second);

}  // namespace
