// What a scenario of orrim_count_instructions is made of: the callgrind
// client requests (nothing outside valgrind, or without its header), and
// the measured loop that runs with collection on, is dumped under its own
// name and announced on one line "scenario<TAB>name<TAB>items<TAB>label<TAB>
// goal", from which callgrind.sh divides the dump's total.

#ifndef ORRIM_BENCH_CALLGRIND_SCENARIO_H
#define ORRIM_BENCH_CALLGRIND_SCENARIO_H

#include <cstdio>

#ifdef ORRIM_BENCH_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) static_cast<void>(name)
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace orrim_bench {

// Runs `body` `count` times with collection on and dumps the counts as
// `name`; announces how many `label` items the dump covers.
template <typename Body>
void measure(const char *name, long items, const char *label, const char *goal, int count,
             Body body) {
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < count; ++i) {
        body();
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(name);
    std::printf("scenario\t%s\t%ld\t%s\t%s\n", name, items, label, goal);
}

// Announces a dump made by hand (collection toggled around parts of each
// step).
inline void announce_scenario(const char *name, long items, const char *label, const char *goal) {
    std::printf("scenario\t%s\t%ld\t%s\t%s\n", name, items, label, goal);
}

}  // namespace orrim_bench

#endif  // ORRIM_BENCH_CALLGRIND_SCENARIO_H
