// The two clocks the driver can run on. Times are nanoseconds since the
// start of the run; the library is given them as seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace soak {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t now_ns() = 0;
    // Returns at or after the given time.
    virtual void wait_until(int64_t ns) = 0;
    // The wall-clock time of the run's start, in nanoseconds since the Unix
    // epoch; captures stamp their datagrams with it plus now_ns().
    virtual int64_t unix_start_ns() const = 0;
};

class RealClock final : public Clock {
public:
    RealClock();
    // A clock whose run starts at a moment of the monotonic clock
    // (steady_start_ns of another RealClock, perhaps in another process of
    // this machine), so that two processes tick together and their times
    // compare.
    explicit RealClock(int64_t steady_start_ns);
    int64_t steady_start_ns() const;
    int64_t now_ns() override;
    void wait_until(int64_t ns) override;
    int64_t unix_start_ns() const override { return unix_start_ns_; }

private:
    std::chrono::steady_clock::time_point start_;
    int64_t unix_start_ns_;
};

// Never sleeps: waiting is jumping ahead. Its runs start at a fixed moment,
// 2025-01-01 00:00:00 UTC, so that captures of one seed are identical.
class VirtualClock final : public Clock {
public:
    static constexpr int64_t kUnixStartNs = 1'735'689'600'000'000'000;

    int64_t unix_start_ns() const override { return kUnixStartNs; }
    int64_t now_ns() override { return now_; }
    void wait_until(int64_t ns) override {
        if (ns > now_) {
            now_ = ns;
        }
    }

private:
    int64_t now_ = 0;
};

inline double ns_to_seconds(int64_t ns) { return static_cast<double>(ns) * 1e-9; }

}  // namespace soak
