/*
 * Reads the monotonic clock in nanoseconds and averages 100000 empty TimedCall windows to find
 * what the clock reading itself adds to each one.
 */
#include "traffic/library_time.h"

#include <time.h>

namespace soak {

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double clock_read_cost_ns() {
    constexpr int kWindows = 100000;
    LibraryTime probe;
    probe.measuring = true;
    for (int i = 0; i < kWindows; ++i) {
        const TimedCall empty(&probe);
    }
    return static_cast<double>(probe.ns) / kWindows;
}

}  // namespace soak
