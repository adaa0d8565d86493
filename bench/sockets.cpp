// The same ping-pong of 100-byte payloads over real UDP sockets on
// 127.0.0.1, three ways in one run: bare sendto/recvfrom (the syscall
// floor), an orrim endpoint on each side, and ENet when it is installed.
// Every wait is bounded by a receive time-out; a datagram that does not
// come back in time is counted as lost and the loop goes on.

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include "socket_loops.h"

namespace {

using orrim_bench::block_timer;
using orrim_bench::run_exchanges;

// The three ways of playing one ping-pong: a 100-byte payload from A to B
// and one back (bench/socket_loops.h), one datagram each.
using bare_loop = orrim_bench::bare_messages<orrim_bench::carriage::datagrams, 1>;
using orrim_loop = orrim_bench::orrim_messages<orrim_bench::carriage::datagrams, 1>;
#ifdef ORRIM_BENCH_HAVE_ENET
using enet_loop = orrim_bench::enet_messages<1>;
#endif

BENCHMARK_TEMPLATE(run_exchanges, bare_loop)->Name("sockets/bare/100")->UseRealTime();
BENCHMARK_TEMPLATE(run_exchanges, orrim_loop)->Name("sockets/orrim/100")->UseRealTime();
#ifdef ORRIM_BENCH_HAVE_ENET
BENCHMARK_TEMPLATE(run_exchanges, enet_loop)->Name("sockets/enet/100")->UseRealTime();
#endif

// The loops above run one after the other, so a change of machine load
// between them shows in their ratio. Here each iteration plays a block of
// ping-pongs of every kind in turn, the order rotating, and the ratios come
// from times taken side by side.
constexpr int block_ping_pongs = 32;

void sockets_interleaved(benchmark::State &state) {
    bare_loop bare;
    orrim_loop orrim;
#ifdef ORRIM_BENCH_HAVE_ENET
    enet_loop enet;
#endif
    if (!bare.ok() || !orrim.ok()) {
        state.SkipWithError("could not set up the loops on 127.0.0.1");
        return;
    }
    block_timer bare_time;
    block_timer orrim_time;
    block_timer enet_time;
    int64_t lost = 0;
    int turn = 0;
    for (auto _ : state) {
        for (int step = 0; step < 3; ++step) {
            switch ((turn + step) % 3) {
                case 0:
                    orrim_bench::time_exchanges(&bare_time, block_ping_pongs, &bare, &lost);
                    break;
                case 1:
                    orrim_bench::time_exchanges(&orrim_time, block_ping_pongs, &orrim, &lost);
                    break;
                default:
#ifdef ORRIM_BENCH_HAVE_ENET
                    orrim_bench::time_exchanges(&enet_time, block_ping_pongs, &enet, &lost);
#endif
                    break;
            }
        }
        ++turn;
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["bare_ns_per_packet"] = bare_time.per_item();
    state.counters["orrim_ns_per_packet"] = orrim_time.per_item();
    if (bare_time.per_item() > 0.0) {
        state.counters["orrim_x_bare"] = orrim_time.per_item() / bare_time.per_item();
        if (enet_time.per_item() > 0.0) {
            state.counters["enet_ns_per_packet"] = enet_time.per_item();
            state.counters["enet_x_bare"] = enet_time.per_item() / bare_time.per_item();
        }
    }
}
BENCHMARK(sockets_interleaved)->Name("sockets/interleaved/100")->UseRealTime();

[[maybe_unused]] const bool compared = [] {
    for (const char *subject : {"sockets/orrim/100/real_time", "sockets/enet/100/real_time"}) {
        orrim_bench::register_comparison({subject, "sockets/bare/100/real_time", "x_bare"});
    }
    for (const char *subject : {"sockets/bare/100/real_time", "sockets/orrim/100/real_time",
                                "sockets/enet/100/real_time"}) {
        orrim_bench::register_per_item({subject, "ns_per_packet", 2});
    }
    return true;
}();

}  // namespace
