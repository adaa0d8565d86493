/*
 * Follows real time: now_ns and wait_until both measure from one steady-clock start, while the
 * wall clock is read once, at construction, so that later adjustments of the system clock do not
 * reach the run.
 */
#include "link/clock.h"

#include <thread>

namespace soak {

RealClock::RealClock()
    : start_(std::chrono::steady_clock::now()),
      unix_start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()) {}

RealClock::RealClock(int64_t steady_start_ns) : RealClock() {
    // Negative when the given start lies before this construction. Both origins move by the same
    // amount, so they keep naming one moment.
    const auto moved =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_start_ns)) - start_;
    start_ += moved;
    unix_start_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(moved).count();
}

int64_t RealClock::steady_start_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count();
}

int64_t RealClock::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
}

void RealClock::wait_until(int64_t ns) {
    std::this_thread::sleep_until(start_ + std::chrono::nanoseconds(ns));
}

}  // namespace soak
