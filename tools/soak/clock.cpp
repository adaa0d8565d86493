/*
 * Measures a run from a steady start point, so that setting the system's time moves neither the
 * readings nor the waits.
 */
#include "clock.h"

#include <thread>

namespace soak {

// The system clock is read once, only to place that start in Unix time.
RealClock::RealClock()
    : start_(std::chrono::steady_clock::now()),
      unix_start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()) {}

int64_t RealClock::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
}

void RealClock::wait_until(int64_t ns) {
    std::this_thread::sleep_until(start_ + std::chrono::nanoseconds(ns));
}

}  // namespace soak
