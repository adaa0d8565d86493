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
};

class RealClock final : public Clock {
public:
    RealClock();
    int64_t now_ns() override;
    void wait_until(int64_t ns) override;

private:
    std::chrono::steady_clock::time_point start_;
};

// Never sleeps: waiting is jumping ahead.
class VirtualClock final : public Clock {
public:
    int64_t now_ns() override { return now_; }
    void wait_until(int64_t ns) override
    {
        if (ns > now_) {
            now_ = ns;
        }
    }

private:
    int64_t now_ = 0;
};

inline double ns_to_seconds(int64_t ns)
{
    return static_cast<double>(ns) * 1e-9;
}

} // namespace soak
