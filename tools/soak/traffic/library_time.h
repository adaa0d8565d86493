// Time spent inside the library's calls, for a load run's report. Only the
// ticks marked `measuring` are timed, and the report scales their time up
// to all ticks. The clock is the monotonic one, read in user space: the
// server is one thread, and its thread CPU clock is a system call that
// costs more than the calls it would time. Each timed call is a window;
// each callback inside one is a window of the tool's own work, taken back
// out. `windows` counts both, so that the clock's own cost
// (clock_read_cost_ns) can be taken out too.
#pragma once

#include <cstdint>

namespace soak {

struct LibraryTime {
    bool measuring = false;
    int64_t ns = 0;
    int64_t windows = 0;
};

int64_t monotonic_ns();

// The time one empty window adds to LibraryTime::ns, measured on the spot.
double clock_read_cost_ns();

// Adds the time of its scope, a call into the library, to `time`, when
// there is one and it is measuring.
class TimedCall {
public:
    explicit TimedCall(LibraryTime *time)
        : time_(time != nullptr && time->measuring ? time : nullptr),
          start_(time_ != nullptr ? monotonic_ns() : 0) {}
    ~TimedCall() {
        if (time_ != nullptr) {
            time_->ns += monotonic_ns() - start_;
            ++time_->windows;
        }
    }
    TimedCall(const TimedCall &) = delete;
    TimedCall &operator=(const TimedCall &) = delete;

private:
    LibraryTime *time_;
    int64_t start_;
};

// Inside a callback: the tool's own work, taken back out of the library's
// time.
class CallbackTime {
public:
    explicit CallbackTime(LibraryTime *time)
        : time_(time != nullptr && time->measuring ? time : nullptr),
          start_(time_ != nullptr ? monotonic_ns() : 0) {}
    ~CallbackTime() {
        if (time_ != nullptr) {
            time_->ns -= monotonic_ns() - start_;
            ++time_->windows;
        }
    }
    CallbackTime(const CallbackTime &) = delete;
    CallbackTime &operator=(const CallbackTime &) = delete;

private:
    LibraryTime *time_;
    int64_t start_;
};

}  // namespace soak
