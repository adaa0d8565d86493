// A tick of eight 100-byte messages each way over real UDP sockets on
// 127.0.0.1, carried three ways (bench/socket_loops.h): eight datagrams
// sent with sendto and received one by one, the eight messages packed into
// one datagram, and eight datagrams moved by one sendmmsg and recvmmsg;
// each bare and through an orrim endpoint on either side, and ENet's
// unreliable sequenced packets when it is installed. The figures show
// which lever cuts the system-call cost of a tick's messages: fewer
// datagrams, or fewer calls for the same datagrams.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "ratio_reporter.h"
#include "socket_loops.h"

namespace {

using orrim_bench::bare_messages;
using orrim_bench::block_timer;
using orrim_bench::carriage;
using orrim_bench::orrim_messages;
using orrim_bench::run_exchanges;

constexpr int messages_per_tick = 8;
constexpr int messages_per_exchange = 2 * messages_per_tick;

template <carriage way>
using bare_tick = bare_messages<way, messages_per_tick>;
template <carriage way>
using orrim_tick = orrim_messages<way, messages_per_tick>;
#ifdef ORRIM_BENCH_HAVE_ENET
using enet_tick = orrim_bench::enet_messages<messages_per_tick>;
#endif

// The counter `datagrams_per_tick` shows how many datagrams ENet made of a
// tick's messages.
#define ORRIM_MESSAGES_ROW(loop, name) \
    BENCHMARK_TEMPLATE(run_exchanges, loop)->Name("sockets/8x100/" name)->UseRealTime()
ORRIM_MESSAGES_ROW(bare_tick<carriage::datagrams>, "bare/datagrams");
ORRIM_MESSAGES_ROW(bare_tick<carriage::packed>, "bare/packed");
ORRIM_MESSAGES_ROW(bare_tick<carriage::batched>, "bare/mmsg");
ORRIM_MESSAGES_ROW(orrim_tick<carriage::datagrams>, "orrim/datagrams");
ORRIM_MESSAGES_ROW(orrim_tick<carriage::packed>, "orrim/packed");
ORRIM_MESSAGES_ROW(orrim_tick<carriage::batched>, "orrim/mmsg");
#ifdef ORRIM_BENCH_HAVE_ENET
ORRIM_MESSAGES_ROW(enet_tick, "enet");
#endif
#undef ORRIM_MESSAGES_ROW

// The rows above run one after the other, so a change of machine load
// between them shows in their ratios. Here each iteration plays a block of
// exchanges of every kind in turn, the order rotating, and every kind's
// time per message and ratio to the bare eight datagrams come from times
// taken side by side.
constexpr int block_exchanges = 8;

// Every kind, in the order of kind_names.
using timed_kinds = std::tuple<bare_tick<carriage::datagrams>, bare_tick<carriage::packed>,
                               bare_tick<carriage::batched>, orrim_tick<carriage::datagrams>,
                               orrim_tick<carriage::packed>, orrim_tick<carriage::batched>
#ifdef ORRIM_BENCH_HAVE_ENET
                               ,
                               enet_tick
#endif
                               >;

constexpr const char *kind_names[] = {
    "bare_datagrams", "bare_packed", "bare_mmsg", "orrim_datagrams",
    "orrim_packed",   "orrim_mmsg",  "enet",
};
constexpr int num_kinds = std::tuple_size_v<timed_kinds>;
static_assert(num_kinds <= sizeof kind_names / sizeof kind_names[0]);

template <size_t... kind>
void time_kind(timed_kinds *kinds, int chosen, block_timer *timers, int64_t *lost,
               std::index_sequence<kind...>) {
    ((static_cast<int>(kind) == chosen ? orrim_bench::time_exchanges(&timers[kind], block_exchanges,
                                                                     &std::get<kind>(*kinds), lost)
                                       : void()),
     ...);
}

void messages_interleaved(benchmark::State &state) {
    // Seven pairs of sockets with their buffers: too much for the stack.
    const auto kinds = std::make_unique<timed_kinds>();
    if (!std::get<0>(*kinds).ok() || !std::get<3>(*kinds).ok()) {
        state.SkipWithError("could not set up the loops on 127.0.0.1");
        return;
    }
    block_timer timers[num_kinds];
    int64_t lost = 0;
    int turn = 0;
    for (auto _ : state) {
        for (int step = 0; step < num_kinds; ++step) {
            time_kind(kinds.get(), (turn + step) % num_kinds, timers, &lost,
                      std::make_index_sequence<num_kinds>());
        }
        ++turn;
    }
    state.counters["lost"] = static_cast<double>(lost);
    const double baseline = timers[0].per_item();
    for (int kind = 0; kind < num_kinds; ++kind) {
        const double per_message = timers[kind].per_item();
        if (per_message > 0.0 && baseline > 0.0) {
            const std::string name = kind_names[kind];
            state.counters[name + "_ns"] = per_message;
            state.counters[name + "_x"] = per_message / baseline;
        }
    }
}
BENCHMARK(messages_interleaved)->Name("sockets/8x100/interleaved")->UseRealTime();

[[maybe_unused]] const bool compared = [] {
    const char *rows[] = {
        "sockets/8x100/bare/datagrams/real_time", "sockets/8x100/bare/packed/real_time",
        "sockets/8x100/bare/mmsg/real_time",      "sockets/8x100/orrim/datagrams/real_time",
        "sockets/8x100/orrim/packed/real_time",   "sockets/8x100/orrim/mmsg/real_time",
        "sockets/8x100/enet/real_time",
    };
    for (const char *row : rows) {
        orrim_bench::register_per_item({row, "ns_per_message", messages_per_exchange});
        orrim_bench::register_comparison(
            {row, "sockets/8x100/bare/datagrams/real_time", "x_bare_datagrams"});
    }
    return true;
}();

}  // namespace
